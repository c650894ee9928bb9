"""lm-invoke as a process: one JSON answer line per request line, state kept across lines."""
import base64
import hashlib
import json
import os
import resource
import subprocess
import sys
import tempfile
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


class LmInvokeUnderMemoryPressure(unittest.TestCase):
    """Under an address-space limit, a request that cannot be carried out is an error answer for
    its line; the process goes on with the next line and ends only at the end of its input."""

    MIB = 1024 * 1024

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.root = os.path.join(self.tmp.name, "Paired")
        os.makedirs(self.root)
        with open(os.path.join(self.root, "big.bin"), "wb") as f:
            f.write(os.urandom(8 * self.MIB))
        self.env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.tmp.name, "share"),
                        XDG_CONFIG_HOME=os.path.join(self.tmp.name, "config"))

    def session(self, limit_bytes, lines):
        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (limit_bytes, limit_bytes))
        return subprocess.run([LM_INVOKE], input="\n".join(lines) + "\n", capture_output=True,
                              text=True, timeout=120, env=self.env, preexec_fn=limit)

    def test_every_line_is_answered_whatever_the_limit(self):
        if os.environ.get("LM_SANITIZED"):
            self.skipTest("address-space limits do not apply to sanitizer builds")
        fingerprint = hashlib.sha256(("/" + os.path.realpath(self.root)).lower().encode()).hexdigest()
        empty = hashlib.sha256(b"").hexdigest()
        env_config = json.dumps({"cmd": "get_env_config"})
        read_big = json.dumps({"cmd": "fs_read_range", "args": {"relPath": "big.bin", "range": {}}})
        lines = [
            json.dumps({"cmd": "bind_paired_root", "args": {"metadata": {
                "root_path": self.root, "root_fingerprint": fingerprint, "pairing_id": "p"}}}),
            read_big,
            json.dumps({"cmd": "fs_write_range", "args": {"relPath": "copy.bin", "write": {
                "offset": 0, "old_length": 0, "if_match_sha256": empty,
                "new_bytes_b64": base64.b64encode(os.urandom(6 * self.MIB)).decode()}}}),
            read_big,
            env_config,
        ]
        # The smallest limit the process starts under (its threads' stacks and libraries)...
        floor = 32 * self.MIB
        while self.session(floor, [env_config]).stdout.count('"ok"') != 1:
            floor += 8 * self.MIB
            self.assertLess(floor, 1024 * self.MIB, "lm-invoke does not start under any limit")
        # ...and from there up, until every request has room.
        refused, all_ok = 0, False
        limit = floor
        while not all_ok and limit < floor + 512 * self.MIB:
            with self.subTest(limit_mib=limit // self.MIB):
                out = self.session(limit, lines)
                self.assertEqual(out.returncode, 0, out.stderr[-500:])
                answers = [json.loads(line) for line in out.stdout.splitlines()]
                self.assertEqual(len(answers), len(lines), out.stderr[-500:])
                for answer in answers:
                    self.assertEqual(len(answer), 1)
                    self.assertIn(next(iter(answer)), ("ok", "err"))
                self.assertIn("ok", answers[-1])  # the line after the refused ones is answered
                refused += sum("err" in a for a in answers[1:4])
                all_ok = all("ok" in a for a in answers)
            limit += 6 * self.MIB
        self.assertGreater(refused, 0, "no limit was tight enough to refuse a request")
        self.assertTrue(all_ok, "no limit gave every request room")

    def test_large_requests_memory_goes_back_when_the_next_request_waits(self):
        # The small request is already waiting when the large one is answered, so the memory goes
        # back at once; it must hold what the large request's command frees after its answer, on
        # the thread it ran on (the file queue's or the pool's): the arguments and what came of
        # them. A large tree of arguments takes longest to free.
        if os.environ.get("LM_SANITIZED"):
            self.skipTest("the sanitizer's allocator keeps freed memory for its own checks")
        fingerprint = hashlib.sha256(("/" + os.path.realpath(self.root)).lower().encode()).hexdigest()
        content = os.urandom(6 * self.MIB)
        with open(os.path.join(self.root, "same.bin"), "wb") as f:
            f.write(content)
        small = json.dumps({"cmd": "get_env_config"})
        many = [0] * 600000
        large = [
            # Writes the bytes the file holds: it succeeds every time.
            json.dumps({"cmd": "fs_write_range", "args": {"relPath": "same.bin", "write": {
                "offset": 0, "old_length": len(content), "if_match_sha256": hashlib.sha256(content).hexdigest(),
                "new_bytes_b64": base64.b64encode(content).decode()}}}),
            json.dumps({"cmd": "fs_read_range", "args": {"relPath": "big.bin", "range": {}}}),
            json.dumps({"cmd": "fs_stat", "args": {"relPath": "big.bin", "more": many}}),
            json.dumps({"cmd": "rdp_list_capture_sources", "args": {"more": many}}),
        ]
        proc = subprocess.Popen([LM_INVOKE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.env)
        self.addCleanup(proc.stderr.close)
        self.addCleanup(proc.stdout.close)

        def ask(*lines):
            proc.stdin.write("".join(line + "\n" for line in lines).encode())
            proc.stdin.flush()
            return [json.loads(proc.stdout.readline()) for _ in lines]

        def resident_kib():
            with open("/proc/%d/status" % proc.pid) as status:
                return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))

        try:
            self.assertIn("ok", ask(json.dumps({"cmd": "bind_paired_root", "args": {"metadata": {
                "root_path": self.root, "root_fingerprint": fingerprint, "pairing_id": "p"}}}))[0])
            self.assertIn("ok", ask(small)[0])
            before = resident_kib()
            # Each large request leaves 6 MiB or more behind it; what a session may gain besides.
            allowance = 4 * 1024
            for n in range(6 * len(large)):
                with self.subTest(request=n, cmd=json.loads(large[n % len(large)])["cmd"]):
                    answers = ask(large[n % len(large)], small)
                    self.assertEqual(len(answers[0]), 1)
                    self.assertIn(next(iter(answers[0])), ("ok", "err"))
                    if n % len(large) < 2:
                        self.assertIn("ok", answers[0], str(answers[0])[:300])
                    self.assertIn("ok", answers[1])
                    # Both answered, nothing waiting: the process has given back what it will.
                    self.assertLessEqual(resident_kib(), before + allowance)
        finally:
            proc.stdin.close()
            self.assertEqual(proc.wait(timeout=60), 0)

    def test_keyring_calls_after_large_requests_have_room(self):
        # Large requests leave their memory to the next large request only while requests keep
        # coming: once none waits, it goes back, and a keyring lookup after them (the bus's threads
        # and buffers) finds room under an address-space limit that held the large ones.
        if os.environ.get("LM_SANITIZED"):
            self.skipTest("address-space limits do not apply to sanitizer builds")
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            self.skipTest("needs the Secret Service (run under scripts/with-test-services.sh)")
        fingerprint = hashlib.sha256(("/" + os.path.realpath(self.root)).lower().encode()).hexdigest()
        empty = hashlib.sha256(b"").hexdigest()
        big = [
            json.dumps({"cmd": "bind_paired_root", "args": {"metadata": {
                "root_path": self.root, "root_fingerprint": fingerprint, "pairing_id": "p"}}}),
            json.dumps({"cmd": "fs_read_range", "args": {"relPath": "big.bin", "range": {}}}),
            json.dumps({"cmd": "fs_write_range", "args": {"relPath": "copy.bin", "write": {
                "offset": 0, "old_length": 0, "if_match_sha256": empty,
                "new_bytes_b64": base64.b64encode(os.urandom(6 * self.MIB)).decode()}}}),
        ]
        keyring = [json.dumps({"cmd": "rdp_get_local_identity"}),
                   json.dumps({"cmd": "device_factor_public_key"})]
        for limit_mib in (140, 150, 160):
            with self.subTest(limit_mib=limit_mib):
                def limit(limit_bytes=limit_mib * self.MIB):
                    resource.setrlimit(resource.RLIMIT_AS, (limit_bytes, limit_bytes))
                proc = subprocess.Popen([LM_INVOKE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=self.env,
                                        preexec_fn=limit)
                try:
                    answers = []
                    for line in big:
                        proc.stdin.write(line + "\n")
                        proc.stdin.flush()
                        answers.append(json.loads(proc.stdout.readline()))
                    self.assertIn("ok", answers[0])
                    # Each large request is answered (an error when it had no room: that limit
                    # is the other test's); what follows must not pay for them.
                    for answer in answers[1:]:
                        self.assertEqual(len(answer), 1)
                    # A moment with no request waiting, as a user between two actions.
                    for line in keyring:
                        proc.stdin.write(line + "\n")
                        proc.stdin.flush()
                        reply = proc.stdout.readline()
                        if not reply:
                            proc.wait(timeout=30)
                            self.fail("lm-invoke ended (status %s) at %s" % (proc.returncode, line))
                        answer = json.loads(reply)
                        self.assertIn("ok", answer, "%s: %s" % (line, str(answer)[:300]))
                    proc.stdin.close()
                    self.assertEqual(proc.wait(timeout=60), 0)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    proc.stdout.close()
                    proc.stderr.close()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
