"""lm-invoke as a process: one JSON answer line per request line, state kept across lines."""
import json
import subprocess
import sys
import unittest

LM_INVOKE, LM_INVOKE_LOCAL = sys.argv[1], sys.argv[2]


def run(binary, lines):
    out = subprocess.run([binary], input="\n".join(lines) + "\n", capture_output=True, text=True,
                         timeout=60, check=True)
    return [json.loads(line) for line in out.stdout.splitlines()]


class LmInvoke(unittest.TestCase):
    def test_production_endpoints_and_not_found(self):
        answers = run(LM_INVOKE, [
            '{"cmd":"get_env_config","args":{}}',
            '',
            '{"cmd":"no_such_command","args":{}}',
            'not json',
            '{"cmd":"fs_stat","args":{}}',
        ])
        self.assertEqual(len(answers), 4)
        cfg = answers[0]["ok"]
        self.assertEqual(list(cfg), ["API_BASE_URL", "ENVIRONMENT", "GOOGLE_CLIENT_ID", "IS_DESKTOP", "WEB_APP_URL"])
        self.assertEqual(cfg["ENVIRONMENT"], "production")
        self.assertTrue(cfg["API_BASE_URL"].startswith("https://"))
        self.assertIs(cfg["IS_DESKTOP"], True)
        self.assertEqual(answers[1], {"err": "command no_such_command not found"})
        self.assertIn("err", answers[2])
        self.assertIn("missing required key relPath", answers[3]["err"])

    def test_requests_refused_whole(self):
        cap = 16 * 1024 * 1024
        env = '{"cmd":"get_env_config"}'
        cases = [
            ('{"cmd":"get_env_config","cmd":"no_such_command"}', {"err": 'lm-invoke: "cmd" given twice'}),
            ('{"cmd":"no_such_command","cmd":"get_env_config"}', {"err": 'lm-invoke: "cmd" given twice'}),
            ('{"cmd":"fs_stat","args":{"relPath":"a"},"args":{}}', {"err": 'lm-invoke: "args" given twice'}),
            ('{"args":{},"cmd":"get_env_config","args":[]}', {"err": 'lm-invoke: "args" given twice'}),
            (env + "\x00junk", "lm-invoke: input is not JSON: syntax error at line 1, column 25: NUL byte"),
            ("\ufeff" + env, "lm-invoke: input is not JSON: syntax error at line 1, column 1: byte-order mark"),
            (env + " " * (cap + 1 - len(env)), {"err": f"lm-invoke: request exceeds {cap} bytes"}),
            (env + " " * (cap * 3), {"err": f"lm-invoke: request exceeds {cap} bytes"}),
            (env + " " * (cap - len(env)), "ok"),
        ]
        answers = run(LM_INVOKE, [line for line, _ in cases] + [env])
        self.assertEqual(len(answers), len(cases) + 1)
        for (line, want), got in zip(cases, answers):
            with self.subTest(line[:60]):
                if want == "ok":
                    self.assertIn("ok", got)
                elif isinstance(want, str):
                    self.assertTrue(got.get("err", "").startswith(want), got)
                else:
                    self.assertEqual(got, want)
        self.assertIn("ok", answers[-1])  # the line after the refused ones is read as usual

    def test_answer_lines_are_exact(self):
        lines = [
            '{"cmd":"no_such_command","args":{}}',
            '{"cmd":"get_env_config","cmd":"x"}',
            '[1]',
            '{"cmd":"fs_stat","args":{"relPath":"a"}}',
            '{"cmd":"rdp_list_capture_sources"}',
            '{"cmd":"rdp_end_session","args":{"authToken":"t","sessionId":"","endReason":"x"}}',
            '{"cmd":"get_env_config"}',
        ]
        out = subprocess.run([LM_INVOKE_LOCAL], input="\n".join(lines) + "\n", capture_output=True,
                             text=True, timeout=60, check=True).stdout.splitlines()
        self.assertEqual(out[:6], [
            '{"err":"command no_such_command not found"}',
            '{"err":"lm-invoke: \\"cmd\\" given twice"}',
            '{"err":"lm-invoke: input must be a JSON object"}',
            '{"err":{"code":"CONFINEMENT_VIOLATION","message":"no paired root bound"}}',
            '{"ok":[]}',
            '{"err":{"code":"session_error","hint":"Retry. If the problem persists, copy the details '
            'below and contact support.","message":"session error: invalid session_id: len=0"}}',
        ])
        cfg = json.loads(out[6])["ok"]
        self.assertEqual(out[6], '{"ok":' + json.dumps(cfg, separators=(",", ":")) + '}')

    def test_local_build_talks_to_loopback(self):
        cfg = run(LM_INVOKE_LOCAL, ['{"cmd":"get_env_config"}'])[0]["ok"]
        self.assertEqual(cfg["API_BASE_URL"], "http://127.0.0.1:8787")
        self.assertEqual(cfg["WEB_APP_URL"], "http://127.0.0.1:5173")
        self.assertEqual(cfg["ENVIRONMENT"], "local")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
