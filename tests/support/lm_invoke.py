"""An lm-invoke process kept open for a test: one request line in, one answer line out, with its
state kept across calls (the relay it starts runs on while the test watches the wire)."""
import json
import os
import queue
import subprocess
import threading


class Invoke:
    """An lm-invoke process kept open: one request line in, one answer line out."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     bufsize=1, env=env)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def call(self, cmd, args=None, timeout=5.0):
        """Sends {"cmd", "args"} and returns the parsed answer line; fails when lm-invoke ended."""
        self.proc.stdin.write(json.dumps({"cmd": cmd, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        line = self.lines.get(timeout=timeout)
        assert line is not None, "lm-invoke ended"
        return json.loads(line)

    def finish(self, timeout=10.0):
        """Closes lm-invoke's input and returns its exit status."""
        self.proc.stdin.close()
        return self.proc.wait(timeout=timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=5)
        for pipe in (self.proc.stdin, self.proc.stdout):
            if not pipe.closed:
                pipe.close()

    def thread_names(self):
        names = []
        for task in os.listdir("/proc/%d/task" % self.proc.pid):
            try:
                with open("/proc/%d/task/%s/comm" % (self.proc.pid, task)) as f:
                    names.append(f.read().strip())
            except FileNotFoundError:
                pass  # the thread ended after the listing
        return names
