#!/usr/bin/env python3
"""A stand-in for the app service that announces and serves new versions.

Serves, on 127.0.0.1:
  GET /product/versions/<product>/view-latest/?<--platform-query>
      -> --check-status with {"name": "<--name>"} (or --check-body as it stands)
  GET /product/versions/<product>/download-latest/?<--platform-query>
      -> --download-status with --download-body, or a 302 to --download-redirect,
         or, with --redirect-loop, a redirect that never ends
  GET /files/...  -> 200 with --download-body (the target of --download-redirect)
Any other query than --platform-query (by default the Linux x86-64 one,
where the tests run) gets 400. With --stall check or
--stall download that endpoint never answers. Each request line's target is
appended to --requests when given. Prints "listening on 127.0.0.1:<port>" once
it accepts connections.

Only the Python standard library is used.
"""

import argparse
import errno
import json
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import urlsplit


def built_version():
    """The program's version as the build writes it: CMakeLists.txt's VERSION
    with its pre-release suffix, e.g. "0.0.1-alpha.3"."""
    text = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    version = re.search(r"project\(tovalo VERSION (\S+)", text).group(1)
    suffix = re.search(r'set\(TOVALO_VERSION_SUFFIX "([^"]*)"\)', text)
    return f"{version}-{suffix.group(1)}" if suffix and suffix.group(1) else version


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=8089)
    p.add_argument("--name", default=built_version(),
                   help="the latest version announced (default: the program's own)")
    p.add_argument("--check-status", type=int, default=200)
    p.add_argument("--check-body", help="raw body of the version check instead of the JSON")
    p.add_argument("--download-status", type=int, default=200)
    p.add_argument("--download-body", help="the executable served (default: a short text)")
    p.add_argument("--download-redirect", help="Location of a 302 from the download endpoint")
    p.add_argument("--redirect-loop", action="store_true", help="the download redirects for ever")
    p.add_argument("--stall", choices=["check", "download"], help="that endpoint never answers")
    p.add_argument("--platform-query", default="architecture=amd64&operating_system=linux",
                   help="the only platform query answered")
    p.add_argument("--requests", help="file to which each request target is appended")
    return p.parse_args()


ARGS = parse_args()
LOG_LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # quiet: the request file is the record
        pass

    def record(self):
        if ARGS.requests:
            with LOG_LOCK, open(ARGS.requests, "a", encoding="utf-8", errors="surrogateescape") as f:
                f.write(f"{self.command} {self.path}\n")

    def answer(self, status, body=b"", headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.record()
        # A request through a proxy carries the whole URL.
        target = urlsplit(self.path)
        path, query = target.path, target.query
        parts = path.split("/")
        download_body = (ARGS.download_body if ARGS.download_body is not None
                         else f"executable of version {ARGS.name}\n").encode()

        if path.startswith("/files/"):
            return self.answer(200, download_body, {"Content-Type": "application/octet-stream"})
        if path.startswith("/loop/"):
            n = int(parts[2]) if len(parts) > 2 and parts[2].isdigit() else 0
            return self.answer(302, b"", {"Location": f"/loop/{n + 1}"})

        endpoint = parts[4] if len(parts) == 6 and parts[1:3] == ["product", "versions"] else None
        if endpoint not in ("view-latest", "download-latest"):
            return self.answer(404, b"not found\n")
        if query != ARGS.platform_query:
            return self.answer(400, b"unknown platform\n")

        if endpoint == "view-latest":
            if ARGS.stall == "check":
                time.sleep(3600)
            body = ARGS.check_body if ARGS.check_body is not None else json.dumps({"name": ARGS.name})
            return self.answer(ARGS.check_status, body.encode(), {"Content-Type": "application/json"})

        if ARGS.stall == "download":
            time.sleep(3600)
        if ARGS.redirect_loop:
            return self.answer(302, b"", {"Location": "/loop/1"})
        if ARGS.download_redirect:
            return self.answer(302, b"", {"Location": ARGS.download_redirect})
        if ARGS.download_status != 200:
            return self.answer(ARGS.download_status, b"no such download\n")
        return self.answer(200, download_body, {"Content-Type": "application/octet-stream"})


def main():
    # A fixed port may still be held by a stand-in that is just ending.
    deadline = time.monotonic() + 30
    while True:
        try:
            server = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
            break
        except OSError as e:
            if e.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    server.daemon_threads = True
    print(f"listening on 127.0.0.1:{ARGS.port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
