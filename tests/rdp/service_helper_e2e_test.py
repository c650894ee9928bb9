"""The service commands as the program runs them: the helper is found beside the running
executable (a copy of lm-invoke in a temporary folder, with a fake helper script next to it)."""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

LM_INVOKE = sys.argv[1]


class ServiceHelperBesideExecutable(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lm-service-")
        self.exe = os.path.join(self.dir, "lm-invoke")
        shutil.copy2(LM_INVOKE, self.exe)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def run_commands(self, *names):
        lines = "".join(json.dumps({"cmd": n, "args": {}}) + "\n" for n in names)
        out = subprocess.run([self.exe], input=lines, capture_output=True, text=True, timeout=60, check=True)
        return [json.loads(line) for line in out.stdout.splitlines()]

    def test_install_uninstall_status(self):
        helper = os.path.join(self.dir, "loamstead-rdp-service-install")
        with open(helper, "w") as f:
            f.write('#!/bin/sh\nstate="$(dirname "$0")/state"\n'
                    'case "$1" in\n'
                    '  install) touch "$state"; echo \'{"kind":"installed"}\' ;;\n'
                    '  uninstall) rm -f "$state"; echo \'{"kind":"uninstalled"}\' ;;\n'
                    '  status) if [ -e "$state" ]; then i=true; else i=false; fi\n'
                    '          echo "{\\"kind\\":\\"status\\",\\"status\\":{\\"installed\\":$i,\\"detail\\":\\"fake\\"}}" ;;\n'
                    'esac\n')
        os.chmod(helper, stat.S_IRWXU)
        answers = self.run_commands("rdp_service_status", "rdp_service_install", "rdp_service_uninstall")
        self.assertEqual(answers, [
            {"ok": {"installed": False, "running": False, "mode": "system", "detail": "fake"}},
            {"ok": {"installed": True, "running": False, "mode": "system", "detail": "fake"}},
            {"ok": {"installed": False, "running": False, "mode": "system", "detail": "fake"}},
        ])

    def test_missing_helper(self):
        [answer] = self.run_commands("rdp_service_status")
        self.assertEqual(answer["err"]["code"], "session_error")
        self.assertEqual(answer["err"]["message"], "session error: installer helper not found at "
                         + os.path.join(self.dir, "loamstead-rdp-service-install"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
