"""The relay's ends, end to end, against a relay peer on 127.0.0.1:8787 (in a network namespace of
this run's own) with fake tools: whatever ends the program (lm-invoke's end of input, with or
without agent_relay_stop first, SIGTERM, SIGINT, SIGHUP; the desktop program's last window closed
or a signal) ends a running job's tool with everything it started; a relay that stops reading
cannot make the device's memory grow, and its job can still be cancelled and the relay stopped; a
ticket endpoint that trickles holds no stopped worker. argv: lm-invoke-local, and optionally the
desktop driver (relay_desktop_driver) for the desktop cases."""
import json
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import own_network  # noqa: E402

own_network.enter()
import fake_tools  # noqa: E402
import own_xvfb  # noqa: E402
from lm_invoke import Invoke  # noqa: E402
from relay_peer import RelayPeer, shape  # noqa: E402

LM_INVOKE_LOCAL = sys.argv[1]
DESKTOP_DRIVER = sys.argv[2] if len(sys.argv) > 2 else None
DEVICE = "dev-1"
# How long the program's end may take with a tool to end (the bound is 5 s; some slack for a
# busy machine).
END_WAIT = 15.0


def job(job_id, prompt, tool="claude"):
    return {"v": 1, "type": "agent_job", "jobId": job_id, "orgId": "org-1", "userId": "user-1",
            "deviceId": DEVICE, "tool": tool, "conversationId": "conv-1", "prompt": prompt}


def proc_stats():
    """pid -> (parent pid, state) of every process."""
    out = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid, "rb") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(b")") + 2:].split()
        out[int(pid)] = (int(fields[1]), fields[0].decode())
    return out


def descendants(root):
    stats = proc_stats()
    found, frontier = set(), {root}
    while frontier:
        frontier = {pid for pid, (parent, _) in stats.items() if parent in frontier} - found
        found |= frontier
    return found


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace")
    except OSError:
        return ""


