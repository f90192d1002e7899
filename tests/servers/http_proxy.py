#!/usr/bin/env python3
"""A small HTTP proxy for tests that reaches every host at 127.0.0.1.

Forward requests ("GET http://host:port/path HTTP/1.1") are sent on to
127.0.0.1:port in origin form, one request per connection; CONNECT host:port
opens a tunnel to 127.0.0.1:port. Whatever the host name, nothing leaves the
machine. Each request line is appended to --log before it is served.

Usage: http_proxy.py --port P --log FILE
Prints "listening" once it accepts connections. Only standard library.
"""

import argparse
import socket
import socketserver
import threading
from urllib.parse import urlsplit

LOG_LOCK = threading.Lock()


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        self.connection.settimeout(30)
        line = self.rfile.readline(65537).decode("latin-1").rstrip("\r\n")
        head = []
        while True:
            h = self.rfile.readline(65537)
            if h in (b"\r\n", b"\n", b""):
                break
            head.append(h)
        with LOG_LOCK, open(ARGS.log, "a", encoding="latin-1") as f:
            f.write(line + "\n")
        method, target, _ = line.split(" ", 2)
        if method == "CONNECT":
            port = int(target.rsplit(":", 1)[1])
            upstream = socket.create_connection(("127.0.0.1", port), timeout=30)
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.wfile.flush()
        else:
            parts = urlsplit(target)
            upstream = socket.create_connection(("127.0.0.1", parts.port or 80), timeout=30)
            path = (parts.path or "/") + ("?" + parts.query if parts.query else "")
            length = 0
            kept = []
            for h in head:
                name = h.split(b":", 1)[0].strip().lower()
                if name == b"content-length":
                    length = int(h.split(b":", 1)[1])
                if name in (b"proxy-connection", b"connection"):
                    continue
                kept.append(h)
            body = self.rfile.read(length) if length else b""
            upstream.sendall(f"{method} {path} HTTP/1.1\r\n".encode("latin-1") + b"".join(kept) +
                             b"Connection: close\r\n\r\n" + body)
        if method == "CONNECT":
            # The client speaks first in the tunnel; what the buffered reader
            # took of it goes on before the sockets are piped.
            pending = self.rfile.peek()
            if pending:
                upstream.sendall(self.rfile.read(len(pending)))
        back = threading.Thread(target=pipe, args=(upstream, self.connection), daemon=True)
        back.start()
        if method == "CONNECT":
            pipe(self.connection, upstream)
        back.join()
        upstream.close()


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    ARGS = parser.parse_args()
    with Server(("127.0.0.1", ARGS.port), Handler) as server:
        print("listening", flush=True)
        server.serve_forever()
