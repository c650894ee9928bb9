"""embed-assets' --quality argument, driven as a process.

Argument: the embed-assets executable."""
import os
import subprocess
import sys
import tempfile
import unittest

EMBED_ASSETS = sys.argv[1]


class Quality(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.web = os.path.join(self.tmp.name, "web")
        os.mkdir(self.web)
        with open(os.path.join(self.web, "index.html"), "w") as f:
            f.write("<!doctype html><p>hi</p>\n")
        self.out_cc = os.path.join(self.tmp.name, "assets.cc")
        self.out_bin = os.path.join(self.tmp.name, "assets.bin")

    def tearDown(self):
        self.tmp.cleanup()

    def run_with(self, quality):
        return subprocess.run(
            [EMBED_ASSETS, "--quality", quality, self.web, self.out_cc, self.out_bin],
            capture_output=True, text=True, timeout=60)

    def test_a_number_from_0_to_11_packs_the_folder(self):
        for quality in ("0", "9", "11"):
            with self.subTest(quality=quality):
                r = self.run_with(quality)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(self.out_cc) as f:
                    self.assertIn("/index.html", f.read())

    def test_anything_else_is_a_usage_error_and_writes_nothing(self):
        for quality in ("", "high", "9x", "x9", "-1", "12", "99999999999"):
            with self.subTest(quality=quality):
                r = self.run_with(quality)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("usage: embed-assets", r.stderr)
                self.assertFalse(os.path.exists(self.out_cc))
                self.assertFalse(os.path.exists(self.out_bin))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
