#!/usr/bin/env python3
"""An OAuth2 token endpoint and a source that wants its tokens, for tests.

Every request is appended to the log file as one JSON line before it is
answered, as recording_http.py writes them: {"line", "headers", "body"}.

Token endpoint, POST /token (client credentials grant):
  The client authenticates with a Basic header whose id and secret are
  form-encoded before base64 (each decoded with the form rules), or with
  client_id and client_secret form fields when there is no Authorization
  header. Anything else, the raw id:secret included when the secret holds
  characters the form rules change, gets 401 {"error": "invalid_client"}.
  Query options shape the answer:
    expires=N      "expires_in": N (a number; the default is 3600)
    expires=sN     "expires_in": "N" (a text)
    expires=none   no "expires_in"
    type=X         "token_type": X (default "Bearer"); type=none leaves it out
    delay=S        wait S seconds before answering
    fail=N         the first N requests of this exact target get 503
  POST /token/invalid answers 401 invalid_client with a description;
  POST /token/redirect answers 302 to /token.
  Tokens are "tok-<n>-<random>", n counting from 1.

Source:
  GET /data            200 [{"id": 1}] for "Bearer <a token this server issued>",
                       else 401 with WWW-Authenticate: Bearer error="invalid_token"
  GET /data/once401    the same, but the first token issued is refused
  GET /data/always401  401 whatever is sent
  GET /data/forbidden  403 {"error": "insufficient_scope"} whatever is sent
  GET /plain           200 [{"id": 1}] whatever is sent
  GET /elsewhere/P/PATH  302 to http://127.0.0.1:P/PATH: the same host on
                         another port, so another origin

Usage: oauth_http.py --port P --log FILE --client-id ID --client-secret SECRET
Prints "listening" once it accepts connections. Only standard library.
"""

import argparse
import base64
import binascii
import http.server
import json
import secrets
import socketserver
import threading
import time
import urllib.parse

lock = threading.Lock()
issued = []
failures = {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        entry = {
            "line": self.requestline,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
        }
        with lock:
            with open(self.server.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def json_answer(self, status, value, headers=()):
        self.answer(status, json.dumps(value).encode(),
                    [("Content-Type", "application/json")] + list(headers))

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def client_ok(self, form):
        auth = self.headers.get("Authorization")
        if auth is None:
            ids = form.get("client_id", [""])
            keys = form.get("client_secret", [""])
            return ids[0] == self.server.client_id and keys[0] == self.server.client_secret
        if not auth.startswith("Basic "):
            return False
        try:
            decoded = base64.b64decode(auth[6:], validate=True).decode("utf-8")
        except (binascii.Error, UnicodeDecodeError):
            return False
        if ":" not in decoded:
            return False
        raw_id, raw_secret = decoded.split(":", 1)
        return (urllib.parse.unquote_plus(raw_id) == self.server.client_id and
                urllib.parse.unquote_plus(raw_secret) == self.server.client_secret)

    def do_POST(self):
        body = self.read_body()
        self.record(body)
        url = urllib.parse.urlsplit(self.path)
        options = urllib.parse.parse_qs(url.query)
        if url.path == "/token/redirect":
            return self.answer(302, b"", [("Location", "/token")])
        if url.path == "/token/invalid":
            return self.json_answer(401, {"error": "invalid_client",
                                          "error_description": "Client authentication failed"})
        if url.path != "/token":
            return self.answer(404, b"no such path")
        form = urllib.parse.parse_qs(body.decode("latin-1"))
        if form.get("grant_type") != ["client_credentials"]:
            return self.json_answer(400, {"error": "unsupported_grant_type"})
        if not self.client_ok(form):
            return self.json_answer(401, {"error": "invalid_client",
                                          "error_description": "Client authentication failed"})
        if "fail" in options:
            with lock:
                seen = failures.get(self.path, 0)
                failures[self.path] = seen + 1
            if seen < int(options["fail"][0]):
                return self.json_answer(503, {"error": "temporarily_unavailable"})
        if "delay" in options:
            time.sleep(float(options["delay"][0]))
        with lock:
            token = "tok-%d-%s" % (len(issued) + 1, secrets.token_hex(8))
            issued.append(token)
        answer = {"access_token": token}
        kind = options.get("type", ["Bearer"])[0]
        if kind != "none":
            answer["token_type"] = kind
        expires = options.get("expires", ["3600"])[0]
        if expires.startswith("s"):
            answer["expires_in"] = expires[1:]
        elif expires != "none":
            answer["expires_in"] = int(expires)
        self.json_answer(200, answer)

    def do_GET(self):
        self.record(self.read_body())
        url = urllib.parse.urlsplit(self.path)
        records = json.dumps([{"id": 1}]).encode()
        if url.path == "/plain":
            return self.answer(200, records, [("Content-Type", "application/json")])
        if url.path.startswith("/elsewhere/"):
            port, rest = url.path[len("/elsewhere/"):].split("/", 1)
            target = "http://127.0.0.1:%s/%s" % (port, rest)
            return self.answer(302, b"", [("Location", target)])
        refuse = [("WWW-Authenticate", 'Bearer error="invalid_token"')]
        if url.path == "/data/forbidden":
            return self.json_answer(403, {"error": "insufficient_scope"})
        if url.path == "/data/always401":
            return self.answer(401, b"token refused", refuse)
        if url.path not in ("/data", "/data/once401"):
            return self.answer(404, b"no such path")
        auth = self.headers.get("Authorization", "")
        with lock:
            valid = list(issued)
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        if url.path == "/data/once401" and valid:
            valid = valid[1:]
        if token not in valid:
            return self.answer(401, b"token refused", refuse)
        self.answer(200, records, [("Content-Type", "application/json")])


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--client-id", required=True)
    parser.add_argument("--client-secret", required=True)
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.log_path = args.log
    server.client_id = args.client_id
    server.client_secret = args.client_secret
    print("listening", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
