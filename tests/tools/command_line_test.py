"""The programs' command-line manners and their log sink, driven as processes.

Arguments: the loamstead executable, lm-invoke, lm-invoke-local and the log sink probe."""
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from stream_reader import StreamReader  # noqa: E402

LOAMSTEAD, LM_INVOKE, LM_INVOKE_LOCAL, PROBE = sys.argv[1:5]


def env_without(*names, **extra):
    env = {k: v for k, v in os.environ.items() if k not in names}
    env.update(extra)
    return env


# No display and no session: whatever the command line does must not need either.
HEADLESS = env_without("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "G_MESSAGES_DEBUG")


def run(args, env=HEADLESS, stdin=""):
    return subprocess.run(args, input=stdin, capture_output=True, text=True, timeout=60, env=env)


class CommandLine(unittest.TestCase):
    PROGRAMS = [("loamstead", LOAMSTEAD), ("lm-invoke", LM_INVOKE)]

    def test_help_and_version_answer_on_stdout_without_a_display(self):
        for name, exe in self.PROGRAMS:
            for args in (["--help"], ["-h"], ["--help", "--bogus"], ["--bogus", "-h"]):
                with self.subTest(program=name, args=args):
                    r = run([exe] + args)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertTrue(r.stdout.startswith(f"Usage: {name} [OPTION]"), r.stdout)
                    self.assertIn("--version", r.stdout)
                    self.assertEqual(r.stderr, "")
            for args in (["--version"], ["-V"]):
                with self.subTest(program=name, args=args):
                    r = run([exe] + args)
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (0, f"{name} 1.0.0\n", ""))

    def test_unknown_options_are_refused_with_status_2(self):
        cases = [
            ("loamstead", LOAMSTEAD, ["--bogus"], "unrecognized option '--bogus'"),
            ("loamstead", LOAMSTEAD, ["--token=s3cret"], "unrecognized option '--token'"),
            ("loamstead", LOAMSTEAD, ["-x", "loamstead://navx"], "invalid option -- 'x'"),
            ("loamstead", LOAMSTEAD, ["--bogus", "-x", "loamstead://"], "unrecognized option '--bogus'"),
            ("loamstead", LOAMSTEAD, ["--display=:0"], "unrecognized option '--display'"),
            ("lm-invoke", LM_INVOKE, ["--bogus"], "unrecognized option '--bogus'"),
            ("lm-invoke", LM_INVOKE, ["requests.txt"],
             "takes no arguments (requests are read from standard input)"),
        ]
        for name, exe, args, what in cases:
            with self.subTest(args=args):
                # lm-invoke must not sit waiting for requests: stdin is left open and empty.
                r = subprocess.run([exe] + args, stdin=subprocess.PIPE, capture_output=True,
                                   text=True, timeout=20, env=HEADLESS)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, f"{name}: {what}\nTry '{name} --help' for more information.\n")
                self.assertNotIn("s3cret", r.stderr)

    def test_lm_invoke_help_does_not_read_stdin(self):
        proc = subprocess.Popen([LM_INVOKE, "--help"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True, env=HEADLESS)
        try:
            out, _ = proc.communicate(timeout=10)  # stdin stays open until communicate closes it
        finally:
            proc.kill()
        self.assertEqual(proc.returncode, 0)
        self.assertIn("Usage: lm-invoke", out)

    def test_operands_after_double_dash_are_not_options(self):
        r = run([LM_INVOKE, "--", "--help"])
        self.assertEqual(r.returncode, 2)
        self.assertIn("takes no arguments", r.stderr)

    def test_beside_a_route_link_unknown_options_are_skipped_with_a_line_each(self):
        # The launch goes on to hand the link over; here, without a display, start-up then fails.
        r = run([LOAMSTEAD, "-x", "--token=s3cret", "loamstead://nav/a"])
        self.assertEqual(r.returncode, 101, r.stderr)
        lines = r.stderr.splitlines()
        self.assertEqual(lines[:2], ["loamstead: ignoring invalid option -- 'x'",
                                     "loamstead: ignoring unrecognized option '--token'"], r.stderr)
        self.assertTrue(lines[2].startswith("error while running Loamstead: cannot open a display"),
                        r.stderr)
        self.assertNotIn("s3cret", r.stderr)
        self.assertEqual(r.stdout, "")

    def test_without_a_display_one_line_says_what_to_do(self):
        r = run([LOAMSTEAD, "loamstead://nav/x"])
        self.assertEqual(r.returncode, 101, r.stderr)
        lines = r.stderr.splitlines()
        self.assertEqual(lines, [
            "error while running Loamstead: cannot open a display: neither DISPLAY nor "
            "WAYLAND_DISPLAY is set; start Loamstead from a graphical session, or set DISPLAY "
            "(X11) or WAYLAND_DISPLAY (Wayland)"], r.stderr)
        self.assertEqual(r.stdout, "")


class LogSink(unittest.TestCase):
    def probe(self, *events, debug=None, detail=None):
        env = env_without("G_MESSAGES_DEBUG", "LM_PROBE_DETAIL")
        if debug is not None:
            env["G_MESSAGES_DEBUG"] = debug
        if detail is not None:
            env["LM_PROBE_DETAIL"] = detail
        r = subprocess.run([PROBE] + list(events), capture_output=True, text=True, timeout=20,
                           env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "", "no event goes to standard output")
        return r.stderr

    def test_warnings_and_errors_reach_stderr_info_and_debug_only_when_asked(self):
        events = ["error=e-event", "warn=w-event", "info=i-event", "debug=d-event"]
        cases = [
            (None, {"e-event", "w-event"}),
            ("other-domain", {"e-event", "w-event"}),
            ("loamstead", {"e-event", "w-event", "i-event", "d-event"}),
            ("all", {"e-event", "w-event", "i-event", "d-event"}),
        ]
        for debug, shown in cases:
            with self.subTest(G_MESSAGES_DEBUG=debug):
                err = self.probe(*events, debug=debug)
                seen = {name for name in ("e-event", "w-event", "i-event", "d-event") if name in err}
                self.assertEqual(seen, shown, err)
        err = self.probe("warn=w-event")
        self.assertIn("loamstead-WARNING", err)
        self.assertIn("loamstead_probe: w-event", err)

    def test_fields_are_written_and_control_characters_escaped(self):
        err = self.probe("warn=w-event", detail="line\nforged\x1b[31m")
        self.assertIn("loamstead_probe: w-event, detail=line\\x0aforged\\x1b[31m", err)
        self.assertNotIn("\x1b", err)
        self.assertEqual(len([line for line in err.splitlines() if line]), 1, err)

    def test_lm_invoke_shows_relay_attempts_only_with_debug(self):
        # lm-invoke-local's relay talks to the loopback; a network namespace of our own (when
        # one can be had) keeps anybody's server on that port out of it.
        prefix = []
        for cand in (["unshare", "-n"], ["unshare", "-rn"]):
            if subprocess.run(cand + ["true"], capture_output=True).returncode == 0:
                prefix = cand
                break
        start = '{"cmd":"agent_relay_start","args":{"deviceId":"dev-1","authToken":"tok-secret"}}'
        # With debug on, the run lasts until the failed attempt and its retry are printed (a
        # loaded machine can take seconds to make the first attempt); without it, as long again
        # and more, so the same attempts were made and printed nothing.
        attempted_after = None
        for debug in ("loamstead", None):
            with self.subTest(G_MESSAGES_DEBUG=debug):
                env = dict(HEADLESS)
                if debug:
                    env["G_MESSAGES_DEBUG"] = debug
                proc = subprocess.Popen(prefix + [LM_INVOKE_LOCAL], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        env=env)
                err_reader = StreamReader(proc.stderr)
                began = time.monotonic()
                proc.stdin.write(start + "\n")
                proc.stdin.flush()
                if debug:
                    err_reader.wait_for(("agent-relay attempt failed", "retry_in_s=1"), 60)
                    attempted_after = time.monotonic() - began
                else:
                    time.sleep(attempted_after + 1.0)
                proc.stdin.close()  # lm-invoke ends with its input, the relay with it
                out = proc.stdout.read()
                proc.wait(timeout=20)
                err = err_reader.finish()
                proc.stdout.close()
                proc.stderr.close()
                answers = [json.loads(line) for line in out.splitlines()]
                self.assertEqual(answers, [{"ok": None}], out)
                self.assertNotIn("tok-secret", err)
                if debug:
                    self.assertIn("loamstead_app_lib::agent_relay: agent-relay attempt failed", err)
                    self.assertIn("retry_in_s=1", err)
                else:
                    self.assertNotIn("agent-relay attempt failed", err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
