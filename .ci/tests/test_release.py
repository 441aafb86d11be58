"""The release layer's pure parts: the file names that docs give."""
import os
import sys
import unittest

CI = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, CI)
import release  # noqa: E402


class FileNames(unittest.TestCase):
    def test_names_with_a_version(self):
        cases = [  # line, the versions it names
            ("tar -xzf vorpel-0.1.0-linux-x86_64.tar.gz", ["0.1.0"]),
            ("npm install ./vorpel-0.1.0.tgz ./vorpel-linux-x64-0.2.0.tgz", ["0.1.0", "0.2.0"]),
            ("vorpel-0.1.0-py3-none-win_amd64.whl and vorpel_0.3.1_amd64.deb", ["0.1.0", "0.3.1"]),
            ("find_package(vorpel 0.1 REQUIRED), vorpel-VERSION-TARGET.tar.gz", []),
            ("vorpel-0.1.10.tgz", ["0.1.10"]),
        ]
        for line, versions in cases:
            with self.subTest(line):
                self.assertEqual([m.group(1) for m in release.FILE_NAME.finditer(line)], versions)


if __name__ == "__main__":
    unittest.main()
