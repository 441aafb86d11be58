"""The lint stage's check that the layer runs on the hosted runners' oldest Python: syntax that it
cannot parse, and the newer library calls that the syntax tree shows, without taking 3.9 code for
newer."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from vorpelci.checks import lint as check_lint  # noqa: E402


class OldestPython(unittest.TestCase):
    def test_what_python_3_9_lacks_is_found_on_its_line(self):
        # source, line (None: where the parser says, which differs between Pythons), words
        cases = [
            ("x = 1\nmatch x:\n    case 1:\n        pass\n", None, "not Python 3.9"),
            ("try:\n    pass\nexcept* ValueError:\n    pass\n", None, "not Python 3.9"),
            ("pairs = list(zip(a, b, strict=True))\n", 1, "zip(strict=)"),
            ("import tomllib\n", 1, "tomllib"),
            ("from typing import Self\n", 1, "typing.Self"),
            ("import itertools\n\nfor a, b in itertools.pairwise(x):\n    pass\n", 3,
             "itertools.pairwise"),
            ("import datetime\nnow = datetime.datetime.now(datetime.UTC)\n", 2, "datetime.UTC"),
            ("@dataclass(slots=True)\nclass A:\n    pass\n", 1, "dataclass(slots=)"),
            ("if isinstance(x, int | str):\n    pass\n", 1, "X | Y in isinstance()"),
            ("def f(x: int | None) -> None:\n    pass\n", 1, "X | Y in an annotation"),
            ("def f(x) -> 'a' or int | None:\n    pass\n", 1, "X | Y in an annotation"),
        ]
        for source, line, words in cases:
            with self.subTest(source):
                found = check_lint.newer_features(source)
                self.assertEqual(len(found), 1, found)
                if line is not None:
                    self.assertEqual(found[0][0], line)
                self.assertIn(words, found[0][1])

    def test_python_3_9_code_passes(self):
        sources = [
            "if (n := len(x)) > 2:\n    name = 'vorpel-x'.removeprefix('vorpel-')\n",
            "from __future__ import annotations\n\ndef f(x: int | None) -> str | None:\n    pass\n",
            "flags = 1 | 2\nfor a, b in zip(x, y):\n    pass\n",
            "with (open('a') as a, open('b') as b):\n    pass\n",
            "import typing\nfrom typing import Optional\nT = typing.TypeVar('T')\n",
        ]
        for source in sources:
            with self.subTest(source):
                self.assertEqual(check_lint.newer_features(source), [])


if __name__ == "__main__":
    unittest.main()
