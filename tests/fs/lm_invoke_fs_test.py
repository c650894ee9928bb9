"""lm-invoke binds a folder and stats, lists, reads and writes in it, one JSON line per call."""
import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

LM_INVOKE = sys.argv[1]


def run(lines):
    out = subprocess.run([LM_INVOKE], input="\n".join(json.dumps(l) for l in lines) + "\n",
                         capture_output=True, text=True, timeout=60, check=True)
    return [json.loads(line) for line in out.stdout.splitlines()]


def fingerprint(folder):
    # "/" joined with the components of the canonical path, lowercased (ASCII folders here).
    return hashlib.sha256(("/" + os.path.realpath(folder)).lower().encode()).hexdigest()


class LmInvokeFs(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.tmp.name, "Paired")
        os.makedirs(os.path.join(self.root, "docs"))
        with open(os.path.join(self.root, "docs", "a.md"), "wb") as f:
            f.write(b"hello world")

    def tearDown(self):
        self.tmp.cleanup()

    def bind(self, pairing="p1"):
        return {"cmd": "bind_paired_root", "args": {"metadata": {
            "root_path": self.root, "root_fingerprint": fingerprint(self.root), "pairing_id": pairing}}}

    def test_bind_stat_list_read_write(self):
        empty = hashlib.sha256(b"").hexdigest()
        answers = run([
            {"cmd": "fs_stat", "args": {"relPath": "docs/a.md"}},
            self.bind(),
            {"cmd": "fs_stat", "args": {"relPath": "docs/a.md"}},
            {"cmd": "fs_list", "args": {"relPath": "", "opts": {"recursive": True}}},
            {"cmd": "fs_read_range", "args": {"relPath": "docs/a.md", "range": {"offset": 6}}},
            {"cmd": "fs_write_range", "args": {"relPath": "notes/new.txt", "write": {
                "offset": 0, "old_length": 0, "new_bytes_b64": base64.b64encode(b"fresh").decode(),
                "if_match_sha256": empty}}},
            {"cmd": "fs_read_range", "args": {"relPath": "notes/new.txt", "range": {}}},
            {"cmd": "fs_write_range", "args": {"relPath": "notes/new.txt", "write": {
                "offset": 0, "old_length": 0, "new_bytes_b64": "", "if_match_sha256": empty}}},
            {"cmd": "fs_stat", "args": {"relPath": "../escape"}},
        ])
        self.assertEqual(answers[0], {"err": {"code": "CONFINEMENT_VIOLATION", "message": "no paired root bound"}})
        fp = fingerprint(self.root)
        self.assertEqual(answers[1], {"ok": {"root_fingerprint": fp, "pairing_id": "p1"}})
        stat = answers[2]["ok"]
        self.assertEqual(list(stat), ["exists", "kind", "size", "mtime_ms", "sha256", "confinement"])
        self.assertEqual(stat["sha256"], hashlib.sha256(b"hello world").hexdigest())
        self.assertEqual(stat["confinement"], {"checked": True, "root_fingerprint": fp, "resolved_within_root": True})
        listed = sorted((e["rel_path"], e["kind"], e["size"]) for e in answers[3]["ok"]["entries"])
        self.assertEqual(listed, [("docs", "dir", 0), ("docs/a.md", "file", 11)])
        read = answers[4]["ok"]
        self.assertEqual(base64.b64decode(read["bytes_base64"]), b"world")
        self.assertEqual((read["total_size"], read["eof"]), (11, True))
        self.assertEqual(answers[5]["ok"]["new_sha256"], hashlib.sha256(b"fresh").hexdigest())
        self.assertEqual(base64.b64decode(answers[6]["ok"]["bytes_base64"]), b"fresh")
        self.assertEqual(answers[7]["err"]["code"], "CONFLICT")
        self.assertEqual(answers[8]["err"]["failure_reason"], "traversal")
        with open(os.path.join(self.root, "notes", "new.txt"), "rb") as f:
            self.assertEqual(f.read(), b"fresh")
        self.assertEqual(sorted(os.listdir(os.path.join(self.root, "notes"))), ["new.txt"])

    def test_wrong_fingerprint_binds_nothing(self):
        bad = self.bind()
        bad["args"]["metadata"]["root_fingerprint"] = fingerprint(self.root).upper()
        answers = run([bad, {"cmd": "fs_watch", "args": {"relPath": "docs", "recursive": True}}])
        self.assertEqual(answers[0]["err"]["failure_reason"], "canonicalize_error")
        self.assertIn("[fingerprint_mismatch]", answers[0]["err"]["message"])
        self.assertEqual(answers[1]["err"]["message"], "no paired root bound")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
