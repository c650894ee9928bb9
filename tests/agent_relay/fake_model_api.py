"""A model API of our own on loopback for the real AI command-line tools: the streaming endpoints
the Claude Code, Codex and Gemini programs call (Messages, Responses, streamGenerateContent), each
answering from a scripted case named in the prompt:

  CASE-TEXT    a short text reply
  CASE-TOOL    one tool call (a file read or a shell command), then a text reply naming its result
  CASE-ERROR   a request error the tool cannot retry
  CASE-SECRET  a file read whose result ends in a secret, then a reply ending in the secret
  CASE-WAIT    holds the answer until released (the test looks at the tool while it runs)
  CASE-BACKGROUND  (Messages API) a shell command run in the background ("sleep" with the
               marker BACKGROUND_MARK), then a text reply; the tool then waits for the command
  CASE-KEY     a read of the key file the prompt names (Codex: `cat -n` of it), then a reply that
               quotes the key line by line ("> ")
  CASE-BIG     Codex: `cat` of the big file the prompt names, then a short reply; the others: a
               reply of one line longer than 1 MiB (BIG_REPLY)
  CASE-CODE    a reply of code with indentation and blank lines (CODE_REPLY)
  CASE-AGENT   Claude: a call of the subagent tool (Task or Agent) whose prompt is CASE-SUB, then
               AGENT_DONE; CASE-SUB answers SUB_REPLY (the subagent's own words)

Every request is recorded. Run alone (python3 fake_model_api.py) it serves until killed and prints
its port."""
import hashlib
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TEXT_REPLY = "Hello from the fake model."
SECRET = "DB_PASSWORD=hunter2"
SECRET_REPLY = "The setting is " + SECRET
ERROR_TEXT = "fake model: this request cannot be served"
TOOL_DONE = "The file says: "
BACKGROUND_MARK = "lm-background-task"
BACKGROUND_REPLY = "The task runs in the background."
SUB_REPLY = "Subagent words: the folder holds notes."
AGENT_DONE = "The subagent is done."
# 1,152,000 bytes on one line, no piece of it repeated (Gemini CLI stops an answer that loops).
BIG_REPLY = "".join(hashlib.sha256(b"%d" % i).hexdigest() for i in range(18000))
CODE_REPLY = ("Here is the function:\n\n```python\ndef f(x):\n    if x:\n        return 1\n\n"
              "    return 0\n```\n\nIt returns 1 for a true x.")


def _case(body_text):
    # The tools put their own long system prompts and tool descriptions in the request; the case
    # marker comes from the user's prompt, so the last marker in the body is the one that counts.
    best, where = "CASE-TEXT", -1
    for name in ("CASE-TEXT", "CASE-TOOL", "CASE-ERROR", "CASE-SECRET", "CASE-WAIT",
                 "CASE-BACKGROUND", "CASE-KEY", "CASE-BIG", "CASE-CODE", "CASE-AGENT", "CASE-SUB"):
        at = body_text.rfind(name)
        if at > where:
            best, where = name, at
    return best


def _target_file(body_text, default):
    """The path the prompt names after "FILE=" (up to white space or a quote)."""
    at = body_text.rfind("FILE=")
    if at < 0:
        return default
    end = at + 5
    while end < len(body_text) and body_text[end] not in " \t\n\"\\'\x00":
        end += 1
    return body_text[at + 5:end]


def _quoted_file(path):
    """The file the prompt named, each line quoted with "> "."""
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError:
        lines = ["(unreadable)"]
    return "The key file holds:\n" + "\n".join("> " + line for line in lines)


def _reply(case, tool_output, body_text):
    """The text reply of a case, once any tool call it makes has its result."""
    if case == "CASE-KEY":
        return _quoted_file(_target_file(body_text, "/dev/null"))
    if case == "CASE-CODE":
        return CODE_REPLY
    if case == "CASE-SUB":
        return SUB_REPLY
    if case == "CASE-AGENT" and tool_output is not None:
        return AGENT_DONE
    if tool_output is not None:
        return SECRET_REPLY if case == "CASE-SECRET" else TOOL_DONE + "done"
    if case == "CASE-BIG":
        return BIG_REPLY
    return TEXT_REPLY


class Request:
    def __init__(self, method, path, headers, body):
        self.at = time.monotonic()
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body


