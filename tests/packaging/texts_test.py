"""What the user reads agrees with what the programs do: --help and the man pages list the same
options; the man page's FILES names every folder the README says things are kept in; and every
message the README quotes (a quoted text with a blank in it; "..." stands for what varies) is
printed by the program in the situation the README describes it for, which the test brings about
as a user meets it: no TPM, a locked keyring whose prompt is dismissed, no Secret Service at all,
and data and configuration folders that cannot be written (mounted read-only)."""
import json
import os
import re
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from keyring_session import KeyringSession  # noqa: E402
import own_xvfb  # noqa: E402
from stream_reader import StreamReader  # noqa: E402

LOAMSTEAD, LM_INVOKE, LM_INVOKE_TPM, SOURCE = sys.argv[1:5]
README = os.path.join(SOURCE, "README.md")
MAN = {"loamstead": os.path.join(SOURCE, "app", "loamstead.1"),
       "lm-invoke": os.path.join(SOURCE, "tools", "lm-invoke", "lm-invoke.1")}
BINARY = {"loamstead": LOAMSTEAD, "lm-invoke": LM_INVOKE}


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def man_section(page, name):
    text = read(MAN[page])
    m = re.search(r"^\.SH %s\n(.*?)(?=^\.SH )" % name, text, re.M | re.S)
    return m.group(1).replace("\\-", "-") if m else ""


def readme_section(title):
    text = read(README)
    m = re.search(r"^## %s\n(.*?)(?=^## )" % re.escape(title), text, re.M | re.S)
    return re.sub(r"\s*\n\s*", " ", m.group(1))


def as_pattern(quoted):
    return re.compile(".*".join(re.escape(part) for part in quoted.split("...")), re.S)


def read_only(dirs, argv):
    """argv run with `dirs` mounted read-only, in a mount namespace of its own."""
    script = ('while [ "$1" != -- ]; do mount --bind "$1" "$1" && '
              'mount -o remount,bind,ro "$1" "$1" || exit 97; shift; done; shift; exec "$@"')
    ns = ["unshare", "-m", "--propagation", "private"]
    if os.geteuid() != 0:
        ns.insert(1, "-r")
    return ns + ["sh", "-c", script, "sh"] + list(dirs) + ["--"] + list(argv)


def invoke(binary, env, *requests, wrap=None):
    calls = [r if isinstance(r, tuple) else (r, {}) for r in requests]
    lines = "".join(json.dumps({"cmd": c, "args": a}) + "\n" for c, a in calls)
    argv = wrap([binary]) if wrap else [binary]
    out = subprocess.run(argv, input=lines, capture_output=True, text=True, env=env, timeout=120)
    if out.returncode == 97:
        raise unittest.SkipTest("no mount namespace here")
    out.check_returncode()
    return [json.loads(line) for line in out.stdout.splitlines()], out.stderr


class OptionsAndFiles(unittest.TestCase):
    def test_help_and_man_page_list_the_same_options(self):
        for page, binary in BINARY.items():
            with self.subTest(page):
                options = man_section(page, "OPTIONS")
                in_man = set()
                for line in re.findall(r"^\.BR? (.*)$", options, re.M):
                    in_man.update(re.findall(r"(?<![\w-])(--?[\w-]*)", line))
                help_text = subprocess.run([binary, "--help"], capture_output=True, text=True,
                                           check=True, timeout=30).stdout
                in_help = set()
                for line in help_text.splitlines():
                    if re.match(r"^  -", line):
                        in_help.update(re.findall(r"(?<![\w-])(--?[\w-]*)", line.split("  ")[1]))
                self.assertTrue(in_man, "the man page lists no options")
                self.assertEqual(in_help, in_man)

    def test_man_page_files_name_every_folder_of_the_readme(self):
        kept = readme_section("Where things are kept")
        files = man_section("loamstead", "FILES")
        paths = re.findall(r"`(\$XDG_[A-Z_]+/[^`]*)`", kept)
        self.assertGreaterEqual(len(paths), 5)
        for path in paths:
            folder = path if path.endswith("/") else path[:path.rindex("/") + 1]
            with self.subTest(folder):
                self.assertIn(folder, files)


