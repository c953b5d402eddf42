#!/usr/bin/env python3
"""Test platform of the lab: answers every HTTP request with 200 and
{"code":0,"msg":"ok"}, and appends what it received to a record file, one
JSON object per line: {"method", "path", "headers", "body"}. Serves the
status report and the log report of the daemon under test. A body sent with
"Content-Encoding: gzip" is recorded unpacked, with "gunzipped" telling
whether it unpacked."""
import argparse
import gzip
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    server_version = "qel-lab-platform/1"

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        record = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
        }
        if (self.headers.get("Content-Encoding") or "").lower() == "gzip":
            try:
                body = gzip.decompress(body)
                record["gunzipped"] = True
            except (OSError, EOFError):
                record["gunzipped"] = False
        record["body"] = body.decode("utf-8", "replace")
        with self.server.lock:
            with open(self.server.record, "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")
        out = b'{"code":0,"msg":"ok"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    do_GET = do_POST = do_PUT = answer

    def log_message(self, fmt, *args):
        sys.stderr.write(f"platform: {self.client_address[0]} {fmt % args}\n")
        sys.stderr.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--record", required=True)
    args = parser.parse_args()
    server = ThreadingHTTPServer((args.listen, args.port), Handler)
    server.daemon_threads = True
    server.record = args.record
    server.lock = threading.Lock()
    print(f"platform: serving on {args.listen}:{args.port}, recording to {args.record}", file=sys.stderr, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