def alive(pids):
    """The pids of `pids` that are still running (not gone, not a zombie)."""
    stats = proc_stats()
    return {pid for pid in pids if pid in stats and stats[pid][1] not in ("Z", "X")}


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class RelayEnds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = RelayPeer(8787)
        cls.tmp = tempfile.TemporaryDirectory()
        cls.env = dict(os.environ, **fake_tools.write_tools(cls.tmp.name))

    @classmethod
    def tearDownClass(cls):
        cls.peer.close()
        cls.tmp.cleanup()

    def setUp(self):
        self.peer.trickle_tickets = False
        for q in (self.peer.tickets, self.peer.connections, self.peer.trickles):
            while not q.empty():
                q.get()
        self.invokes = []
        self.leftovers = set()

    def tearDown(self):
        for invoke in self.invokes:
            invoke.kill()
        for pid in alive(self.leftovers):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def started_relay(self):
        invoke = Invoke([LM_INVOKE_LOCAL], self.env)
        self.invokes.append(invoke)
        self.assertEqual(invoke.call("agent_relay_start", {"deviceId": DEVICE, "authToken": "tok-A"}),
                         {"ok": None})
        self.peer.next_ticket()
        return invoke, self.peer.next_connection()

    def running_tree(self, conn, program_pid, job_id):
        """Sends the job whose tool leaves processes behind; the pids of the tool's tree once all
        of them run."""
        conn.send(job(job_id, "tree"))
        seen = []
        while True:
            reply = conn.recv(10.0)
            self.assertIsNotNone(reply, "connection closed mid-job")
            seen.append(shape(reply))
            if reply["type"] == "agent_event" and reply["event"] == {"kind": "content_delta",
                                                                     "delta": "tree up"}:
                break
            self.assertNotIn(reply["type"], ("agent_done", "agent_error"), seen)
        tool = [pid for pid in descendants(program_pid) if "fake-claude" in cmdline(pid)]
        self.assertEqual(len(tool), 1, tool)
        tree = {tool[0]} | descendants(tool[0])
        sleeps = [pid for pid in tree if cmdline(pid).startswith("sleep 300")]
        self.assertEqual(len(sleeps), 2, [cmdline(p) for p in tree])
        # The background shell is not in the tool's group: only its own group reaches it.
        groups = {os.getpgid(pid) for pid in sleeps}
        self.assertEqual(len(groups), 2)
        self.leftovers |= tree
        return tree

    def assert_tree_gone(self, tree, exited_at, how):
        while alive(tree) and time.monotonic() < exited_at + 5.0:
            time.sleep(0.05)
        left = alive(tree)
        self.assertEqual(left, set(), "%s: left running 5 s after the program ended: %s"
                         % (how, [cmdline(p) for p in left]))

    def test_whatever_ends_lm_invoke_ends_the_running_tool(self):
        ends = [("end of input", None), ("agent_relay_stop, then end of input", None),
                ("SIGTERM", signal.SIGTERM), ("SIGINT", signal.SIGINT), ("SIGHUP", signal.SIGHUP)]
        for n, (how, sig) in enumerate(ends):
            with self.subTest(how):
                invoke, conn = self.started_relay()
                tree = self.running_tree(conn, invoke.proc.pid, "j-end-%d" % n)
                began = time.monotonic()
                if sig is None:
                    if "stop" in how:
                        self.assertEqual(invoke.call("agent_relay_stop"), {"ok": None})
                    status = invoke.finish(timeout=END_WAIT)
                    self.assertEqual(status, 0)
                else:
                    os.kill(invoke.proc.pid, sig)
                    status = invoke.proc.wait(timeout=END_WAIT)
                    self.assertEqual(status, -sig, "it ends as the signal would have")
                exited_at = time.monotonic()
                print("  %s: the program ended %.2f s after it was asked" % (how, exited_at - began),
                      file=sys.stderr)
                self.assertLess(exited_at - began, 8.0, "the wait is bounded")
                self.assert_tree_gone(tree, exited_at, how)
                # The relay's connection was closed by the device.
                self.assertIsNotNone(conn.wait_closed(5.0), "connection still open")

    @unittest.skipIf(DESKTOP_DRIVER is None, "no desktop driver given")
    def test_whatever_ends_the_desktop_program_ends_the_running_tool(self):
        for n, (how, sig) in enumerate([("last window closed", None), ("SIGTERM", signal.SIGTERM),
                                        ("SIGHUP", signal.SIGHUP)]):
            with self.subTest(how):
                with Desktop(self.tmp.name) as desktop:
                    program = desktop.start_program(DESKTOP_DRIVER, self.env)
                    self.peer.next_ticket(30.0)
                    conn = self.peer.next_connection()
                    tree = self.running_tree(conn, program.pid, "j-desk-%d" % n)
                    began = time.monotonic()
                    if sig is None:
                        program.stdin.write("close\n")
                        program.stdin.flush()
                    else:
                        os.kill(program.pid, sig)
                    status = program.wait(timeout=END_WAIT)
                    exited_at = time.monotonic()
                    print("  desktop, %s: ended %.2f s after it was asked"
                          % (how, exited_at - began), file=sys.stderr)
                    # dbus-run-session passes the status on (a signal as a failure).
                    if sig is None:
                        self.assertEqual(status, 0)
                    else:
                        self.assertNotEqual(status, 0)
                    self.assert_tree_gone(tree, exited_at, how)
                    self.assertIsNotNone(conn.wait_closed(5.0), "connection still open")

    def test_a_relay_that_stops_reading_cannot_grow_memory_and_the_job_stays_cancellable(self):
        invoke, conn = self.started_relay()
        pid = invoke.proc.pid
        conn.send(job("j-chatty", "chatty"))
        self.assertEqual(shape(conn.recv()), "job_accepted")
        conn.stop_reading()
        samples = []
        began = time.monotonic()
        while time.monotonic() < began + 12.0:
            samples.append((time.monotonic() - began, rss_kib(pid)))
            time.sleep(0.25)
        settled = [kib for t, kib in samples if t >= 4.0]
        peak = max(kib for _, kib in samples)
        print("  resident memory with a relay that does not read: %d KiB at 4 s, peak %d KiB, "
              "%d KiB at 12 s" % (settled[0], peak, samples[-1][1]), file=sys.stderr)
        # Unbounded, the queues grew by some 19 MB a second here.
        self.assertLess(max(settled) - settled[0], 16 * 1024, samples)
        self.assertLess(peak, 150 * 1024, samples)
        tool = [p for p in descendants(pid) if "fake-claude" in cmdline(p)]
        self.assertEqual(len(tool), 1)
        self.leftovers |= set(tool)
        # The relay can still cancel: the tool ends although nothing of its output left.
        conn.send({"v": 1, "type": "agent_cancel", "jobId": "j-chatty"})
        deadline = time.monotonic() + 10.0
        while alive(tool) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(alive(tool), set(), "the cancelled tool still runs")
        # Once the relay reads again, the queued output and then the job's end arrive, in order.
        conn.resume_reading()
        kinds = set()
        while True:
            reply = conn.recv(30.0)
            self.assertIsNotNone(reply)
            kinds.add(shape(reply))
            if reply["type"] in ("agent_done", "agent_error"):
                break
        self.assertEqual(shape(reply), "agent_error:CANCELLED")
        self.assertIn("content_delta", kinds)

        # And a stop still works while the relay does not read.
        conn.send(job("j-chatty-2", "chatty"))
        self.assertEqual(shape(conn.recv()), "job_accepted")
        conn.stop_reading()
        time.sleep(2.0)
        tool = [p for p in descendants(pid) if "fake-claude" in cmdline(p)]
        self.leftovers |= set(tool)
        self.assertEqual(invoke.call("agent_relay_stop"), {"ok": None})
        deadline = time.monotonic() + 10.0
        while (alive(tool) or "lm-agent-relay" in invoke.thread_names()) and \
                time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(alive(tool), set())
        self.assertNotIn("lm-agent-relay", invoke.thread_names())
        conn.resume_reading()
        self.assertIsNotNone(conn.wait_closed(10.0), "the stopped worker dropped the connection")

    def test_a_stop_ends_a_worker_waiting_on_a_trickling_ticket_endpoint(self):
        self.peer.trickle_tickets = True
        invoke = Invoke([LM_INVOKE_LOCAL], self.env)
        self.invokes.append(invoke)
        requests = []
        for n in range(4):
            self.assertEqual(invoke.call("agent_relay_start",
                                         {"deviceId": DEVICE, "authToken": "tok-%d" % n}),
                             {"ok": None})
            requests.append(self.peer.trickles.get(timeout=10.0))
            time.sleep(1.5)  # a byte or so has trickled in
            self.assertEqual(invoke.call("agent_relay_stop"), {"ok": None})
        stopped = time.monotonic()
        while time.monotonic() < stopped + 3.0 and (
                "lm-agent-relay" in invoke.thread_names()
                or any(r.closed_at is None for r in requests)):
            time.sleep(0.05)
        self.assertNotIn("lm-agent-relay", invoke.thread_names(), "a stopped worker still runs")
        self.assertEqual([r.closed_at is not None for r in requests], [True] * 4,
                         "a stopped worker's request is still open")


