#!/usr/bin/env python3
"""A throw-away RFC 3161 time-stamping server for the signing tests.

    time_stamp_server.py <openssl> <openssl ts config> <port file> [<seconds>]

Listens on 127.0.0.1 on a port the system picks and writes that port to
<port file> once it is listening. Every POST carries a time-stamp query; the
answer is `openssl ts -reply` under <config>. Stops by itself after <seconds>
(default 300), so that a test that dies never leaves it behind.
"""
import http.server
import os
import subprocess
import sys
import tempfile
import time


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        query = self.rfile.read(length)
        with tempfile.TemporaryDirectory() as scratch:
            query_path = os.path.join(scratch, "query.tsq")
            reply_path = os.path.join(scratch, "reply.tsr")
            with open(query_path, "wb") as f:
                f.write(query)
            done = subprocess.run(
                [OPENSSL, "ts", "-reply", "-config", CONFIG, "-queryfile", query_path,
                 "-out", reply_path],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if done.returncode != 0 or not os.path.exists(reply_path):
                sys.stderr.write(done.stdout.decode(errors="replace"))
                self.send_error(500, "openssl ts -reply failed")
                return
            with open(reply_path, "rb") as f:
                reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
        sys.stderr.write("time stamp issued (%d bytes)\n" % len(reply))

    def log_message(self, format, *args):
        pass


OPENSSL, CONFIG, PORT_FILE = sys.argv[1:4]
LIFETIME = float(sys.argv[4]) if len(sys.argv) > 4 else 300.0

server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
server.timeout = 0.5
# Written whole under another name first: a reader never sees half a number.
with open(PORT_FILE + ".new", "w") as f:
    f.write("%d\n" % server.server_address[1])
os.replace(PORT_FILE + ".new", PORT_FILE)
deadline = time.monotonic() + LIFETIME
while time.monotonic() < deadline:
    server.handle_request()
server.server_close()
