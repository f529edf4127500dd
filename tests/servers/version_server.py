#!/usr/bin/env python3
"""A small version server for the tests: answers every GET with one Versions message.

  version_server.py --port P [--channels name:number:string,...] [--license N]
                    [--body-hex HEX | --body-file FILE] [--endless] [--chunked] [--status CODE]
                    [--delay SECONDS] [--until FILE] [--hits FILE] [--exit-with-stdin]

--channels encodes a Versions message (proto2 wire form, written by hand); --body-hex and
--body-file send raw bytes instead (a file for bodies too long for a command line).
--endless sends no Content-Length and, after the body, filler bytes until the client goes
away. --chunked sends the body with "Transfer-Encoding: chunked" as one chunk (HTTP/1.1),
which with --endless announces 2**40 bytes and never ends. --delay waits that long before
each answer; --until holds each answer back until FILE exists, so that a test decides when
it comes (or that it never does). --hits appends the path of every request to FILE. Prints
READY once it listens on 127.0.0.1. With --exit-with-stdin it ends when its standard input
closes (so that a test program that dies takes its server with it).
"""
import argparse
import http.server
import os
import sys
import time

import server_stdin

FILLER = b"Z" * 65536


def varint(value):
    value &= (1 << 64) - 1  # negative int32 values go out sign-extended, ten bytes
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field_varint(number, value):
    return varint(number << 3 | 0) + varint(value)


def field_bytes(number, data):
    return varint(number << 3 | 2) + varint(len(data)) + data


def channel(name, number, text):
    return (field_bytes(1, name.encode()) + field_varint(2, number) +
            field_bytes(3, text.encode()))


def versions(license_id, channels):
    body = field_varint(1, license_id)
    for name, number, text in channels:
        body += field_bytes(2, channel(name, number, text))
    return body


def parse_channels(spec):
    result = []
    for item in filter(None, spec.split(",")):
        name, number, text = item.split(":", 2)
        result.append((name, int(number), text))
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--channels", default="")
    parser.add_argument("--license", type=int, default=1)
    parser.add_argument("--body-hex")
    parser.add_argument("--body-file")
    parser.add_argument("--endless", action="store_true")
    parser.add_argument("--chunked", action="store_true")
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--until")
    parser.add_argument("--hits")
    parser.add_argument("--exit-with-stdin", action="store_true")
    args = parser.parse_args()

    if args.body_hex is not None:
        body = bytes.fromhex(args.body_hex)
    elif args.body_file is not None:
        with open(args.body_file, "rb") as body_file:
            body = body_file.read()
    else:
        body = versions(args.license, parse_channels(args.channels))

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1" if args.chunked else "HTTP/1.0"

        def do_GET(self):
            if args.hits:
                with open(args.hits, "a") as hits:
                    hits.write(self.path + "\n")
            if args.delay:
                time.sleep(args.delay)
            while args.until and not os.path.exists(args.until):
                time.sleep(0.02)
            self.send_response(args.status)
            self.send_header("Content-Type", "application/octet-stream")
            if args.chunked:
                self.send_header("Transfer-Encoding", "chunked")
            elif not args.endless:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                if args.chunked:
                    self.wfile.write(b"%x\r\n" % (1 << 40 if args.endless else len(body)))
                self.wfile.write(body)
                while args.endless:
                    self.wfile.write(FILLER)
                if args.chunked:
                    self.wfile.write(b"\r\n0\r\n\r\n")
                    self.close_connection = True
            except OSError:  # the client went away
                self.close_connection = True

        def log_message(self, *unused):
            pass

    if args.exit_with_stdin:
        server_stdin.exit_when_stdin_closes()

    http.server.ThreadingHTTPServer.allow_reuse_address = True
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    print("READY", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
