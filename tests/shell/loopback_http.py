"""A static file server on loopback for the shell tests: serves a folder, prints its port on the
first line of stdout, then one line per request path."""
import http.server
import sys
import functools


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        sys.stdout.write("GET " + self.path + "\n")
        sys.stdout.flush()
        if self.path.startswith("/report"):
            self.send_response(204)
            self.end_headers()
            return
        super().do_GET()


def main():
    root = sys.argv[1]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=root))
    sys.stdout.write(str(server.server_address[1]) + "\n")
    sys.stdout.flush()
    server.serve_forever()


main()
