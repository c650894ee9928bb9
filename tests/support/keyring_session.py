"""A user session of a test's own: a throw-away HOME with its XDG folders, a private session bus
(nothing on it is activated: what runs is what the test starts), and, when asked for, a
gnome-keyring whose "login" keyring has a password and is locked, as after a login that did not
unlock it, with a scripted system prompter (keyring_prompter.py) to answer its unlock prompt."""
import json
import os
import shutil
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PASSWORD = "lm-test-login-password"
LOGIN = "/org/freedesktop/secrets/collection/login"


def _wait_for(predicate, what, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class KeyringSession:
    def __init__(self, keyring=True, locked=True, answers=None, prompter=True):
        self.dir = tempfile.mkdtemp(prefix="lm-keyring-session.")
        self.procs = []
        home = os.path.join(self.dir, "home")
        run = os.path.join(self.dir, "run")
        for sub in ("home/.config", "home/.local/share", "home/.cache", "run"):
            os.makedirs(os.path.join(self.dir, sub))
        os.chmod(run, 0o700)
        socket = os.path.join(run, "bus")
        conf = os.path.join(self.dir, "bus.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    "<busconfig><type>session</type><listen>unix:path=%s</listen>"
                    "<auth>EXTERNAL</auth><policy context=\"default\">"
                    "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                    "<allow own=\"*\"/></policy></busconfig>\n" % socket)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": run,
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + socket,
            "NO_AT_BRIDGE": "1",
        }
        # A sanitizer build's programs keep their suppressions.
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self._spawn(["dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile"])
        _wait_for(lambda: os.path.exists(socket), "the session bus")
        self.prompt_log = os.path.join(self.dir, "prompts.log")
        if keyring:
            # Creates the login keyring with the password and unlocks it; then it is locked again.
            subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"],
                           input=PASSWORD, text=True, env=self.env, check=True,
                           stdout=subprocess.DEVNULL, timeout=30)
            _wait_for(lambda: self._owned("org.freedesktop.secrets"), "gnome-keyring")
            if locked:
                self.gdbus("--dest", "org.freedesktop.secrets", "--object-path",
                           "/org/freedesktop/secrets", "--method",
                           "org.freedesktop.Secret.Service.Lock", "['%s']" % LOGIN)
        if prompter:
            self._spawn(["/usr/bin/python3", os.path.join(HERE, "keyring_prompter.py"),
                         "--log", self.prompt_log] + list(answers or []))
            _wait_for(lambda: self._owned("org.gnome.keyring.SystemPrompter"), "the prompter")

    def _spawn(self, argv):
        self.procs.append(subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL))
        return self.procs[-1]

    def gdbus(self, *args):
        return subprocess.run(["gdbus", "call", "--session"] + list(args), env=self.env,
                              check=True, capture_output=True, text=True, timeout=30).stdout

    def _owned(self, name):
        out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                              "--object-path", "/org/freedesktop/DBus", "--method",
                              "org.freedesktop.DBus.NameHasOwner", name],
                             env=self.env, capture_output=True, text=True, timeout=30).stdout
        return out.strip() == "(true,)"

    def login_locked(self):
        out = self.gdbus("--dest", "org.freedesktop.secrets", "--object-path", LOGIN, "--method",
                         "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection",
                         "Locked")
        return "true" in out

    def prompts(self):
        """The prompter's log: the "perform" entries, one per dialog shown."""
        if not os.path.exists(self.prompt_log):
            return []
        with open(self.prompt_log, encoding="utf-8") as f:
            return [e for e in map(json.loads, f) if e["event"] == "perform"]

    def monitor(self, rule):
        """dbus-monitor on the session bus with `rule`, writing to a file; returns (proc, path)."""
        path = os.path.join(self.dir, "monitor-%d.log" % len(self.procs))
        out = open(path, "w", encoding="utf-8")
        proc = subprocess.Popen(["dbus-monitor", "--session", rule], env=self.env, stdout=out,
                                stderr=subprocess.STDOUT)
        out.close()
        self.procs.append(proc)
        _wait_for(lambda: os.path.getsize(path) > 0, "dbus-monitor")
        return proc, path

    def close(self):
        # gnome-keyring daemonised itself; it ends when its bus goes away.
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
