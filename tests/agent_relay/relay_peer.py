"""A relay peer on loopback for the end-to-end tests: the API's ticket endpoint (POST) and the
relay WebSocket on one port, both recorded, the WebSocket driven by the test."""
import json
import queue
import select
import socket
import threading
import time

from websockets.frames import Opcode
from websockets.http11 import Request
from websockets.server import ServerConnection

TOKEN_PATH = "/v1/assistant/agent-relay/token"


def shape(message):
    """What one message the device sent is: "job_accepted", its event's kind, "agent_done" or
    "agent_error:CODE"."""
    if message["type"] == "agent_event":
        return message["event"]["kind"]
    if message["type"] == "agent_error":
        return "agent_error:" + message["code"]
    return message["type"]


class TicketRequest:
    def __init__(self, path, headers, body, issued):
        self.at = time.monotonic()
        self.path = path
        self.headers = headers
        self.body = body
        self.issued = issued  # the relay token handed out, or None


class RelayConnection:
    """One relay WebSocket as the relay's side sees it."""

    def __init__(self, sock, ws, path, token):
        self.sock = sock
        self.ws = ws
        self.path = path
        self.token = token
        self.opened_at = time.monotonic()
        self.closed_at = None
        self.inbox = queue.Queue()
        self.send_lock = threading.Lock()
        self.reading = threading.Event()  # cleared: the relay stops reading its socket
        self.reading.set()

    def stop_reading(self):
        """The relay reads nothing more from the socket (until resume_reading)."""
        self.reading.clear()

    def resume_reading(self):
        self.reading.set()

    def send(self, message):
        text = message if isinstance(message, str) else json.dumps(message)
        with self.send_lock:
            self.ws.send_text(text.encode())
            for chunk in self.ws.data_to_send():
                if chunk:
                    self.sock.sendall(chunk)

    def recv(self, timeout=5.0):
        """The next text message, parsed; None once the device has closed the connection."""
        text = self.recv_text(timeout)
        return None if text is None else json.loads(text)

    def recv_text(self, timeout=5.0):
        """The next text message as it came over the wire; None once the device has closed."""
        try:
            return self.inbox.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no message from the device within %.1f s" % timeout)

    def silent_for(self, seconds):
        """True when nothing arrives (and the connection stays open) for that long."""
        try:
            self.inbox.get(timeout=seconds)
            return False
        except queue.Empty:
            return True

    def drop(self):
        """Ends the TCP connection without a close frame, as a crashed relay would."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def wait_closed(self, timeout):
        """The moment the device closed its side, or None when it has not within `timeout`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.closed_at is not None:
                return self.closed_at
            time.sleep(0.005)
        return self.closed_at


class RelayPeer:
    def __init__(self, port=8787):
        self.listener = socket.create_server(("127.0.0.1", port))
        self.tickets = queue.Queue()
        self.connections = queue.Queue()
        # (status, body) for the n-th ticket request (from 1); the default hands out a ticket.
        self.ticket_reply = self.good_ticket
        self.issued = []
        self.used = set()
        self.lock = threading.Lock()
        self.running = True
        # Set: every ticket request is answered with a head that trickles for ever (trickles).
        self.trickle_tickets = False
        self.trickles = queue.Queue()
        threading.Thread(target=self._accept, daemon=True).start()

    @staticmethod
    def good_ticket(n, device_id):
        return 200, {"data": {"token": "rt-%d" % n, "ws_path": "agent-relay/%s" % device_id,
                              "do_relay_id": "do-%d" % n}}

    def close(self):
        self.running = False
        self.listener.close()

    def next_ticket(self, timeout=5.0):
        try:
            return self.tickets.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no ticket request within %.1f s" % timeout)

    def no_ticket_for(self, seconds):
        try:
            self.tickets.get(timeout=seconds)
            return False
        except queue.Empty:
            return True

    def next_connection(self, timeout=5.0):
        try:
            return self.connections.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no relay connection within %.1f s" % timeout)

    def _accept(self):
        while self.running:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                sock.close()
                return
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        if head.startswith(b"POST " + TOKEN_PATH.encode() + b" "):
            self._ticket(sock, head, rest)
        elif head.startswith(b"GET "):
            self._websocket(sock, data)
        else:
            # Not ours (another test's client on the shared port): answered, never recorded.
            sock.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            sock.close()

    def _ticket(self, sock, head, body):
        lines = head.decode("latin-1").split("\r\n")
        path = lines[0].split(" ")[1]
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        while len(body) < length:
            body += sock.recv(65536)
        parsed = json.loads(body) if body else None
        if self.trickle_tickets:
            self._trickle(sock, TicketRequest(path, headers, parsed, None))
            return
        with self.lock:
            n = len(self.issued) + 1
            status, reply = self.ticket_reply(n, (parsed or {}).get("deviceId"))
            issued = None
            if status == 200 and isinstance(reply, dict):
                issued = (reply.get("data") or reply).get("token")
            self.issued.append(issued)
        self.tickets.put(TicketRequest(path, headers, parsed, issued))
        payload = (reply if isinstance(reply, str) else json.dumps(reply)).encode()
        sock.sendall(b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                     b"Connection: close\r\n\r\n" % (status, len(payload)) + payload)
        sock.close()

    def _trickle(self, sock, request):
        """Answers a ticket request with a head that never ends, one byte a second, until the
        device closes the connection; records when it did (request.closed_at)."""
        request.closed_at = None
        self.trickles.put(request)
        try:
            sock.sendall(b"HTTP/1.1 200 OK\r\nX-Slow: ")
            while self.running:
                # The device closing its side shows at once as the end of its stream.
                readable, _, _ = select.select([sock], [], [], 1.0)
                if readable and not sock.recv(4096):
                    break
                if not readable:
                    sock.sendall(b"a")
        except OSError:
            pass
        request.closed_at = time.monotonic()
        sock.close()

    def _websocket(self, sock, data):
        ws = ServerConnection()
        ws.receive_data(data)
        events = ws.events_received()
        if not events or not isinstance(events[0], Request):
            sock.close()
            return
        request = events[0]
        token = request.headers.get("X-Agent-Relay-Token")
        with self.lock:
            # Only the newest ticket's token opens a connection, and only once.
            valid = token is not None and token in self.issued and token not in self.used
            if valid:
                self.used.add(token)
        response = ws.accept(request) if valid else ws.reject(401, "bad relay token\n")
        ws.send_response(response)
        for chunk in ws.data_to_send():
            if chunk:
                sock.sendall(chunk)
        if not valid:
            sock.close()
            return
        conn = RelayConnection(sock, ws, request.path, token)
        self.connections.put(conn)
        try:
            while True:
                conn.reading.wait()
                chunk = sock.recv(65536)
                if not chunk:
                    break
                ws.receive_data(chunk)
                for frame in ws.events_received():
                    if frame.opcode == Opcode.TEXT:
                        conn.inbox.put(frame.data.decode())
        except OSError:
            pass
        conn.closed_at = time.monotonic()
        conn.inbox.put(None)
        sock.close()
