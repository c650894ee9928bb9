"""The keyring as a desktop user meets it, through lm-invoke's commands (the page's answers): a
"login" keyring with a password that was not unlocked at login is unlocked through the Secret
Service's own prompt, the command goes on once the user types the password, and when the user
declines the answer says what to do; a session without any Secret Service is told what is missing
and how to get it. Each case runs in a session of its own (bus, gnome-keyring, prompter)."""
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from keyring_session import PASSWORD, KeyringSession  # noqa: E402

LM_INVOKE, KEYRING_PROBE = sys.argv[1], sys.argv[2]


def invoke(session, *requests, timeout=120):
    """Runs lm-invoke with the requests (command names, or (name, args)); returns (answers,
    stderr)."""
    calls = [r if isinstance(r, tuple) else (r, {}) for r in requests]
    lines = "".join(json.dumps({"cmd": cmd, "args": args}) + "\n" for cmd, args in calls)
    out = subprocess.run([LM_INVOKE], input=lines, capture_output=True, text=True,
                         env=session.env, timeout=timeout, check=True)
    return [json.loads(line) for line in out.stdout.splitlines()], out.stderr


def monitored_calls(monitor, seen, until, timeout=10):
    """What the monitor saw once `until` shows in it (or `timeout` seconds passed); stops it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(seen, encoding="utf-8") as f:
            if until in f.read():
                break
        time.sleep(0.1)
    monitor.terminate()
    monitor.wait()
    with open(seen, encoding="utf-8") as f:
        return f.read()


class LockedKeyring(unittest.TestCase):
    def session(self, **kwargs):
        s = KeyringSession(**kwargs)
        self.addCleanup(s.close)
        return s

    def test_unlocked_through_the_prompt_and_the_command_goes_on(self):
        s = self.session(answers=["password:" + PASSWORD])
        self.assertTrue(s.login_locked())
        monitor, seen = s.monitor("type='method_call',interface='org.freedesktop.Secret.Prompt'")
        answers, _ = invoke(s, "device_factor_public_key", "device_factor_public_key")
        monitor.terminate()
        monitor.wait()
        self.assertEqual(len(answers), 2)
        first, second = answers
        self.assertIn("ok", first, first)
        self.assertIs(first["ok"]["hardwareBacked"], False)
        self.assertEqual(second, first)  # the same key and fingerprint, now from the keyring
        # The program asked the Secret Service to prompt; the user saw one unlock dialog.
        with open(seen, encoding="utf-8") as f:
            self.assertIn("member=Prompt", f.read())
        prompts = s.prompts()
        self.assertEqual(len(prompts), 1, prompts)
        self.assertEqual(prompts[0]["type"], "password")
        self.assertEqual(prompts[0]["texts"]["title"], "Unlock Login Keyring")
        self.assertFalse(s.login_locked())

    def test_a_wrong_password_is_asked_again(self):
        s = self.session(answers=["password:wrong", "password:" + PASSWORD])
        answers, _ = invoke(s, "device_factor_public_key")
        self.assertIn("ok", answers[0], answers[0])
        prompts = s.prompts()
        self.assertEqual(len(prompts), 2)
        self.assertEqual(prompts[1]["texts"]["warning"], "The unlock password was incorrect")

    def test_declined_unlock_says_what_to_do_and_asks_once(self):
        s = self.session(answers=["dismiss"])
        started = time.monotonic()
        answers, stderr = invoke(s, "device_factor_public_key",
                                 ("device_factor_sign", {"nonceB64url": "AAEC"}))
        self.assertLess(time.monotonic() - started, 60)
        self.assertEqual(len(answers), 2)
        for answer in answers:
            self.assertIn("err", answer)
        message = answers[0]["err"]
        self.assertTrue(message.startswith('credential store: the "Login" keyring is locked: it '
                                           "was not unlocked"), message)
        self.assertIn("unlock it with your keyring's password when asked, or in Passwords and "
                      "Keys (seahorse), then try again", message)
        # The second command, right after, does not put the dialog up again.
        self.assertEqual(answers[1]["err"], message)
        self.assertEqual(len(s.prompts()), 1)
        self.assertIn("keyring not unlocked", stderr)
        self.assertTrue(s.login_locked())

    def test_declined_unlock_leaves_the_identity_to_its_file(self):
        s = self.session(answers=["dismiss"])
        answers, stderr = invoke(s, "rdp_get_local_identity")
        # The identity lives on in its encrypted file; one command asked once.
        self.assertIn("ok", answers[0], answers[0])
        self.assertEqual(len(s.prompts()), 1)
        self.assertIn("keystore read failed", stderr)
        self.assertIn('the "Login" keyring is locked', stderr)

    def test_prompt_that_cannot_be_shown_counts_as_declined(self):
        s = self.session(prompter=False)
        answers, _ = invoke(s, "device_factor_public_key")
        self.assertIn("keyring is locked: it was not unlocked", answers[0]["err"])

    def test_unanswered_prompt_is_dismissed_after_the_time_out(self):
        s = self.session(answers=["ignore"])
        monitor, seen = s.monitor("type='method_call',interface='org.freedesktop.Secret.Prompt'")
        started = time.monotonic()
        out = subprocess.run([KEYRING_PROBE, "1500"], capture_output=True, text=True,
                             env=s.env, timeout=60, check=True)
        self.assertGreaterEqual(time.monotonic() - started, 1.5)
        self.assertIn("keyring is locked: its unlock prompt was not answered in time",
                      out.stdout)
        # The program gave the prompt up (Dismiss) rather than leave it for a call that ended.
        calls = monitored_calls(monitor, seen, "member=Dismiss")
        self.assertLess(calls.index("member=Prompt"), calls.index("member=Dismiss"))

    def test_opening_the_store_ahead_asks_nothing(self):
        # The program opens the keyring's connection as it starts, before the page asks for
        # anything: a locked keyring stays locked and no dialog comes up for it.
        s = self.session(answers=["password:" + PASSWORD])
        monitor, seen = s.monitor("type='method_call',interface='org.freedesktop.Secret.Service'")
        out = subprocess.run([KEYRING_PROBE, "prepare"], capture_output=True, text=True,
                             env=s.env, timeout=60, check=True)
        self.assertEqual(out.stdout, "prepared\n")
        self.assertEqual(out.stderr, "")
        # The bus has passed the probe's calls on by the time the monitor has seen this one.
        s.gdbus("--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
                "--method", "org.freedesktop.Secret.Service.ReadAlias", "lm-test-mark")
        calls = monitored_calls(monitor, seen, "lm-test-mark")
        self.assertIn("member=OpenSession", calls)
        self.assertNotIn("member=Unlock", calls)
        self.assertEqual(s.prompts(), [])
        self.assertTrue(s.login_locked())

    def test_unlocked_keyring_asks_nothing(self):
        s = self.session(locked=False, answers=["dismiss"])
        answers, _ = invoke(s, "device_factor_public_key")
        self.assertIn("ok", answers[0], answers[0])
        self.assertEqual(s.prompts(), [])


class NoSecretService(unittest.TestCase):
    def test_missing_provider_is_named_in_words(self):
        s = KeyringSession(keyring=False, prompter=False)
        self.addCleanup(s.close)
        answers, _ = invoke(s, "device_factor_public_key")
        message = answers[0]["err"]
        self.assertNotIn("was not provided by any .service files", message)
        self.assertIn("no Secret Service is running in this session", message)
        self.assertIn("sudo apt install gnome-keyring", message)

    def test_opening_ahead_without_a_secret_service_is_quiet(self):
        s = KeyringSession(keyring=False, prompter=False)
        self.addCleanup(s.close)
        out = subprocess.run([KEYRING_PROBE, "prepare"], capture_output=True, text=True,
                             env=s.env, timeout=60, check=True)
        self.assertEqual((out.stdout, out.stderr), ("prepared\n", ""))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
