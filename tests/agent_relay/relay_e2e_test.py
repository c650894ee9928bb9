"""The agent relay end to end: lm-invoke (local deployment) starts the relay against a relay peer
on 127.0.0.1:8787 (in a network namespace of this run's own) and runs jobs with fake tools; reconnects, restarts and stops are watched on the
wire. argv: lm-invoke-local, relay_invoke_driver (the same with a short reconnect delay unit)."""
import json
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import own_network  # noqa: E402

own_network.enter()
import fake_tools  # noqa: E402
from lm_invoke import Invoke  # noqa: E402
from relay_peer import TOKEN_PATH, RelayPeer, shape  # noqa: E402

LM_INVOKE_LOCAL = sys.argv[1]
FAST_DRIVER = sys.argv[2]
DEVICE = "dev-1"


def start(invoke, token, device=DEVICE):
    """agent_relay_start's answer and how long it took to come."""
    began = time.monotonic()
    answer = invoke.call("agent_relay_start", {"deviceId": device, "authToken": token})
    return answer, time.monotonic() - began


def job(job_id, tool, prompt, **extra):
    message = {"v": 1, "type": "agent_job", "jobId": job_id, "orgId": "org-1", "userId": "user-1",
               "deviceId": DEVICE, "tool": tool, "conversationId": "conv-1", "prompt": prompt}
    message.update(extra)
    return message


