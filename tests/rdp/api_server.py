"""A scripted REST server on loopback for the remote-desktop API tests.

It records every request (method, path, query, headers, exact body bytes) and answers each with
the next scripted reply: status, headers, a body sent length-delimited, chunked or close-delimited,
optional stalls and a close in the middle of the body. Without a script it answers
200 {"success":true,"data":{}}.

In-process: ApiTestServer(port).start(); script(...); requests; stop().
As a process (for the C++ tests): api_server.py --port 0 prints "PORT <n>" and is driven by
POST /__script (a JSON list of replies), GET /__requests and POST /__reset.
"""
import base64
import json
import os
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

DEFAULT_REPLY = {"status": 200, "body": '{"success":true,"data":{}}'}
REASONS = {200: "OK", 204: "No Content", 403: "Forbidden", 404: "Not Found", 500: "Internal Server Error",
           502: "Bad Gateway"}


def reply_body(scripted):
    if "body_b64" in scripted:
        return base64.b64decode(scripted["body_b64"])
    body = scripted.get("body", "")
    if isinstance(body, (dict, list)):
        body = json.dumps(body, separators=(",", ":"))
    return body.encode("utf-8") if isinstance(body, str) else bytes(body)


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server.owner
        sock = self.request
        sock.settimeout(30)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = sock.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, _, rest = data.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, target, _version = lines[0].split(" ", 2)
            headers = []
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers.append([name.strip(), value.lstrip(" \t")])  # the raw value, trailing blanks kept
            length = 0
            for name, value in headers:
                if name.lower() == "content-length":
                    length = int(value)
            body = rest
            while len(body) < length:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                body += chunk
        except (OSError, ValueError):
            return
        parsed = urllib.parse.urlsplit(target)
        if parsed.path.startswith("/__"):
            self._control(sock, method, parsed.path, body)
            return
        server.record({
            "method": method, "path": parsed.path, "query": parsed.query, "target": target,
            "headers": headers, "body": body.decode("utf-8", "replace"),
            "body_b64": base64.b64encode(body).decode("ascii"),
        })
        self._answer(sock, server.next_reply())

    def _control(self, sock, method, path, body):
        server = self.server.owner
        if path == "/__script" and method == "POST":
            server.script(*json.loads(body))
            out = b"{}"
        elif path == "/__requests":
            out = json.dumps(server.requests).encode()
        elif path == "/__reset":
            server.reset()
            out = b"{}"
        else:
            out = b"{}"
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                     b"Content-Length: " + str(len(out)).encode() + b"\r\n\r\n" + out)

    def _answer(self, sock, scripted):
        try:
            if scripted.get("close_without_reply"):
                return
            time.sleep(scripted.get("stall_before_head_s", 0))
            status = scripted.get("status", 200)
            reason = scripted.get("reason", REASONS.get(status, "Whatever"))
            body = reply_body(scripted)
            head = [f"HTTP/1.1 {status} {reason}", "Connection: close"]
            head += [f"{n}: {v}" for n, v in scripted.get("headers", [])]
            mode = scripted.get("mode", "length")
            if mode == "length":
                head.append(f"Content-Length: {scripted.get('content_length', len(body))}")
            elif mode == "chunked":
                head.append("Transfer-Encoding: chunked")
            sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
            time.sleep(scripted.get("stall_after_head_s", 0))
            cut = scripted.get("close_after_body_bytes")
            if mode == "chunked":
                size = scripted.get("chunk_size", 65536)
                sent = 0
                for i in range(0, len(body), size):
                    piece = body[i:i + size]
                    if cut is not None and sent + len(piece) > cut:
                        return
                    sock.sendall(f"{len(piece):x}\r\n".encode() + piece + b"\r\n")
                    sent += len(piece)
                sock.sendall(b"0\r\n\r\n")
            else:
                sock.sendall(body if cut is None else body[:cut])
        except OSError:
            pass


class _TcpServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    daemon_threads = True


class ApiTestServer:
    def __init__(self, port=0):
        self._lock = threading.Lock()
        self._script = []
        self.requests = []
        self._server = _TcpServer(("127.0.0.1", port), _Handler)
        self._server.owner = self
        self.port = self._server.server_address[1]
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    def script(self, *replies):
        with self._lock:
            self._script.extend(replies)

    def reset(self):
        with self._lock:
            self._script.clear()
            self.requests.clear()

    def record(self, request):
        with self._lock:
            self.requests.append(request)

    def next_reply(self):
        with self._lock:
            return self._script.pop(0) if self._script else dict(DEFAULT_REPLY)


def main():
    port = 0
    if "--port" in sys.argv:
        port = int(sys.argv[sys.argv.index("--port") + 1])
    server = ApiTestServer(port).start()
    print(f"PORT {server.port}", flush=True)
    parent = os.getppid()
    # Ends with the test that started it.
    while os.getppid() == parent:
        time.sleep(0.2)
    server.stop()


if __name__ == "__main__":
    main()
