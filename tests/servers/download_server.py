#!/usr/bin/env python3
"""A download area for the tests: serves a folder over HTTP on 127.0.0.1, misbehaving on
request as a rules file says, and can act as a plain HTTP proxy.

  download_server.py --root DIR [--port P] [--rules FILE] [--log FILE] [--stats FILE]
                     [--exit-with-stdin] [--nodelay]

--port 0 (the default) takes a free port. Once it listens the server prints one line,
"READY <port>". It runs until it is terminated, or with --exit-with-stdin until its
standard input closes (so that a test program that dies takes its server with it). Each
request is handled on a thread of its own, so many downloads really run at once.

--nodelay sends every write at once (TCP_NODELAY), as production web servers do; without
it a small header followed by a body can wait for the client's delayed acknowledgement, tens
of milliseconds per request on a reused connection.

Files
  A GET or HEAD of /a/b answers with DIR/a/b (200, Content-Length, the bytes), or 404
  when there is no such file. Anything but GET and HEAD gets 405.

Proxy
  A request whose target is in absolute form ("GET http://host:port/path HTTP/1.1", as
  clients send to a proxy) counts as proxied. When host:port is this server itself it is
  answered like a direct request for /path; otherwise it is forwarded to host:port and the
  answer streamed back. Rules and the log see the path (/path) either way. A host name under
  .test (the domain reserved for tests, which no name server answers) stands for 127.0.0.1,
  so that a test can name a server by a host that is not loopback.

Rules (--rules FILE, JSON, read again for every request so a test may change it)
  Either a list of rules or {"rules": [...]}. The first rule that matches a request
  decides its answer; a request that matches none is served plainly. A rule matches by
    "path":      the request path, exactly or as a shell pattern ("/100/*"); "*" alone
                 matches every path
    "attempt":   optional: a number or a list of numbers; the request's attempt number is
                 how many requests for that path have come in so far, this one included
                 (counted from the server's start, direct and proxied alike)
    "attempt_from": optional: every attempt from this number on
    "proxied":   optional: true or false to match only proxied or only direct requests
  and answers with any combination of
    "proxy_auth": "user:password": a proxied request without these credentials in its
                 Proxy-Authorization (Basic) gets 407 with "Proxy-Authenticate: Basic" and a
                 short text body; one with them is answered as the rest of the rule says
                 (forwarded when it is for another server)
    "status":    the status code (default 200); anything but 200 and the redirections
                 301, 302, 303, 307 and 308 gets a short text body
    "location":  the Location header (for a redirection)
    "status_line": this text in place of the status line, then the end of the headers at once
                 and nothing more (the connection closes)
    "answer":    this text in place of the whole answer, as it is (an empty one sends
                 nothing), then the connection closes: a header block cut short, or a
                 request left without an answer
    "reset":     true: the request gets no answer; the connection is reset (RST)
    "delay":     seconds to wait before the headers
    "wait_in_flight": wait before the headers until this many requests have been in
                 flight at once since this one came in (at most 30 s), so a test can see
                 its downloads overlap
    "length":    "exact" (default: Content-Length of the body that is meant), "none" (no
                 Content-Length; the connection closes after the body) or a number sent as
                 Content-Length whatever follows
    "flip":      an offset or a list of offsets: those bytes of the body are inverted
    "trickle":   [bytes, seconds]: the body goes out in pieces of that many bytes with a
                 pause of that many seconds before each further piece
    "trickle_ticks": [bytes, file]: the body goes out in pieces of that many bytes, the
                 first at once and each further one when the number written in that file
                 (a clock the test advances; missing counts as 0; replace it whole, by a
                 rename) has grown by one more since the request came in, so a test
                 decides when each piece goes
    "stall_after": after that many bytes of the body (0: right after the headers) nothing
                 more is sent until the client goes away, or, with "until", until the file
                 that "until" names exists; then the rest follows
    "until":     see stall_after
    "cut_after": after that many bytes of the body the connection is closed (a body cut
                 short; with the default length the client knows it is short, with
                 "length": "none" it does not)
    "extra":     that many bytes more than the body (and than Content-Length) are sent
    "endless":   true: after the body, filler bytes follow until the client goes away
                 (Content-Length is then left out unless "length" gives a number)
    "chunked":   true: the body goes out with "Transfer-Encoding: chunked" (no
                 Content-Length) as one chunk followed by the last chunk; with "endless"
                 the one chunk announces 2**40 bytes and its filler never ends
    "chunk_size": with "chunked": the body goes out in chunks of that many bytes instead
                 (the last one shorter), and with "endless" the filler follows in chunks of
                 that size without end
    "content_encoding": the Content-Encoding header of the answer (the body is sent as it
                 is stored, whatever the header says)
    "body_size": serve that many generated bytes instead of a file: byte i is
                 (i * 7 + i // 251) % 256
    "hold_after": a file: once the answer is out the handler waits until that file exists
                 (at most 30 s) before it lets the connection go, as a handler thread that
                 the machine runs late
  Filler bytes (extra, endless) are "Z".

Log (--log FILE)
  One JSON object per request, appended and flushed when the request comes in:
  {"method": "GET", "path": "/100/a", "attempt": 1, "proxied": false, "in_flight": 2,
   "accept_encoding": "identity"}
  where in_flight counts the requests being handled at that moment, this one included, and
  accept_encoding is the request's Accept-Encoding header (null without one).

Stats (--stats FILE)
  {"requests": n, "in_flight": k, "max_in_flight": m}, replaced whole (written to a
  temporary file and renamed) whenever a request starts or ends. max_in_flight is the most
  requests handled at once since the start. A request starts when it has come in, and ends
  just before the write that brings the client the last byte of an answer it can tell is
  whole (by its length or its last chunk), or else when its handler is done: the client may
  start another request as soon as it has that byte, before this handler runs again, and
  the count never holds more requests than the client had going at once.
"""
import argparse
import base64
import fnmatch
import http.client
import http.server
import json
import os
import select
import socket
import struct
import sys
import threading
import time