class QuotedMessages(unittest.TestCase):
    """Each situation the README describes, brought about; then every quoted message must be
    among what the programs printed or answered."""

    @classmethod
    def setUpClass(cls):
        cls.printed = []
        cls.gui_stderr = ""

    def session(self, **kwargs):
        s = KeyringSession(**kwargs)
        self.addCleanup(s.close)
        return s

    def take(self, answers, stderr):
        self.printed.append(stderr)
        self.printed.extend(a.get("err") if isinstance(a.get("err"), str) else json.dumps(a)
                            for a in answers)

    def gui_run(self, env, ro_dirs):
        """Starts the window on an X server of its own with `ro_dirs` read-only; returns its
        standard error once the storage messages are there (or 30 s passed) and 3 s more."""
        xvfb, display = own_xvfb.start("-screen", "0", "1280x1024x24", "-nolisten", "tcp")
        self.addCleanup(own_xvfb.stop, xvfb)
        env = dict(env, DISPLAY=display)
        proc = subprocess.Popen(read_only(ro_dirs, [LOAMSTEAD]), env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        err = StreamReader(proc.stderr)
        err.wait_for(("window state not saved", "in memory only"), 30)
        time.sleep(3)
        if proc.poll() == 97:
            raise unittest.SkipTest("no mount namespace here")
        proc.terminate()
        proc.wait(timeout=20)
        text = err.finish(10)
        proc.stderr.close()
        return text

    def test_every_quoted_message_is_printed(self):
        # No TPM, an unlocked keyring: the device factor falls back to the software key.
        s = self.session(locked=False, prompter=False)
        self.take(*invoke(LM_INVOKE, s.env, "device_factor_public_key"))
        # A locked keyring whose unlock prompt is dismissed.
        s = self.session(answers=["dismiss"])
        self.take(*invoke(LM_INVOKE, s.env, "device_factor_public_key"))
        # No Secret Service, and a data folder that cannot be written.
        s = self.session(keyring=False, prompter=False)
        data = s.env["XDG_DATA_HOME"]
        answers, stderr = invoke(LM_INVOKE, s.env, "rdp_get_local_identity",
                                 wrap=lambda argv: read_only([data], argv))
        self.take(answers, stderr)
        error = answers[0]["err"]
        self.assertEqual(error["code"], "crypto_error")
        self.assertEqual(error["message"], "crypto error: identity persistence: identity error: "
                         "create_dir: %s/Loamstead: Read-only file system" % data)
        self.assertEqual(error["hint"], "Update the Loamstead app on both host and viewer to the "
                                        "latest version, then retry.")
        # The window with its data and configuration folders read-only.
        s = self.session(keyring=False, prompter=False)
        config = s.env["XDG_CONFIG_HOME"]
        gui = self.gui_run(s.env, [s.env["XDG_DATA_HOME"], config])
        self.printed.append(gui)
        not_saved = [line for line in gui.splitlines() if "window state not saved" in line]
        self.assertEqual(len(not_saved), 1, gui)
        self.assertIn("folder=%s/org.loamstead.app," % config, not_saved[0])
        self.assertIn("create folder: %s/org.loamstead.app: Read-only file system" % config,
                      not_saved[0])

        quoted = [q for q in re.findall(r'"([^"]*)"', readme_section("Where things are kept"))
                  if " " in q]
        self.assertGreaterEqual(len(quoted), 5)
        for q in quoted:
            with self.subTest(q):
                pattern = as_pattern(q)
                self.assertTrue(any(pattern.search(p) for p in self.printed),
                                "no program printed %r" % q)


class ReadOnlyDeviceKeyFolder(unittest.TestCase):
    def test_the_tpm_key_folder_is_named(self):
        if not os.environ.get("LM_TEST_TPM_TCTI"):
            self.skipTest("no TPM simulator (run under scripts/with-test-services.sh)")
        s = KeyringSession(keyring=False, prompter=False)
        self.addCleanup(s.close)
        env = dict(s.env, LM_TEST_TPM_TCTI=os.environ["LM_TEST_TPM_TCTI"])
        data = env["XDG_DATA_HOME"]
        answers, stderr = invoke(LM_INVOKE_TPM, env, "device_factor_public_key",
                                 wrap=lambda argv: read_only([data], argv))
        self.assertIn("[device-factor] TPM backend unavailable: open TPM key: %s/Loamstead: "
                      "Read-only file system" % data, stderr)
        self.assertIn("no Secret Service is running", answers[0]["err"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
