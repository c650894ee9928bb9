"""A static file server on loopback for the shell tests: serves a folder, prints its port on the
first line of stdout, then one line per request path. A few paths behave like hostile hosts:
/report answers 204 (pages report through its query), /attachment answers a file to save
(Content-Disposition: attachment), /hang never answers, /to-file redirects to the file:
address in its query."""
import functools
import http.server
import sys
import time
import urllib.parse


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
        if self.path.startswith("/attachment"):
            body = b"#!/bin/sh\necho LM-HOSTILE-DOWNLOAD attachment\n"
            self.send_response(200)
            self.send_header("Content-Type", "application/x-sh")
            self.send_header("Content-Disposition", 'attachment; filename="lm-hostile-attachment.sh"')
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if self.path.startswith("/hang"):
            time.sleep(120)
            return
        if self.path.startswith("/to-file"):
            target = urllib.parse.unquote(self.path.partition("?")[2])
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()


def main():
    root = sys.argv[1]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=root))
    server.daemon_threads = True
    sys.stdout.write(str(server.server_address[1]) + "\n")
    sys.stdout.flush()
    server.serve_forever()


main()
