"""The agent relay with the real AI command-line tools: lm-invoke (local deployment) starts the
relay against a relay peer on 127.0.0.1:8787, and each job runs the real Claude Code, Codex or
Gemini CLI (the versions tests/agent_clis pins), pointed at a fake model API of ours on loopback
(a port chosen at run time), all in a network namespace of this run's own. Every message the
device sends for a job is checked. argv: lm-invoke-local, the folder of the tools' programs, the
tool to run ("claude", "codex" or "gemini"; one test per tool, so they can run side by side)."""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import own_network  # noqa: E402

own_network.enter()
from fake_model_api import (AGENT_DONE, BACKGROUND_MARK, BACKGROUND_REPLY, BIG_REPLY,  # noqa: E402
                            CODE_REPLY, ERROR_TEXT, SUB_REPLY, FakeModelApi)
from lm_invoke import Invoke  # noqa: E402
from relay_peer import RelayPeer, shape  # noqa: E402

LM_INVOKE_LOCAL = sys.argv[1]
TOOLS_BIN = os.path.abspath(sys.argv[2])
DEVICE = "dev-1"
TOOL = sys.argv[3]
TOOLS = (TOOL,)
HELLO = "Hello from the fake model."
MIB = 1 << 20
# An agent_event message takes at most 1 MiB: its main text at most 1 MiB less 8 KiB as written.
MAX_EVENT_MESSAGE = MIB
MAX_EVENT_TEXT = MIB - 8 * 1024

CODEX_HINT = ("Codex works only inside a Git repository or a folder you have trusted in Codex. "
              "Choose a job folder inside a Git repository (or run \"git init\" in it), or trust "
              "the folder in Codex (run \"codex\" there once and accept); then send the job again.")
GEMINI_HINT = ("Gemini CLI works only in a folder you have trusted. Trust the folder in Gemini CLI "
               "(run \"gemini\" there once and accept, or add it to ~/.gemini/trustedFolders.json); "
               "then send the job again.")


def plain_end(tool):
    """What a delta of the tool's answer ends with: the line feed of a plain-text line."""
    return "\n" if tool == "gemini" else ""


def read_proc(name):
    """The /proc/<pid>/<name> file of every process this user can read, as bytes, by pid."""
    out = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/%s" % (pid, name), "rb") as f:
                out[int(pid)] = f.read()
        except OSError:
            pass
    return out


def process_cmdlines():
    """Every process's command line as text, by pid (what any local user can read)."""
    return {pid: text.replace(b"\0", b" ").decode("utf-8", "replace")
            for pid, text in read_proc("cmdline").items()}


def descendants(root):
    """The pids of every process below `root` (other tests of the run start tools of their own)."""
    # The command name may hold spaces and parentheses; the parent follows the last ")".
    parents = {pid: int(stat[stat.rindex(b")") + 2:].split()[1])
               for pid, stat in read_proc("stat").items()}
    found, frontier = set(), {root}
    while frontier:
        frontier = {pid for pid, parent in parents.items() if parent in frontier} - found
        found |= frontier
    return found


class RealToolsEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.api = FakeModelApi().start()
        cls.peer = RelayPeer(8787)
        # Codex keeps helper programs in its home and refuses to do so under the system's
        # temporary folder; the tools get a temporary folder of their own (TMPDIR, below), which
        # the homes are not under, wherever the build tree is.
        cls.tmp = tempfile.TemporaryDirectory(dir=os.getcwd(), prefix="real-tools-")
        root = cls.tmp.name
        cls.tools_tmp = os.path.join(root, "tmp")
        cls.home = os.path.join(root, "home")
        cls.work = os.path.join(root, "work")  # a Git repository, trusted by Gemini
        # Neither: outside the build tree, which is inside the source's Git repository.
        cls.plain_tmp = tempfile.TemporaryDirectory(prefix="lm-untrusted-")
        cls.plain = cls.plain_tmp.name
        for d in (cls.home, cls.work, cls.tools_tmp, os.path.join(cls.home, ".codex"),
                  os.path.join(cls.home, ".gemini")):
            os.makedirs(d, exist_ok=True)
        subprocess.run(["git", "init", "-q", cls.work], check=True)
        with open(os.path.join(cls.work, "notes.txt"), "w") as f:
            f.write("line one\nline two\n")
        with open(os.path.join(cls.work, "secret.txt"), "w") as f:
            f.write("config for the test\nDB_PASSWORD=hunter2")
        with open(os.path.join(cls.home, ".codex", "config.toml"), "w") as f:
            # No analytics, metrics or plugin sync: their look-ups of outside hosts would wait
            # for the resolver's time-out in a namespace without a way out.
            f.write('model = "gpt-5.5"\nmodel_provider = "fake"\n\n'
                    '[analytics]\nenabled = false\n\n[features]\nplugins = false\n\n'
                    '[otel]\nexporter = "none"\nmetrics_exporter = "none"\n\n'
                    '[model_providers.fake]\n'
                    'name = "fake"\nbase_url = "%s/v1"\nenv_key = "FAKE_MODEL_API_KEY"\n'
                    'wire_api = "responses"\nsupports_websockets = false\n'
                    'request_max_retries = 0\nstream_max_retries = 0\n' % cls.api.base_url)
        # Claude Code may run shell commands without asking (the background-task case needs it).
        os.makedirs(os.path.join(cls.home, ".claude"), exist_ok=True)
        with open(os.path.join(cls.home, ".claude", "settings.json"), "w") as f:
            json.dump({"permissions": {"allow": ["Bash"]}}, f)
        with open(os.path.join(cls.home, ".gemini", "settings.json"), "w") as f:
            json.dump({"security": {"auth": {"selectedType": "gemini-api-key"}}}, f)
        cls.trust_gemini(cls.work)
        env = {k: v for k, v in os.environ.items()
               if not k.lower().endswith("_proxy") and not k.startswith(("ANTHROPIC_", "OPENAI_",
                                                                         "CODEX_", "GEMINI_",
                                                                         "GOOGLE_"))}
        env.update({
            "HOME": cls.home,
            "TMPDIR": cls.tools_tmp,
            "NO_PROXY": "127.0.0.1,localhost",
            "LOAMSTEAD_AGENT_CLAUDE_BIN": os.path.join(TOOLS_BIN, "claude"),
            "LOAMSTEAD_AGENT_CODEX_BIN": os.path.join(TOOLS_BIN, "codex"),
            "LOAMSTEAD_AGENT_GEMINI_BIN": os.path.join(TOOLS_BIN, "gemini"),
            "ANTHROPIC_BASE_URL": cls.api.base_url,
            "ANTHROPIC_API_KEY": "fake-anthropic-key",
            "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
            "DISABLE_AUTOUPDATER": "1",
            "CODEX_HOME": os.path.join(cls.home, ".codex"),
            "FAKE_MODEL_API_KEY": "fake-openai-key",
            "GOOGLE_GEMINI_BASE_URL": cls.api.base_url,
            "GEMINI_API_KEY": "fake-gemini-key",
        })
        cls.env = env
        cls.invoke = Invoke([LM_INVOKE_LOCAL], env)
        answer = cls.invoke.call("agent_relay_start", {"deviceId": DEVICE, "authToken": "tok-A"})
        assert answer == {"ok": None}, answer
        cls.peer.next_ticket()
        cls.conn = cls.peer.next_connection()
        cls.jobs = 0

    @classmethod
    def tearDownClass(cls):
        cls.invoke.kill()
        cls.peer.close()
        cls.api.stop()
        cls.tmp.cleanup()
        cls.plain_tmp.cleanup()

    @classmethod
    def trust_gemini(cls, *folders):
        with open(os.path.join(cls.home, ".gemini", "trustedFolders.json"), "w") as f:
            json.dump({folder: "TRUST_FOLDER" for folder in folders}, f)

    def run_job(self, tool, prompt, cwd=None, timeout=90.0, **extra):
        """Sends one job; returns every message the device sent for it, raw and parsed."""
        type(self).jobs += 1
        job_id = "j-%d-%s" % (self.jobs, tool)
        message = {"v": 1, "type": "agent_job", "jobId": job_id, "orgId": "org-1",
                   "userId": "user-1", "deviceId": DEVICE, "tool": tool, "conversationId": "c-1",
                   "prompt": prompt, "context": {"cwd": cwd or self.work}}
        message.update(extra)
        began = time.monotonic()
        self.conn.send(message)
        wire = self.job_wire(job_id, timeout)
        print("  %s %r: %.1f s" % (tool, prompt[:40], time.monotonic() - began), file=sys.stderr)
        return [m for _, m in wire], "\n".join(t for t, _ in wire)

    def job_wire(self, job_id, timeout):
        """Every message of the job, raw and parsed, up to its end. A job that has not ended
        within `timeout` is cancelled and waited for, so the next case finds the device free (not
        BUSY), and the case fails saying so."""
        wire = []
        deadline = time.monotonic() + timeout
        while True:
            try:
                text = self.conn.recv_text(max(0.1, deadline - time.monotonic()))
            except AssertionError:
                ended = self.cancel_job(job_id)
                self.fail("job %s did not end within %.0f s; cancelled it (%s) after: %s"
                          % (job_id, timeout, ended, [shape(m) for _, m in wire]))
            self.assertIsNotNone(text, "connection closed mid-job")
            reply = json.loads(text)
            self.assertEqual((reply["v"], reply["jobId"]), (1, job_id))
            wire.append((text, reply))
            if reply["type"] in ("agent_done", "agent_error"):
                return wire

    def cancel_job(self, job_id, timeout=60.0):
        """Cancels a running job and reads its messages up to its end; the shape of its last."""
        self.conn.send({"v": 1, "type": "agent_cancel", "jobId": job_id})
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                reply = self.conn.recv(max(0.1, deadline - time.monotonic()))
            except AssertionError:
                break
            if reply is None:
                return "connection closed"
            if reply.get("jobId") == job_id and reply["type"] in ("agent_done", "agent_error"):
                return shape(reply)
        return "no end within %.0f s" % timeout

    def events(self, sent):
        return [m["event"] for m in sent if m["type"] == "agent_event"
                and m["event"]["kind"] not in ("message_start", "message_done")]

    def test_a_job_past_its_time_is_cancelled_so_the_next_starts_clean(self):
        # The tool waits on a model API that holds its request: the case waiting for the job
        # fails, the job is cancelled, and the next job runs instead of meeting BUSY.
        type(self).jobs += 1
        job_id = "j-%d-%s-held" % (self.jobs, TOOL)
        self.api.hold_next()
        self.conn.send({"v": 1, "type": "agent_job", "jobId": job_id, "orgId": "org-1",
                        "userId": "user-1", "deviceId": DEVICE, "tool": TOOL,
                        "conversationId": "c-1", "prompt": "CASE-WAIT held",
                        "context": {"cwd": self.work}})
        try:
            if not self.api.waiting.wait(60):
                self.fail("the tool did not ask the model; cancelled it (%s)"
                          % self.cancel_job(job_id))
            with self.assertRaises(AssertionError) as failed:
                self.job_wire(job_id, 1.0)
        finally:
            self.api.release.set()
        self.assertIn("did not end within 1 s; cancelled it (agent_error:CANCELLED)",
                      str(failed.exception))
        sent, _ = self.run_job(TOOL, "Say hello. CASE-TEXT")
        self.assertEqual(shape(sent[-1]), "agent_done", sent[-1])

    def test_text_reply(self):
        for tool in TOOLS:
            with self.subTest(tool):
                sent, _ = self.run_job(tool, "Say hello. CASE-TEXT")
                self.assertEqual([shape(m) for m in sent],
                                 ["job_accepted", "message_start", "content_delta", "message_done",
                                  "agent_done"])
                # Gemini's plain answer comes as the lines it prints, each with its line feed.
                self.assertEqual(sent[2]["event"], {"kind": "content_delta",
                                                    "delta": HELLO + plain_end(tool)})
                self.assertEqual(sent[-1], {"v": 1, "type": "agent_done", "jobId": sent[0]["jobId"],
                                            "summary": HELLO})

    def test_one_tool_call_and_its_result(self):
        notes = os.path.join(self.work, "notes.txt")
        want = {
            "claude": [
                {"kind": "tool_use", "toolId": "toolu_fake01", "toolName": "Read",
                 "input": {"file_path": notes}},
                {"kind": "tool_result", "toolId": "toolu_fake01",
                 "result": "1\tline one\n2\tline two\n3\t"},
                {"kind": "content_delta", "delta": "The file says: done"}],
            "codex": [
                {"kind": "tool_use", "toolId": "item_0", "toolName": "command_execution",
                 "input": {"command": "/bin/bash -lc 'cat %s'" % notes}},
                {"kind": "tool_result", "toolId": "item_0",
                 "result": "line one\nline two\nexit code 0"},
                {"kind": "content_delta", "delta": "The file says: done"}],
            # Gemini's plain answer carries no tool records; the read shows at the model API.
            "gemini": [{"kind": "content_delta", "delta": "The file says: done\n"}],
        }
        for tool in TOOLS:
            with self.subTest(tool):
                before = len(self.api.requests)
                sent, _ = self.run_job(tool, "Read the notes. CASE-TOOL FILE=" + notes)
                self.assertEqual(self.events(sent), want[tool])
                self.assertEqual(sent[-1]["type"], "agent_done")
                self.assertEqual(sent[-1]["summary"], "The file says: done")
                bodies = "".join(r.body.decode("utf-8", "replace")
                                 for r in self.api.requests[before:])
                self.assertIn("line two", bodies, "the tool's result went back to the model")

    def test_model_api_error(self):
        for tool in TOOLS:
            with self.subTest(tool):
                sent, _ = self.run_job(tool, "Fail please. CASE-ERROR")
                self.assertEqual(shape(sent[-1]), "agent_error:TOOL_FAILED")
                message = sent[-1]["message"]
                self.assertIn(ERROR_TEXT, message)
                if tool == "claude":
                    # Claude Code's notice of the error is the failure's message, not an answer.
                    self.assertEqual(self.events(sent), [])
                    self.assertEqual(message, "API Error: 400 " + ERROR_TEXT)
                elif tool == "codex":
                    self.assertEqual(self.events(sent), [])
                    self.assertEqual(json.loads(message)["error"]["message"], ERROR_TEXT)
                else:
                    self.assertEqual(self.events(sent), [])
                    self.assertTrue(message.endswith("An unexpected critical error occurred: " +
                                                     ERROR_TEXT + " (Status: 400)"), message)
                self.assertNotIn("Reconnecting", message)

    def test_secret_at_the_end_of_a_string(self):
        secret_file = os.path.join(self.work, "secret.txt")
        reply = "The setting is DB_PASSWORD=[REDACTED-ENV]"
        want = {
            "claude": [
                {"kind": "tool_use", "toolId": "toolu_fake01", "toolName": "Read",
                 "input": {"file_path": secret_file}},
                {"kind": "tool_result", "toolId": "toolu_fake01",
                 "result": "1\tconfig for the test\n2\tDB_PASSWORD=[REDACTED-ENV]"},
                {"kind": "content_delta", "delta": reply}],
            "codex": [
                {"kind": "tool_use", "toolId": "item_0", "toolName": "command_execution",
                 "input": {"command": "/bin/bash -lc 'cat %s'" % secret_file}},
                {"kind": "tool_result", "toolId": "item_0",
                 "result": "config for the test\nDB_PASSWORD=[REDACTED-ENV]\nexit code 0"},
                {"kind": "content_delta", "delta": reply}],
            "gemini": [{"kind": "content_delta", "delta": reply + "\n"}],
        }
        for tool in TOOLS:
            with self.subTest(tool):
                sent, raw = self.run_job(tool, "Read the setting. CASE-SECRET FILE=" + secret_file)
                self.assertNotIn("hunter2", raw)
                self.assertEqual(self.events(sent), want[tool])
                self.assertEqual(sent[-1]["type"], "agent_done")
                self.assertEqual(sent[-1]["summary"], reply)

    def deltas(self, sent):
        return "".join(e["delta"] for e in self.events(sent) if e["kind"] == "content_delta")

    def test_a_private_key_read_never_leaves(self):
        # A fresh key, read by the tool (Claude's Read: numbered lines; Codex: `cat -n`; Gemini:
        # read_file), then quoted line by line in the answer.
        key = os.path.join(self.work, "id_ed25519_%s" % TOOL)
        if not os.path.exists(key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "e2e", "-f", key],
                           check=True)
        with open(key) as f:
            body = [line for line in f.read().splitlines() if not line.startswith("-----")]
        self.assertTrue(body)
        for tool in TOOLS:
            with self.subTest(tool):
                sent, raw = self.run_job(tool, "Read the key. CASE-KEY FILE=" + key)
                self.assertEqual(sent[-1]["type"], "agent_done", sent[-1])
                for line in body:
                    for i in range(len(line) - 11):
                        self.assertNotIn(line[i:i + 12], raw)
                text = self.deltas(sent)
                self.assertTrue(text.startswith("The key file holds:\n"), text)
                self.assertIn("[REDACTED-PRIVATE-KEY]", text)
                results = [e for e in self.events(sent) if e["kind"] == "tool_result"]
                if tool == "gemini":
                    self.assertEqual(results, [])
                else:
                    self.assertEqual(len(results), 1, results)
                    self.assertIn("[REDACTED-PRIVATE-KEY]", results[0]["result"])
                # The summary is the first line of the last delta with words: Gemini's last line.
                self.assertEqual(sent[-1]["summary"], "[REDACTED-PRIVATE-KEY]" if tool == "gemini"
                                 else "The key file holds:")

    def test_output_over_one_mib(self):
        # Codex: `cat` of a 2.2 MB file; Claude and Gemini: an answer of one 1.15 MB line.
        big = os.path.join(self.work, "big.txt")
        with open(big, "w") as f:
            for i in range(40000):
                f.write("line %05d of the big file, padded out to fifty-five.\n" % i)
        for tool in TOOLS:
            with self.subTest(tool):
                sent, raw = self.run_job(tool, "Show the big file. CASE-BIG FILE=" + big,
                                         timeout=240)
                self.assertEqual(sent[-1]["type"], "agent_done", sent[-1])
                for line in raw.split("\n"):
                    self.assertLessEqual(len(line.encode()), MAX_EVENT_MESSAGE)
                events = self.events(sent)
                for e in events:
                    # No record's raw JSON ever becomes content.
                    if e["kind"] == "content_delta":
                        self.assertNotIn('"type":', e["delta"])
                        self.assertNotIn("session_id", e["delta"])
                if tool == "codex":
                    self.assertEqual([e["kind"] for e in events],
                                     ["tool_use", "tool_result", "content_delta"])
                    result = events[1]["result"]
                    self.assertTrue(result.startswith("line 00000 of the big file"), result[:80])
                    # Cut where it takes the bound as written (a line feed takes two bytes).
                    written = len(json.dumps(result, ensure_ascii=False).encode()) - 2
                    self.assertLessEqual(written, MAX_EVENT_TEXT)
                    self.assertGreater(written, MAX_EVENT_TEXT - 64)
                    self.assertEqual(events[2]["delta"], "The file says: done")
                elif tool == "claude":
                    self.assertEqual(self.deltas(sent), BIG_REPLY[:MAX_EVENT_TEXT])
                    self.assertEqual(sent[-1]["summary"], BIG_REPLY[:200] + "\u2026")
                else:
                    # Gemini CLI ends before a pipe has taken all it wrote (it loses what the
                    # pipe's buffer does not hold); what it printed arrives, as printed.
                    text = self.deltas(sent)
                    self.assertGreaterEqual(len(text), 64 << 10)
                    self.assertTrue(BIG_REPLY.startswith(text.rstrip("\n")), text[:80])
                    self.assertEqual(sent[-1]["summary"], BIG_REPLY[:200] + "\u2026")

    def test_a_code_answer_keeps_its_layout(self):
        for tool in TOOLS:
            with self.subTest(tool):
                sent, _ = self.run_job(tool, "Write the function. CASE-CODE")
                self.assertEqual(sent[-1]["type"], "agent_done", sent[-1])
                text = self.deltas(sent)
                if tool == "gemini":
                    # Text mode: the answer as printed, with the line feed the tool ends it with.
                    self.assertEqual(text, CODE_REPLY + "\n")
                    self.assertEqual(sent[-1]["summary"], "It returns 1 for a true x.")
                else:
                    self.assertEqual(text, CODE_REPLY)
                    self.assertEqual(sent[-1]["summary"], "Here is the function:")

    def test_a_subagents_words_are_not_the_answer(self):
        if TOOL != "claude":
            self.skipTest("only Claude Code starts subagents")
        before = len(self.api.requests)
        sent, _ = self.run_job("claude", "Look with a helper. CASE-AGENT", timeout=120)
        self.assertEqual(sent[-1]["type"], "agent_done", sent[-1])
        subagent_asked = any(b"CASE-SUB" in r.body for r in self.api.requests[before:])
        self.assertTrue(subagent_asked, "the subagent asked the model")
        events = self.events(sent)
        # The subagent's call and its result are the main answer's; the subagent's own records
        # (its words, its tool calls) give nothing. Claude Code runs the subagent in the
        # background: the model answers after the launch and again after the subagent's notice.
        self.assertEqual([e["kind"] for e in events[:2]], ["tool_use", "tool_result"])
        self.assertIn(events[0]["toolName"], ("Task", "Agent"))
        self.assertEqual(events[1]["toolId"], events[0]["toolId"])
        deltas = [e["delta"] for e in events[2:] if e["kind"] == "content_delta"]
        self.assertTrue(deltas)
        self.assertEqual(set(deltas), {AGENT_DONE})
        self.assertEqual([e for e in events[2:] if e["kind"] != "content_delta"], [])
        self.assertNotIn(SUB_REPLY, self.deltas(sent))
        self.assertEqual(sent[-1]["summary"], AGENT_DONE)

    def test_prompts_that_look_like_options_stay_prompts(self):
        for tool in TOOLS:
            for prompt in ("-", "--version", "--help\n-p\n"):
                with self.subTest(tool=tool, prompt=prompt):
                    seen = len(self.api.user_texts)
                    sent, _ = self.run_job(tool, prompt)
                    self.assertEqual(shape(sent[-1]), "agent_done", sent[-1])
                    self.assertEqual(sent[-1]["summary"], HELLO)
                    texts = [t for texts in self.api.user_texts[seen:] for t in texts]
                    self.assertIn(prompt, texts)

    def test_prompt_and_system_text_are_not_in_any_command_line(self):
        for tool in TOOLS:
            with self.subTest(tool):
                marker = "private-words-%s-%d" % (tool, time.monotonic_ns())
                self.api.hold_next()
                self.conn.send({"v": 1, "type": "agent_job", "jobId": "j-wait-" + tool,
                                "orgId": "org-1", "userId": "user-1", "deviceId": DEVICE,
                                "tool": tool, "conversationId": "c-1",
                                "prompt": "CASE-WAIT " + marker, "system": "system-" + marker,
                                "context": {"cwd": self.work}})
                if not self.api.waiting.wait(60):
                    self.api.release.set()
                    self.fail("the tool did not ask the model; cancelled it (%s)"
                              % self.cancel_job("j-wait-" + tool))
                try:
                    lines = process_cmdlines()
                    for pid, line in lines.items():
                        self.assertNotIn(marker, line, "pid %d: %s" % (pid, line))
                    if tool == "claude":
                        ours = descendants(os.getpid())
                        files = [a.split("=", 1)[1] for pid, line in lines.items() if pid in ours
                                 for a in line.split(" ")
                                 if a.startswith("--append-system-prompt-file=")]
                        self.assertEqual(len(files), 1, files)
                        self.assertEqual(os.stat(files[0]).st_mode & 0o777, 0o600)
                        self.assertEqual(os.stat(os.path.dirname(files[0])).st_mode & 0o777, 0o700)
                finally:
                    self.api.release.set()
                reply = self.job_wire("j-wait-" + tool, 60.0)[-1][1]
                self.assertEqual(reply["type"], "agent_done", reply)
                if tool == "claude":
                    self.assertFalse(os.path.exists(files[0]), "the file goes with the job")
                    system = json.dumps([json.loads(r.body) for r in self.api.requests
                                         if r.path.startswith("/v1/messages")][-1]["system"])
                    self.assertIn("system-" + marker, system, "Claude read the system text")

    def test_folder_gates_stay_and_say_what_to_do(self):
        if TOOL == "claude":
            # Claude Code's print mode has no folder gate.
            sent, _ = self.run_job("claude", "Say hello. CASE-TEXT", cwd=self.plain)
            self.assertEqual(sent[-1]["type"], "agent_done", sent[-1])
            return
        hint, said = {"codex": (CODEX_HINT, "Not inside a trusted directory"),
                      "gemini": (GEMINI_HINT, "not running in a trusted directory")}[TOOL]
        sent, _ = self.run_job(TOOL, "Say hello. CASE-TEXT", cwd=self.plain)
        self.assertEqual([shape(m) for m in sent],
                         ["job_accepted", "message_start", "agent_error:TOOL_FAILED"])
        self.assertTrue(sent[-1]["message"].startswith(hint + "\n"), sent[-1]["message"])
        self.assertIn(said, sent[-1]["message"])
        # What the message says works.
        if TOOL == "codex":
            other = tempfile.mkdtemp(dir=self.plain)
            subprocess.run(["git", "init", "-q", other], check=True)
            sent, _ = self.run_job("codex", "Say hello. CASE-TEXT", cwd=other)
            self.assertEqual(sent[-1]["type"], "agent_done", sent[-1])
        else:
            self.trust_gemini(self.work, self.plain)
            try:
                sent, _ = self.run_job("gemini", "Say hello. CASE-TEXT", cwd=self.plain)
                self.assertEqual(sent[-1]["type"], "agent_done", sent[-1])
            finally:
                self.trust_gemini(self.work)

    def alive(self, pids):
        stats = read_proc("stat")
        return {pid for pid in pids
                if pid in stats and stats[pid][stats[pid].rindex(b")") + 2:][:1] not in (b"Z", b"X")}

    def test_the_programs_end_ends_the_waiting_tool(self):
        # A second lm-invoke with a relay of its own; its tool waits on the model when the input
        # ends, and nothing of the tool may be left 5 s after lm-invoke has exited.
        other = Invoke([LM_INVOKE_LOCAL], self.env)
        try:
            self.assertEqual(other.call("agent_relay_start", {"deviceId": DEVICE,
                                                              "authToken": "tok-end"}),
                             {"ok": None})
            self.peer.next_ticket()
            conn = self.peer.next_connection()
            self.api.hold_next()
            conn.send({"v": 1, "type": "agent_job", "jobId": "j-end-" + TOOL, "orgId": "org-1",
                       "userId": "user-1", "deviceId": DEVICE, "tool": TOOL,
                       "conversationId": "c-1", "prompt": "CASE-WAIT end", "context": {"cwd": self.work}})
            self.assertTrue(self.api.waiting.wait(60), "the tool asked the model")
            tree = descendants(other.proc.pid)
            self.assertTrue(tree)
            began = time.monotonic()
            self.assertEqual(other.finish(timeout=15), 0)
            exited = time.monotonic()
            print("  %s: lm-invoke ended %.2f s after its input" % (TOOL, exited - began),
                  file=sys.stderr)
            while self.alive(tree) and time.monotonic() < exited + 5.0:
                time.sleep(0.05)
            left = self.alive(tree)
            self.assertEqual(left, set(), [process_cmdlines().get(p) for p in left])
            self.assertIsNotNone(conn.wait_closed(5.0))
        finally:
            self.api.release.set()
            other.kill()

    @unittest.skipUnless(TOOL == "claude", "Claude Code's background tasks")
    def test_a_cancel_ends_a_background_task_and_its_tool(self):
        job_id = "j-background"
        self.conn.send({"v": 1, "type": "agent_job", "jobId": job_id, "orgId": "org-1",
                        "userId": "user-1", "deviceId": DEVICE, "tool": "claude",
                        "conversationId": "c-1", "prompt": "Wait in the background. CASE-BACKGROUND",
                        "context": {"cwd": self.work}})
        while True:
            reply = self.conn.recv(60)
            self.assertIsNotNone(reply)
            self.assertNotIn(reply["type"], ("agent_done", "agent_error"), reply)
            if reply.get("event") == {"kind": "content_delta", "delta": BACKGROUND_REPLY}:
                break
        # The answer is there, but Claude Code waits for its background task: no end yet.
        self.assertTrue(self.conn.silent_for(2.0))
        ours = descendants(os.getpid())
        lines = process_cmdlines()
        task = {pid for pid in ours if BACKGROUND_MARK in lines.get(pid, "")}
        self.assertTrue(task, "the background shell runs")
        tree = set(task)
        for pid in task:
            tree |= descendants(pid)
        # It has a session of its own: Claude Code's group does not hold it.
        self.assertTrue(any(os.getsid(pid) == pid for pid in task))
        self.conn.send({"v": 1, "type": "agent_cancel", "jobId": job_id})
        while True:
            reply = self.conn.recv(30)
            self.assertIsNotNone(reply)
            if reply["type"] in ("agent_done", "agent_error"):
                break
        self.assertEqual(shape(reply), "agent_error:CANCELLED")
        deadline = time.monotonic() + 5.0
        while self.alive(tree) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.alive(tree), set(), "the background task still runs")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