class RelayEndToEnd(unittest.TestCase):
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
        self.peer.ticket_reply = RelayPeer.good_ticket
        self.invokes = []
        # Whatever an earlier test left queued is not this test's.
        for q in (self.peer.tickets, self.peer.connections):
            while not q.empty():
                q.get()

    def tearDown(self):
        for invoke in self.invokes:
            invoke.kill()

    def invoke(self, argv):
        invoke = Invoke(argv, self.env)
        self.invokes.append(invoke)
        return invoke

    def run_job(self, conn, message, timeout=10.0):
        """Sends one job and collects what the device sends for it up to its last message."""
        conn.send(message)
        sent = []
        while True:
            reply = conn.recv(timeout)
            self.assertIsNotNone(reply, "connection closed mid-job")
            self.assertEqual(reply["jobId"], message["jobId"])
            self.assertEqual(reply["v"], 1)
            sent.append(reply)
            if reply["type"] in ("agent_done", "agent_error"):
                return sent

    def connect(self, invoke, token="tok-A"):
        answer, took = start(invoke, token)
        self.assertEqual(answer, {"ok": None})
        self.assertLess(took, 3.0, "agent_relay_start answers at once")
        ticket = self.peer.next_ticket()
        conn = self.peer.next_connection()
        return ticket, conn

    def test_jobs_busy_cancel_and_refusals(self):
        invoke = self.invoke([LM_INVOKE_LOCAL])
        ticket, conn = self.connect(invoke)
        self.assertEqual(ticket.path, TOKEN_PATH)
        self.assertEqual(ticket.headers["authorization"], "Bearer tok-A")
        self.assertEqual(ticket.body, {"deviceId": DEVICE})
        self.assertEqual(conn.path, "/agent-relay/" + DEVICE)
        self.assertEqual(conn.token, ticket.issued)
        self.assertIn("lm-agent-relay", invoke.thread_names())

        conn.send({"v": 1, "type": "subscribed", "deviceId": DEVICE})
        conn.send({"v": 1, "type": "no_device"})
        conn.send("not json")
        self.assertTrue(conn.silent_for(0.5), "subscribed, ignored and unknown texts get no reply")

        before = int(time.time() * 1000)
        sent = self.run_job(conn, job("j-claude", "claude", "Summarise the folder", system="Be brief"))
        self.assertEqual(sent[0]["type"], "job_accepted")
        self.assertGreaterEqual(sent[0]["ts"], before)
        self.assertEqual([shape(m) for m in sent],
                         ["job_accepted", "message_start", "content_delta", "tool_use", "tool_result",
                          "content_delta", "message_done", "agent_done"])
        self.assertEqual(sent[2]["event"], {"kind": "content_delta", "delta": "Key [REDACTED-AWS-KEY] found"})
        self.assertEqual(sent[3]["event"], {"kind": "tool_use", "toolId": "tu-1", "toolName": "Read",
                                            "input": {"path": "/w/a.txt"}})
        self.assertEqual(sent[4]["event"], {"kind": "tool_result", "toolId": "tu-1", "result": "file body"})
        self.assertEqual(sent[-1], {"v": 1, "type": "agent_done", "jobId": "j-claude", "summary": "All done."})

        sent = self.run_job(conn, job("j-codex", "codex", "List files"))
        self.assertEqual([shape(m) for m in sent],
                         ["job_accepted", "message_start", "content_delta", "tool_use", "tool_result",
                          "message_done", "agent_done"])
        self.assertEqual(sent[3]["event"], {"kind": "tool_use", "toolId": "c-1", "toolName": "shell",
                                            "input": "{\"cmd\":\"ls\"}"})
        sent = self.run_job(conn, job("j-gemini", "gemini-cli", "--version"))
        # A plain answer comes line by line as printed, its blank line too.
        self.assertEqual([shape(m) for m in sent],
                         ["job_accepted", "message_start", "content_delta", "content_delta", "content_delta",
                          "message_done", "agent_done"])
        self.assertEqual("".join(m["event"]["delta"] for m in sent[2:5]), "Gemini answers\n\nin two lines\n")
        self.assertEqual(sent[-1]["summary"], "in two lines")
        with open(self.env["FAKE_TOOL_LOG"]) as f:
            log = f.read().splitlines()
        self.assertTrue(any(line.startswith("claude -p --output-format stream-json --verbose "
                                            "--append-system-prompt-file=/") and
                            line.endswith(" <<< Summarise the folder") for line in log), log)
        self.assertIn("system: Be brief", log)
        self.assertIn("codex exec --json <<< List files", log)
        self.assertIn("gemini --prompt= <<< --version", log)

        sent = self.run_job(conn, job("j-fail", "claude", "fail"))
        self.assertEqual([shape(m) for m in sent], ["job_accepted", "message_start", "agent_error:TOOL_FAILED"])
        sent = self.run_job(conn, job("j-odd", "vim", "x"))
        self.assertEqual([shape(m) for m in sent][-1], "agent_error:UNSUPPORTED_TOOL")

        # A job addressed to another device is refused and never reaches a tool.
        sent = self.run_job(conn, job("j-other", "claude", "not for us", deviceId="dev-2"))
        self.assertEqual([shape(m) for m in sent], ["agent_error:WRONG_DEVICE"])
        with open(self.env["FAKE_TOOL_LOG"]) as f:
            self.assertNotIn("not for us", f.read())

        # BUSY while a job runs, then a cancel ends the running job.
        conn.send(job("j-slow", "claude", "slow"))
        self.assertEqual([shape(conn.recv()) for _ in range(3)], ["job_accepted", "message_start", "content_delta"])
        conn.send(job("j-second", "codex", "x"))
        busy = conn.recv()
        self.assertEqual(busy, {"v": 1, "type": "agent_error", "jobId": "j-second", "code": "BUSY",
                                "message": "the device is already running a job"})
        conn.send({"v": 1, "type": "agent_cancel", "jobId": "someone-else"})
        self.assertTrue(conn.silent_for(0.4), "a cancel for another job does nothing")
        cancelled_at = time.monotonic()
        conn.send({"v": 1, "type": "agent_cancel", "jobId": "j-slow"})
        ended = conn.recv()
        self.assertEqual((ended["jobId"], ended["code"]), ("j-slow", "CANCELLED"))
        self.assertLess(time.monotonic() - cancelled_at, 3.0)
        sent = self.run_job(conn, job("j-after", "gemini", "again"))
        self.assertEqual(shape(sent[-1]), "agent_done")
        self.assertEqual(invoke.call("agent_relay_stop"), {"ok": None})

    def test_secret_settings_and_key_blocks_never_reach_the_wire(self):
        invoke = self.invoke([LM_INVOKE_LOCAL])
        _, conn = self.connect(invoke)
        conn.send(job("j-secrets", "claude", "secrets"))
        wire = []
        while True:
            text = conn.recv_text(10.0)
            self.assertIsNotNone(text, "connection closed mid-job")
            wire.append(text)
            if json.loads(text)["type"] in ("agent_done", "agent_error"):
                break
        sent = [json.loads(text) for text in wire]
        # What the wire carries, raw and decoded, so no JSON escape can hide a secret part.
        carried = "\n".join(wire) + "\n" + "\n".join(json.dumps(m, ensure_ascii=False) for m in sent)
        for part in ("k3yValueHyph3n", "h3aderValu3Xyz", "0penAiValu3Q", "Proc-Type", "3F17F5316E2BAC89",
                     "MIIEowIBAAKCAQEA", "Tm90QVJlYWxLZXlCb2R5", "b3BlbnNzaC1rZXktdjEA", "backup of the signing key",
                     "lQOYBGXkAbcB", "nHaM", "eddsa-key-20240101", "Public-Lines", "AAAAC3NzaC1lZDI1NTE5",
                     "AAAAIFByaXZhdGVQdXR0", "6f2cb1d5a8e4", "SlNPTkJvZHlMaW5l", "U3RkZXJyQm9keUxpbmVP",
                     "BEGIN", "END "):
            self.assertNotIn(part, carried)
        deltas = [m["event"]["delta"] for m in sent
                  if m["type"] == "agent_event" and m["event"]["kind"] == "content_delta"]
        self.assertEqual(deltas[:3], ["api-key=[REDACTED-ENV]\n", "X-API-KEY=[REDACTED-ENV]\n",
                                      "openai-api-key=[REDACTED-ENV]\n"])
        self.assertIn("That was the RSA key.\n", deltas)
        self.assertEqual(deltas[-1], "Done.\n")
        results = [m["event"]["result"] for m in sent
                   if m["type"] == "agent_event" and m["event"]["kind"] == "tool_result"]
        self.assertEqual(results, ["[REDACTED-PRIVATE-KEY]\n[REDACTED-PRIVATE-KEY]\n[REDACTED-PRIVATE-KEY]\n"])
        self.assertEqual(sent[-1]["code"], "TOOL_FAILED")
        self.assertEqual(sent[-1]["message"], "[REDACTED-PRIVATE-KEY]\n" * 7 + "could not upload the key")
        self.assertEqual(invoke.call("agent_relay_stop"), {"ok": None})

    def test_drop_reconnect_restart_and_stop(self):
        invoke = self.invoke([LM_INVOKE_LOCAL])
        first, conn = self.connect(invoke)

        # A dropped connection is followed by a fresh ticket after the 1 s pause.
        conn.drop()
        self.assertIsNotNone(conn.wait_closed(2.0))
        dropped = time.monotonic()
        second = self.peer.next_ticket()
        waited = second.at - dropped
        self.assertGreater(waited, 0.9)
        self.assertLess(waited, 1.9)  # the next pause of the schedule would be 2 s
        conn = self.peer.next_connection()
        self.assertNotEqual(conn.token, first.issued)
        self.assertEqual(conn.token, second.issued)

        # Starting again with the same device (white space around it) and token keeps the relay.
        answer, _ = start(invoke, "tok-A", device="  " + DEVICE + "\t")
        self.assertEqual(answer, {"ok": None})
        self.assertTrue(self.peer.no_ticket_for(0.6))
        self.assertIsNone(conn.closed_at)

        # A new token restarts it: a new ticket with that token; the old connection goes promptly.
        conn.send(job("j-slow", "claude", "slow"))
        self.assertEqual(shape(conn.recv()), "job_accepted")
        restarted = time.monotonic()
        answer, _ = start(invoke, "tok-B")
        self.assertEqual(answer, {"ok": None})
        third = self.peer.next_ticket()
        self.assertEqual(third.headers["authorization"], "Bearer tok-B")
        closed = conn.wait_closed(2.0)
        self.assertIsNotNone(closed)
        self.assertLess(closed - restarted, 1.5, "the replaced worker ends its session within a pass")
        conn = self.peer.next_connection()
        self.assertEqual(conn.token, third.issued)

        # Stopping drops the session within a pass and asks for no further ticket.
        stopped = time.monotonic()
        self.assertEqual(invoke.call("agent_relay_stop"), {"ok": None})
        closed = conn.wait_closed(2.0)
        self.assertIsNotNone(closed)
        self.assertLess(closed - stopped, 1.5)
        self.assertTrue(self.peer.no_ticket_for(1.5))
        self.assertEqual(invoke.call("agent_relay_stop"), {"ok": None})

    def test_pause_schedule_and_stop_during_the_longest_pause(self):
        unit = 0.1
        invoke = self.invoke([FAST_DRIVER, str(int(unit * 1000))])
        self.peer.ticket_reply = lambda n, device: (401, {"error": "token expired", "message": "m"})
        answer, _ = start(invoke, "tok-old")
        self.assertEqual(answer, {"ok": None})
        times = [self.peer.next_ticket().at for _ in range(7)]
        gaps = [(b - a) / unit for a, b in zip(times, times[1:])]
        for gap, want in zip(gaps, [1, 2, 4, 8, 16, 30]):
            self.assertGreater(gap, want - 0.5, gaps)
            self.assertLess(gap, want + 8, gaps)
        # Stopped inside the 30-unit pause: no ticket follows.
        time.sleep(0.5)
        self.assertEqual(invoke.call("agent_relay_stop"), {"ok": None})
        self.assertTrue(self.peer.no_ticket_for(30 * unit + 0.5))

        # A new token after a good ticket: the relay connects again.
        self.peer.ticket_reply = RelayPeer.good_ticket
        _, conn = self.connect(invoke, token="tok-new")
        self.assertIsNone(conn.closed_at)

    def test_process_exit_with_running_threads_is_clean(self):
        # The last runs linger after exit has destroyed static objects while the job streams on.
        for argv in ([LM_INVOKE_LOCAL], [FAST_DRIVER, "1000", "700"], [FAST_DRIVER, "1000", "700"]):
            invoke = self.invoke(argv)
            _, conn = self.connect(invoke)
            conn.send(job("j-flood", "claude", "flood"))
            self.assertEqual(shape(conn.recv()), "job_accepted")
            for _ in range(50):
                conn.recv()
            # main returns while the worker, the job and its readers still run.
            self.assertEqual(invoke.finish(), 0)
            conn.wait_closed(2.0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
