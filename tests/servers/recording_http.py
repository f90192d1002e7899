#!/usr/bin/env python3
"""A small HTTP/1.1 server for tests that records exactly what it receives.

Every request is appended to the log file as one JSON line before it is
answered: {"line": request line, "headers": [[name, value], ...] as received,
"body": the body as text (latin-1, byte for byte), "at": when the whole
request had been read, in seconds of the system's monotonic clock}, and over
TLS "tls_resumed": whether the connection resumed an earlier TLS session.

Answers come from a script (a JSON file read at start):
  {"/path": {"status": 200, "headers": [["Name", "value"]], "body": "text",
             "gzip": true,         # body gzip-coded, "Content-Encoding: gzip"
             "stall_after": 10,    # announce the body, send 10 bytes, then go quiet
             "body_hex": "ff00",   # the body as hex, for bytes that are not UTF-8
             "drip": true,         # send one byte every 100 ms, never finishing
             "drip_interval": 1.0, # seconds between two bytes of "drip"
             "delay": 0.5,         # seconds to wait before answering
             "numbered": true,     # "{n}" in the body: 1 for the path's first request, 2...
             "endless": true,      # stream bytes as fast as possible, never finishing
             "close": true,        # read the request, then close without an answer
             "cut_headers": true,  # send the status line and one field, then close
             "sequence": [{...}, {...}]}}  # the n-th request gets the n-th answer
                                   # (the last one again once they are used up)
"{port}" in header values and bodies is replaced by the server's port. A key
"/path?query" answers that exact target before the key "/path" does. Built in: "/chain/N" redirects (302) to "/chain/N-1" until
"/chain/0", which answers "end of chain". Unknown paths get 404 "no script".

Usage: recording_http.py --port P --log FILE --script FILE [--tls CERT KEY]
                         [--client-ca FILE] [--tls-max-version 1.2]
Prints "listening" once it accepts connections. Only standard library.
"""

import argparse
import gzip
import json
import socket
import socketserver
import ssl
import threading
import time

log_lock = threading.Lock()


def read_request(rfile):
    line = rfile.readline(65537)
    if not line:
        return None
    headers = []
    while True:
        h = rfile.readline(65537)
        if h in (b"\r\n", b"\n", b""):
            break
        name, _, value = h.decode("latin-1").rstrip("\r\n").partition(":")
        headers.append([name, value.lstrip(" \t")])
    length = 0
    chunked = False
    for name, value in headers:
        if name.lower() == "content-length":
            length = int(value)
        if name.lower() == "transfer-encoding" and "chunked" in value.lower():
            chunked = True
    body = b""
    if chunked:
        while True:
            size = int(rfile.readline().split(b";")[0], 16)
            if size == 0:
                rfile.readline()
                break
            body += rfile.read(size)
            rfile.readline()
    elif length:
        body = rfile.read(length)
    return line.decode("latin-1").rstrip("\r\n"), headers, body


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        while True:
            try:
                request = read_request(self.rfile)
                arrived = time.monotonic()
            except (ConnectionError, ValueError, OSError):
                return
            if request is None:
                return
            line, headers, body = request
            with log_lock, open(self.server.log_path, "a", encoding="utf-8") as log:
                record = {"line": line, "headers": headers, "body": body.decode("latin-1"),
                          "at": arrived}
                if isinstance(self.request, ssl.SSLSocket):
                    record["tls_resumed"] = self.request.session_reused
                log.write(json.dumps(record) + "\n")
            method, target = line.split(" ")[0], line.split(" ")[1]
            try:
                if not self.answer(method, target):
                    return
            except (ConnectionError, OSError):
                return

    def send(self, status, headers, body, method):
        out = [f"HTTP/1.1 {status} Status{status}"]
        out += [f"{k}: {v}" for k, v in headers]
        self.wfile.write(("\r\n".join(out) + "\r\n\r\n").encode("latin-1"))
        if method != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()

    def answer(self, method, target):
        port = self.server.server_address[1]
        path = target.split("?")[0]
        if path.startswith("/chain/"):
            n = int(path[len("/chain/"):])
            if n > 0:
                self.send(302, [("Location", f"/chain/{n - 1}"), ("Content-Length", "0")], b"", method)
            else:
                self.send(200, [("Content-Length", "12")], b"end of chain", method)
            return True
        key = target if target in self.server.script else path
        spec = self.server.script.get(key)
        if spec is None:
            self.send(404, [("Content-Length", "9")], b"no script", method)
            return True
        if "sequence" in spec:
            with log_lock:
                served = self.server.served
                served[key] = served.get(key, 0) + 1
                spec = spec["sequence"][min(served[key], len(spec["sequence"])) - 1]
        if spec.get("close"):
            return False
        if spec.get("cut_headers"):
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")
            self.wfile.flush()
            return False
        if spec.get("delay"):
            time.sleep(spec["delay"])
        status = spec.get("status", 200)
        headers = [(k, v.replace("{port}", str(port))) for k, v in spec.get("headers", [])]
        body = spec.get("body", "").replace("{port}", str(port))
        if spec.get("numbered"):
            with log_lock:
                counts = self.server.counts
                counts[path] = counts.get(path, 0) + 1
                body = body.replace("{n}", str(counts[path]))
        body = body.encode("utf-8")
        if "body_hex" in spec:
            body = bytes.fromhex(spec["body_hex"])
        if spec.get("gzip"):
            body = gzip.compress(body)
            headers.append(("Content-Encoding", "gzip"))
        if spec.get("stall_after") is not None:
            n = spec["stall_after"]
            headers.append(("Content-Length", str(n + 1000)))
            self.send(status, headers, b"x" * n, method)
            # Quiet until the client gives up and closes the connection.
            self.rfile.read(1)
            return False
        if spec.get("drip") or spec.get("endless"):
            # No length: the body would end only when the connection closes.
            headers.append(("Connection", "close"))
            self.send(status, headers, b"", method)
            chunk = b"x" if spec.get("drip") else b"x" * 65536
            while True:
                self.wfile.write(chunk)
                self.wfile.flush()
                if spec.get("drip"):
                    time.sleep(spec.get("drip_interval", 0.1))
        headers.append(("Content-Length", str(len(body))))
        self.send(status, headers, body, method)
        return True


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, in the connection's own thread. One
        # that fails is answered as TLS servers do, by its alert, and the
        # connection is then drained until the client closes it: closed at
        # once, with the client's request unread, the socket would send a
        # reset that can overtake the alert, and the client would see only
        # a broken connection.
        if isinstance(request, ssl.SSLSocket):
            try:
                request.do_handshake()
            except (ssl.SSLError, OSError):
                try:
                    request.settimeout(5)
                    socket.socket.shutdown(request, socket.SHUT_WR)
                    while socket.socket.recv(request, 4096):
                        pass
                except OSError:
                    pass
                return
        super().finish_request(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    # With --tls: require a client certificate from an authority of FILE.
    parser.add_argument("--client-ca")
    # With --tls: speak TLS 1.2 at most.
    parser.add_argument("--tls-max-version", choices=["1.2"])
    args = parser.parse_args()

    server = Server(("127.0.0.1", args.port), Handler)
    server.log_path = args.log
    server.counts = {}
    server.served = {}
    with open(args.script, encoding="utf-8") as f:
        server.script = json.load(f)
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        if args.client_ca:
            context.load_verify_locations(args.client_ca)
            context.verify_mode = ssl.CERT_REQUIRED
        if args.tls_max_version:
            context.maximum_version = ssl.TLSVersion.TLSv1_2
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    print("listening", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
