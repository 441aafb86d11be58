"""The release layer's pure parts: what a program's header admits."""
import os
import sys
import unittest

CI = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, CI)
import check_release  # noqa: E402


class HeaderFit(unittest.TestCase):
    def test_platform_tags_fit_only_their_own_program(self):
        elf_x86, elf_arm = ("elf", "x86_64", None), ("elf", "aarch64", None)
        macho_arm = ("macho", "aarch64", (11, 7))
        cases = [
            ("manylinux_2_17_x86_64", elf_x86, True),
            ("musllinux_1_1_x86_64", elf_x86, True),
            ("manylinux_2_17_aarch64", elf_x86, False),
            ("manylinux_2_17_aarch64", elf_arm, True),
            ("win_amd64", ("pe", "x86_64", None), True),
            ("win_amd64", ("pe", "aarch64", None), False),
            ("win_amd64", elf_x86, False),
            ("macosx_11_0_arm64", macho_arm, True),
            ("macosx_11_7_arm64", macho_arm, False),
            ("macosx_10_13_x86_64", ("macho", "x86_64", (10, 13)), True),
            ("macosx_11_0_x86_64", macho_arm, False),
        ]
        for tag, facts, fits in cases:
            with self.subTest(tag=tag, facts=facts):
                self.assertEqual(check_release.platform_tag_fits(tag, facts), fits)


if __name__ == "__main__":
    unittest.main()