class FakeModelApi:
    def __init__(self, host="127.0.0.1"):
        self.requests = []
        self.user_texts = []  # per model request: the text parts of its user turns, in order
        self.lock = threading.Lock()
        self.release = threading.Event()
        self.waiting = threading.Event()
        api = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _body(self):
                length = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(length) if length else b""

            def _record(self, body):
                with api.lock:
                    api.requests.append(Request(self.command, self.path, dict(self.headers), body))

            def do_GET(self):
                self._record(b"")
                api.serve_get(self)

            def do_HEAD(self):
                self._record(b"")
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_POST(self):
                body = self._body()
                self._record(body)
                api.serve_post(self, body)

        self.server = ThreadingHTTPServer((host, 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()

    @property
    def base_url(self):
        return "http://127.0.0.1:%d" % self.port

    def paths(self):
        with self.lock:
            return [(r.method, r.path) for r in self.requests]

    def _saw(self, texts):
        with self.lock:
            self.user_texts.append(list(texts))

    # --- transport -------------------------------------------------------------------------------

    @staticmethod
    def _json(h, status, value):
        data = json.dumps(value).encode()
        h.send_response(status)
        h.send_header("Content-Type", "application/json")
        h.send_header("Content-Length", str(len(data)))
        h.end_headers()
        h.wfile.write(data)

    @staticmethod
    def _sse(h, events):
        """Sends (event name or None, JSON value) pairs as one complete event stream."""
        chunks = []
        for name, value in events:
            text = ""
            if name:
                text += "event: %s\n" % name
            text += "data: %s\n\n" % json.dumps(value, separators=(",", ":"))
            chunks.append(text.encode())
        data = b"".join(chunks)
        h.send_response(200)
        h.send_header("Content-Type", "text/event-stream")
        h.send_header("Cache-Control", "no-cache")
        h.send_header("Content-Length", str(len(data)))
        h.end_headers()
        h.wfile.write(data)

    def hold_next(self):
        """The next CASE-WAIT request is held until release is set."""
        self.release.clear()
        self.waiting.clear()

    def _hold(self):
        self.waiting.set()
        self.release.wait(60)

    def serve_get(self, h):
        path = h.path.split("?")[0]
        if path.endswith("/models"):
            self._json(h, 200, {"object": "list", "data": [], "models": []})
        else:
            self._json(h, 404, {"error": {"message": "not found", "code": 404}})

    def serve_post(self, h, body):
        path = h.path.split("?")[0]
        text = body.decode("utf-8", "replace")
        try:
            request = json.loads(text) if text else {}
        except ValueError:
            request = {}
        if path.endswith("/v1/messages/count_tokens"):
            self._json(h, 200, {"input_tokens": 10})
        elif path.endswith("/v1/messages"):
            self.serve_anthropic(h, request, text)
        elif path.endswith("/responses"):
            self.serve_responses(h, request, text)
        elif ":countTokens" in path:
            self._json(h, 200, {"totalTokens": 10})
        elif ":streamGenerateContent" in path or ":generateContent" in path:
            self.serve_gemini(h, request, text, stream=":streamGenerateContent" in path)
        else:
            self._json(h, 404, {"error": {"message": "not found", "code": 404}})

    # --- Messages API ----------------------------------------------------------------------------

    def serve_anthropic(self, h, request, text):
        messages = request.get("messages") or []
        tool_output = None
        for message in messages:
            content = message.get("content")
            if isinstance(content, list):
                for block in content:
                    if isinstance(block, dict) and block.get("type") == "tool_result":
                        tool_output = block.get("content")
        case = _case(self._anthropic_user_text(messages))
        model = request.get("model", "claude-test")
        if request.get("stream"):
            self._saw(self._anthropic_user_text(messages).split("\x00"))
        if not request.get("stream"):
            # Side requests (titles, checks) get a plain short answer.
            self._json(h, 200, {
                "id": "msg_side", "type": "message", "role": "assistant", "model": model,
                "content": [{"type": "text", "text": "ok"}], "stop_reason": "end_turn",
                "stop_sequence": None, "usage": {"input_tokens": 1, "output_tokens": 1}})
            return
        if case == "CASE-ERROR":
            self._json(h, 400, {"type": "error", "error": {
                "type": "invalid_request_error", "message": ERROR_TEXT}})
            return
        if case == "CASE-WAIT":
            self._hold()
        if case == "CASE-BACKGROUND":
            if tool_output is None:
                command = "sleep 300; echo %s" % BACKGROUND_MARK
                self._sse(h, self._anthropic_stream(model, tool=("toolu_fake02", "Bash", {
                    "command": command, "description": "Wait in the background",
                    "run_in_background": True})))
            else:
                self._sse(h, self._anthropic_stream(model, text=BACKGROUND_REPLY))
            return
        if case in ("CASE-TOOL", "CASE-SECRET", "CASE-KEY") and tool_output is None:
            path = _target_file(self._anthropic_user_text(messages), "/dev/null")
            self._sse(h, self._anthropic_stream(model, tool=("toolu_fake01", "Read",
                                                              {"file_path": path})))
            return
        if case == "CASE-AGENT" and tool_output is None:
            names = {t.get("name") for t in request.get("tools") or [] if isinstance(t, dict)}
            name = "Agent" if "Agent" in names else "Task"
            self._sse(h, self._anthropic_stream(model, tool=("toolu_fake02", name, {
                "description": "Look around", "prompt": "Look around the folder. CASE-SUB",
                "subagent_type": "general-purpose"})))
            return
        reply = _reply(case, tool_output, self._anthropic_user_text(messages))
        self._sse(h, self._anthropic_stream(model, text=reply))

    @staticmethod
    def _anthropic_user_text(messages):
        parts = []
        for message in messages:
            if message.get("role") != "user":
                continue
            content = message.get("content")
            if isinstance(content, str):
                parts.append(content)
            elif isinstance(content, list):
                for block in content:
                    if isinstance(block, dict) and block.get("type") == "text":
                        parts.append(block.get("text", ""))
        return "\x00".join(parts)

    @staticmethod
    def _anthropic_stream(model, text=None, tool=None):
        usage = {"input_tokens": 12, "output_tokens": 1, "cache_creation_input_tokens": 0,
                 "cache_read_input_tokens": 0}
        events = [("message_start", {"type": "message_start", "message": {
            "id": "msg_fake01", "type": "message", "role": "assistant", "model": model,
            "content": [], "stop_reason": None, "stop_sequence": None, "usage": usage}})]
        if text is not None:
            events.append(("content_block_start", {"type": "content_block_start", "index": 0,
                                                   "content_block": {"type": "text", "text": ""}}))
            events.append(("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                   "delta": {"type": "text_delta", "text": text}}))
            stop = "end_turn"
        else:
            tool_id, name, tool_input = tool
            events.append(("content_block_start", {"type": "content_block_start", "index": 0,
                                                   "content_block": {"type": "tool_use",
                                                                     "id": tool_id, "name": name,
                                                                     "input": {}}}))
            events.append(("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                   "delta": {"type": "input_json_delta",
                                                             "partial_json": json.dumps(
                                                                 tool_input)}}))
            stop = "tool_use"
        events.append(("content_block_stop", {"type": "content_block_stop", "index": 0}))
        events.append(("message_delta", {"type": "message_delta",
                                         "delta": {"stop_reason": stop, "stop_sequence": None},
                                         "usage": {"output_tokens": 7}}))
        events.append(("message_stop", {"type": "message_stop"}))
        return events

    # --- Responses API ---------------------------------------------------------------------------

    def serve_responses(self, h, request, text):
        items = request.get("input") or []
        user_text = []
        tool_output = None
        for item in items if isinstance(items, list) else []:
            if not isinstance(item, dict):
                continue
            kind = item.get("type")
            if kind in ("function_call_output", "custom_tool_call_output"):
                tool_output = item.get("output")
            elif item.get("role") == "user":
                for part in item.get("content") or []:
                    if isinstance(part, dict) and part.get("type") == "input_text":
                        user_text.append(part.get("text", ""))
        case = _case("\n".join(user_text))
        self._saw(user_text)
        if case == "CASE-ERROR":
            self._json(h, 400, {"error": {"message": ERROR_TEXT, "type": "invalid_request_error",
                                          "param": None, "code": "invalid_request"}})
            return
        if case == "CASE-WAIT":
            self._hold()
        if case in ("CASE-TOOL", "CASE-SECRET", "CASE-KEY", "CASE-BIG") and tool_output is None:
            path = _target_file("\n".join(user_text), "/dev/null")
            command = ("cat -n " if case == "CASE-KEY" else "cat ") + path
            name, arguments = self._shell_call(request.get("tools") or [], command)
            self._sse(h, self._responses_stream(call=("call_fake01", name, arguments)))
            return
        reply = _reply(case, tool_output, "\n".join(user_text))
        self._sse(h, self._responses_stream(text=reply))

    @staticmethod
    def _shell_call(tools, command):
        """A call of the shell tool the request offers, with its arguments in that tool's shape."""
        by_name = {}
        for tool in tools:
            if isinstance(tool, dict) and tool.get("type") == "function":
                by_name[tool.get("name")] = tool
        for name in ("exec_command", "shell_command", "shell"):
            tool = by_name.get(name)
            if tool is None:
                continue
            props = (tool.get("parameters") or {}).get("properties") or {}
            if "cmd" in props:
                return name, json.dumps({"cmd": command})
            if (props.get("command") or {}).get("type") == "array":
                return name, json.dumps({"command": ["bash", "-lc", command]})
            return name, json.dumps({"command": command})
        return "shell", json.dumps({"command": ["bash", "-lc", command]})

    @staticmethod
    def _responses_stream(text=None, call=None):
        response = {"id": "resp_fake01", "object": "response", "status": "in_progress",
                    "output": []}
        events = [("response.created", {"type": "response.created", "sequence_number": 0,
                                        "response": response})]
        if text is not None:
            item = {"type": "message", "id": "msg_fake01", "role": "assistant",
                    "status": "in_progress", "content": []}
            events.append(("response.output_item.added", {
                "type": "response.output_item.added", "output_index": 0, "item": item}))
            events.append(("response.output_text.delta", {
                "type": "response.output_text.delta", "item_id": "msg_fake01",
                "output_index": 0, "content_index": 0, "delta": text}))
            done = dict(item, status="completed",
                        content=[{"type": "output_text", "text": text, "annotations": []}])
        else:
            call_id, name, arguments = call
            done = {"type": "function_call", "id": "fc_fake01", "call_id": call_id,
                    "name": name, "arguments": arguments, "status": "completed"}
            events.append(("response.output_item.added", {
                "type": "response.output_item.added", "output_index": 0,
                "item": dict(done, status="in_progress")}))
        events.append(("response.output_item.done", {
            "type": "response.output_item.done", "output_index": 0, "item": done}))
        events.append(("response.completed", {"type": "response.completed", "response": dict(
            response, status="completed", output=[done], usage={
                "input_tokens": 12, "input_tokens_details": {"cached_tokens": 0},
                "output_tokens": 7, "output_tokens_details": {"reasoning_tokens": 0},
                "total_tokens": 19})}))
        return events

    # --- Gemini API ------------------------------------------------------------------------------

    def serve_gemini(self, h, request, text, stream):
        contents = request.get("contents") or []
        user_text = []
        tool_output = None
        for content in contents:
            for part in content.get("parts") or []:
                if not isinstance(part, dict):
                    continue
                if "functionResponse" in part:
                    tool_output = part["functionResponse"]
                elif content.get("role") == "user" and "text" in part:
                    user_text.append(part["text"])
        case = _case("\n".join(user_text))
        if stream:
            self._saw(user_text)
        if not stream:
            # Side requests (the model router, checks) get a plain short answer in JSON.
            side = {"complexity_reasoning": "a short request", "complexity_score": 1}
            self._json(h, 200, self._gemini_chunk([{"text": json.dumps(side)}], final=True))
            return
        if case == "CASE-ERROR":
            self._json(h, 400, {"error": {"code": 400, "message": ERROR_TEXT,
                                          "status": "INVALID_ARGUMENT"}})
            return
        if case == "CASE-WAIT":
            self._hold()
        if case in ("CASE-TOOL", "CASE-SECRET", "CASE-KEY") and tool_output is None:
            path = _target_file("\n".join(user_text), "/dev/null")
            name, args = self._read_call(request, path)
            self._sse(h, [(None, self._gemini_chunk([{"functionCall": {"name": name,
                                                                        "args": args}}],
                                                    final=True))])
            return
        reply = _reply(case, tool_output, "\n".join(user_text))
        self._sse(h, [(None, self._gemini_chunk([{"text": reply}], final=True))])

    @staticmethod
    def _read_call(request, path):
        for tool in request.get("tools") or []:
            for decl in (tool or {}).get("functionDeclarations") or []:
                if decl.get("name") == "read_file":
                    schema = decl.get("parametersJsonSchema") or decl.get("parameters") or {}
                    required = schema.get("required") or list(
                        (schema.get("properties") or {}).keys())
                    return "read_file", {required[0] if required else "file_path": path}
        return "read_file", {"file_path": path}

    @staticmethod
    def _gemini_chunk(parts, final):
        candidate = {"content": {"role": "model", "parts": parts}, "index": 0}
        chunk = {"candidates": [candidate], "modelVersion": "gemini-test"}
        if final:
            candidate["finishReason"] = "STOP"
            chunk["usageMetadata"] = {"promptTokenCount": 12, "candidatesTokenCount": 7,
                                      "totalTokenCount": 19}
        return chunk


if __name__ == "__main__":
    api = FakeModelApi().start()
    print(api.port, flush=True)
    log = sys.argv[1] if len(sys.argv) > 1 else None
    try:
        while True:
            time.sleep(1)
            if log:
                with api.lock, open(log, "w") as f:
                    for r in api.requests:
                        f.write(json.dumps({"method": r.method, "path": r.path,
                                            "headers": r.headers,
                                            "body": r.body.decode("utf-8", "replace")}) + "\n")
    except KeyboardInterrupt:
        pass