import server_stdin
import urllib.parse

FILLER = b"Z" * 65536
ENDLESS_CHUNK = 1 << 40  # the size an endless chunk announces
REDIRECTS = (301, 302, 303, 307, 308)
HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "te",
              "trailer", "upgrade", "proxy-authenticate", "proxy-authorization"}


class Peak:
    """The most requests in flight since one request came in."""

    def __init__(self, value):
        self.value = value


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Condition()
        self.attempts = {}
        self.requests = 0
        self.in_flight = 0
        self.max_in_flight = 0
        self.port = 0
        self.stopping = False
        self.peaks = []  # a Peak per request being handled

    def begin(self, method, path, proxied, accept_encoding=None):
        with self.lock:
            self.attempts[path] = self.attempts.get(path, 0) + 1
            attempt = self.attempts[path]
            self.requests += 1
            self.in_flight += 1
            self.max_in_flight = max(self.max_in_flight, self.in_flight)
            peak = Peak(self.in_flight)
            self.peaks.append(peak)
            for other in self.peaks:
                other.value = max(other.value, self.in_flight)
            if self.args.log:
                entry = {"method": method, "path": path, "attempt": attempt,
                         "proxied": proxied, "in_flight": self.in_flight,
                         "accept_encoding": accept_encoding}
                with open(self.args.log, "a") as log:
                    log.write(json.dumps(entry) + "\n")
            self.write_stats()
            self.lock.notify_all()
            return attempt, peak

    def end(self, peak):
        with self.lock:
            self.peaks.remove(peak)
            self.in_flight -= 1
            self.write_stats()
            self.lock.notify_all()

    def wait_in_flight(self, peak, count, timeout=30.0):
        deadline = time.monotonic() + timeout
        with self.lock:
            while peak.value < count and not self.stopping:
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                self.lock.wait(left)

    def write_stats(self):
        if not self.args.stats:
            return
        temporary = self.args.stats + ".tmp"
        with open(temporary, "w") as stats:
            json.dump({"requests": self.requests, "in_flight": self.in_flight,
                       "max_in_flight": self.max_in_flight}, stats)
        os.replace(temporary, self.args.stats)

    def rule_for(self, path, attempt, proxied):
        if not self.args.rules:
            return {}
        try:
            with open(self.args.rules) as rules_file:
                rules = json.load(rules_file)
        except (OSError, ValueError) as error:
            print("download_server: cannot read rules: %s" % error, file=sys.stderr, flush=True)
            return {}
        if isinstance(rules, dict):
            rules = rules.get("rules", [])
        for rule in rules:
            if not fnmatch.fnmatchcase(path, rule.get("path", "*")):
                continue
            wanted = rule.get("attempt")
            if isinstance(wanted, int) and attempt != wanted:
                continue
            if isinstance(wanted, list) and attempt not in wanted:
                continue
            if "attempt_from" in rule and attempt < rule["attempt_from"]:
                continue
            if "proxied" in rule and bool(rule["proxied"]) != proxied:
                continue
            return rule
        return {}