class Desktop:
    """An X server of the test's own and a private session bus, for the desktop program."""

    def __init__(self, folder):
        self.folder = folder
        self.server = None
        self.program = None

    def __enter__(self):
        self.server, self.display = own_xvfb.start("-nolisten", "tcp", "-screen", "0",
                                                   "1280x800x24")
        return self

    def start_program(self, driver, env):
        env = dict(env, DISPLAY=self.display, WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1",
                   XDG_RUNTIME_DIR=tempfile.mkdtemp(dir=self.folder),
                   XDG_DATA_HOME=tempfile.mkdtemp(dir=self.folder))
        env.pop("WAYLAND_DISPLAY", None)
        self.program = subprocess.Popen(["dbus-run-session", "--", driver], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, env=env)
        got = queue.Queue()

        def read_relay_line():
            for line in self.program.stdout:
                if line.startswith("relay: "):
                    got.put(line)
                    return
            got.put("")

        threading.Thread(target=read_relay_line, daemon=True).start()
        line = got.get(timeout=60)
        assert line.startswith("relay: "), line
        assert json.loads(line[len("relay: "):]) == "started", line
        # dbus-run-session is the parent; the program is its child.
        deadline = time.monotonic() + 5.0
        while time.monotonic() < deadline:
            children = [p for p in descendants(self.program.pid) if driver in cmdline(p)]
            if children:
                self.program_pid = children[0]
                break
            time.sleep(0.05)
        return Program(self.program, self.program_pid)

    def __exit__(self, *exc):
        if self.program is not None and self.program.poll() is None:
            self.program.kill()
            self.program.wait()
        own_xvfb.stop(self.server)


class Program:
    """The desktop program itself (under dbus-run-session, which passes its status on)."""

    def __init__(self, outer, pid):
        self.outer = outer
        self.pid = pid
        self.stdin = outer.stdin

    def wait(self, timeout):
        # The program's own end: its process is gone (the bus session then ends as well).
        deadline = time.monotonic() + timeout
        while os.path.exists("/proc/%d" % self.pid) and proc_stats().get(self.pid, (0, "Z"))[1] != "Z":
            if time.monotonic() > deadline:
                raise AssertionError("the desktop program did not end")
            time.sleep(0.02)
        return self.outer.wait(timeout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
