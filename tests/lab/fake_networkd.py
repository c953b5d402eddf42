#!/usr/bin/env python3
"""Stand-in daemon for the lab self-test: started like qel-networkd
("serve ..."), answers HTTP on /run/qel-networkd.sock with the path it was
asked and the program arguments, and exits 0 on SIGTERM or SIGINT."""
import json
import os
import signal
import socket
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer

SOCK = "/run/qel-networkd.sock"


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        data = {"path": self.path, "method": self.command, "body": body, "args": sys.argv[1:]}
        out = json.dumps({"code": 0, "message": "", "data": data}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    do_POST = do_GET

    def log_message(self, fmt, *args):
        print("fake: request " + fmt % args, file=sys.stderr, flush=True)


class UnixServer(HTTPServer):
    address_family = socket.AF_UNIX

    def server_bind(self):
        if os.path.exists(SOCK):
            os.unlink(SOCK)
        self.socket.bind(SOCK)
        self.server_address = SOCK

    def get_request(self):
        conn, _ = self.socket.accept()
        return conn, ("lab", 0)


def stop(signum, _frame):
    print(f"fake: stopping on signal {signum}", file=sys.stderr, flush=True)
    os.unlink(SOCK)
    sys.exit(0)


def main():
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    server = UnixServer(SOCK, Handler)
    print(f"fake: serving {' '.join(sys.argv[1:])} on {SOCK}", file=sys.stderr, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