def read_tick(clock):
    try:
        with open(clock) as clock_file:
            return int(clock_file.read().strip() or 0)
    except (OSError, ValueError):
        return 0


def generated(size):
    return bytes((i * 7 + i // 251) % 256 for i in range(size))


def make_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = bool(state.args.nodelay)

        def log_message(self, *unused):
            pass

        def do_GET(self):
            self.handle_request(send_body=True)

        def do_HEAD(self):
            self.handle_request(send_body=False)

        def do_POST(self):
            self.send_error(405)

        do_PUT = do_DELETE = do_POST

        def handle_request(self, send_body):
            target = self.path
            proxied = "://" in target.split("?", 1)[0]
            parts = urllib.parse.urlsplit(target) if proxied else None
            path = (parts.path or "/") if proxied else target.split("?", 1)[0]
            attempt, peak = state.begin(self.command, path, proxied,
                                        self.headers.get("Accept-Encoding"))
            self.peak = peak
            try:
                rule = state.rule_for(path, attempt, proxied)
                if proxied and "proxy_auth" in rule and not self.authorized(rule["proxy_auth"]):
                    self.ask_for_credentials(send_body)
                elif proxied and not self.is_self(parts):
                    self.forward(parts, send_body)
                else:
                    self.answer(path, rule, send_body, peak)
                if "hold_after" in rule:
                    self.hold(rule["hold_after"])
            except (BrokenPipeError, ConnectionResetError, socket.timeout, OSError):
                self.close_connection = True
            finally:
                self.end_count()

        def end_count(self):
            """Counts this request as ended, once."""
            if self.peak is not None:
                state.end(self.peak)
                self.peak = None

        def hold(self, path, timeout=30.0):
            deadline = time.monotonic() + timeout
            while not os.path.exists(path) and time.monotonic() < deadline and not state.stopping:
                time.sleep(0.01)

        def authorized(self, credentials):
            wanted = "Basic " + base64.b64encode(credentials.encode("utf-8")).decode("ascii")
            return self.headers.get("Proxy-Authorization", "").strip() == wanted

        def ask_for_credentials(self, send_body):
            body = b"status 407\n"
            self.send_response(407)
            self.send_header("Proxy-Authenticate", 'Basic realm="korvane test proxy"')
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if send_body:
                self.end_count()
                self.wfile.write(body)

        def is_self(self, parts):
            port = parts.port or 80
            return self.host_of(parts) in ("127.0.0.1", "localhost") and port == state.port

        @staticmethod
        def host_of(parts):
            host = (parts.hostname or "").lower()
            return "127.0.0.1" if host.endswith(".test") else host

        def forward(self, parts, send_body):
            connection = http.client.HTTPConnection(self.host_of(parts), parts.port or 80,
                                                    timeout=60)
            path = parts.path or "/"
            if parts.query:
                path += "?" + parts.query
            headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP}
            try:
                connection.request(self.command, path, headers=headers)
                response = connection.getresponse()
            except OSError:
                self.send_error(502)
                return
            self.send_response(response.status, response.reason)
            length = response.getheader("Content-Length")
            for key, value in response.getheaders():
                if key.lower() not in HOP_BY_HOP:
                    self.send_header(key, value)
            if length is None:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            if send_body:
                while True:
                    piece = response.read(65536)
                    if not piece:
                        break
                    self.wfile.write(piece)
                    self.wfile.flush()
            connection.close()

        def answer(self, path, rule, send_body, peak):
            if "delay" in rule:
                time.sleep(float(rule["delay"]))
            if "wait_in_flight" in rule:
                state.wait_in_flight(peak, int(rule["wait_in_flight"]))
            if "status_line" in rule:
                self.wfile.write(rule["status_line"].encode("latin-1") + b"\r\n\r\n")
                self.close_connection = True
                return
            if "answer" in rule:
                self.wfile.write(rule["answer"].encode("latin-1"))
                self.wfile.flush()
                self.close_connection = True
                return
            if rule.get("reset"):
                # No linger: closing sends a reset in place of the end of the stream.
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
                self.connection.close()
                self.close_connection = True
                return
            status = int(rule.get("status", 200))
            if status != 200:
                body = b"" if status in REDIRECTS else ("status %d\n" % status).encode()
                self.send_response(status)
                if "location" in rule:
                    self.send_header("Location", rule["location"])
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                if not send_body or not body:
                    self.end_count()
                self.end_headers()
                if send_body and body:
                    self.end_count()
                    self.wfile.write(body)
                return
            if "body_size" in rule:
                body = generated(int(rule["body_size"]))
            else:
                body = self.read_file(path)
                if body is None:
                    self.send_error(404)
                    return
            flips = rule.get("flip", [])
            if isinstance(flips, int):
                flips = [flips]
            if flips:
                body = bytearray(body)
                for offset in flips:
                    if 0 <= offset < len(body):
                        body[offset] ^= 0xFF
                body = bytes(body)

            length = rule.get("length", "none" if rule.get("endless") else "exact")
            chunked = bool(rule.get("chunked"))
            chunk_size = int(rule.get("chunk_size", 0)) if chunked else 0
            cut = rule.get("cut_after")
            # Whether the client can tell that the answer is whole before the connection ends.
            whole = (not rule.get("endless") and (chunked or length == "exact")
                     and (cut is None or int(cut) >= len(body)))

            def send(data):
                """Writes body bytes, framed as chunks of chunk_size when it is set."""
                if chunk_size:
                    data = b"".join(b"%x\r\n%s\r\n" % (len(data[i:i + chunk_size]), data[i:i + chunk_size])
                                    for i in range(0, len(data), chunk_size))
                self.wfile.write(data)

            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if "content_encoding" in rule:
                self.send_header("Content-Encoding", rule["content_encoding"])
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
            elif length == "exact":
                self.send_header("Content-Length", str(len(body)))
            elif isinstance(length, int):
                self.send_header("Content-Length", str(length))
            else:
                self.send_header("Connection", "close")
                self.close_connection = True
            if whole and (not send_body or (not body and not chunked)):
                self.end_count()
            self.end_headers()
            self.wfile.flush()
            if not send_body:
                return

            stall = rule.get("stall_after")
            sent = 0
            if chunked and not chunk_size:
                declared = ENDLESS_CHUNK if rule.get("endless") else len(body)
                if declared:  # an empty body is the last chunk alone
                    self.wfile.write(b"%x\r\n" % declared)
            end = len(body) if cut is None else min(int(cut), len(body))
            while sent < end:
                if stall is not None and sent >= int(stall):
                    if not self.stall(rule.get("until")):
                        return
                    stall = None
                piece_end = end
                if stall is not None:
                    piece_end = min(piece_end, int(stall))
                if "trickle" in rule:
                    chunk, pause = rule["trickle"]
                    piece_end = min(piece_end, sent + int(chunk))
                    if sent > 0:
                        time.sleep(float(pause))
                if "trickle_ticks" in rule:
                    chunk, clock = rule["trickle_ticks"]
                    piece_end = min(piece_end, sent + int(chunk))
                    if sent == 0:
                        start_tick = read_tick(clock)
                    elif not self.wait_tick(clock, start_tick + sent // int(chunk)):
                        return
                if piece_end > sent:
                    if whole and not chunked and piece_end == len(body):
                        self.end_count()
                    send(body[sent:piece_end])
                    self.wfile.flush()
                    sent = piece_end
            if stall is not None and sent >= int(stall) and cut is None:
                # A stall at the very end of the body.
                if not self.stall(rule.get("until")):
                    return
            if cut is not None:
                self.close_connection = True
                return
            if "extra" in rule:
                extra = int(rule["extra"])
                while extra > 0:
                    piece = FILLER[:min(extra, len(FILLER))]
                    self.wfile.write(piece)
                    extra -= len(piece)
                self.wfile.flush()
                self.close_connection = True
            if rule.get("endless"):
                # Framed once: the filler goes out as fast as the client takes it.
                block = FILLER
                if chunk_size:
                    piece = FILLER[:chunk_size]
                    block = (b"%x\r\n%s\r\n" % (len(piece), piece)) * max(1, len(FILLER) // len(piece))
                while True:
                    self.wfile.write(block)
                    self.wfile.flush()
            if chunked:
                if whole:
                    self.end_count()
                self.wfile.write(b"0\r\n\r\n" if chunk_size or not body else b"\r\n0\r\n\r\n")
                self.wfile.flush()

        def read_file(self, path):
            relative = urllib.parse.unquote(path).lstrip("/")
            root = os.path.realpath(state.args.root)
            full = os.path.realpath(os.path.join(root, relative))
            if not full.startswith(root + os.sep) or not os.path.isfile(full):
                return None
            with open(full, "rb") as served:
                return served.read()

        def wait_tick(self, clock, tick):
            """Waits until the clock shows tick; false when the client went away."""
            while not state.stopping:
                if read_tick(clock) >= tick:
                    return True
                if self.client_gone(0.002):
                    return False
            return False

        def client_gone(self, timeout):
            readable, _, _ = select.select([self.connection], [], [], timeout)
            if not readable:
                return False
            try:
                if self.connection.recv(1, socket.MSG_PEEK):
                    return False
            except OSError:
                pass
            self.close_connection = True
            return True

        def stall(self, until):
            """Waits; true when the answer goes on, false when the client went away."""
            while not state.stopping:
                if until and os.path.exists(until):
                    return True
                if self.client_gone(0.05):
                    return False
            return False

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--rules")
    parser.add_argument("--log")
    parser.add_argument("--stats")
    parser.add_argument("--exit-with-stdin", action="store_true")
    parser.add_argument("--nodelay", action="store_true")
    args = parser.parse_args()

    if args.exit_with_stdin:
        server_stdin.exit_when_stdin_closes()

    state = State(args)
    http.server.ThreadingHTTPServer.allow_reuse_address = True
    http.server.ThreadingHTTPServer.daemon_threads = True
    http.server.ThreadingHTTPServer.request_queue_size = 128
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(state))
    state.port = server.server_address[1]
    state.write_stats()
    print("READY %d" % state.port, flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    state.stopping = True
    return 0


if __name__ == "__main__":
    sys.exit(main())
