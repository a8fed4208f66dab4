#!/usr/bin/python3
"""Loopback HTTPS file server for the data-download tests.

Serves the files under --root on 127.0.0.1 (ephemeral port) with a certificate it
makes with openssl in --certdir (cert.pem doubles as the CA bundle). Every request is
appended to --log as "METHOD /path?query" (and " BODY" when the request has
one) before it is answered; the query string is not part of the served path. Per-path behaviour comes
from the JSON object in --control, re-read on every request:
  no_length: omit Content-Length          no_last_modified: omit Last-Modified
  last_modified: send this text, as it stands, as the Last-Modified value
  status: answer every request with it     head_status: answer HEAD with it
  stall: "head" (send nothing) or "body" (send the head and half the body), then wait
         until the path's behaviour no longer says so (at most 20 s) and close
  trickle_ms: spread the body over about this many milliseconds
  truncate: announce the whole length, send half the body and close
  chunked: send the body in 8 chunks of HTTP/1.1 chunked coding, with no length
  location: with a status of 300 or above, send this Location header
Prints "PORT <n>" once listening; stops when its standard input closes, on SIGTERM,
or after --lifetime seconds.
"""
import argparse
import email.utils
import http.server
import json
import os
import signal
import ssl
import subprocess
import sys
import threading
import time

STALL_LIMIT_S = 20.0


def make_certificate(certdir):
    cert = os.path.join(certdir, "cert.pem")
    key = os.path.join(certdir, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--certdir", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--control", required=True)
    parser.add_argument("--lifetime", type=float, default=600.0)
    args = parser.parse_args()

    stopping = threading.Event()
    log_lock = threading.Lock()

    def behaviour(path):
        try:
            with open(args.control, encoding="utf-8") as f:
                return json.load(f).get(path, {})
        except (OSError, ValueError):
            return {}

    def wait(seconds, holds=lambda: True):
        end = time.monotonic() + seconds
        while not stopping.is_set() and time.monotonic() < end and holds():
            time.sleep(0.05)

    def stalled(path, where):
        return lambda: behaviour(path).get("stall") == where

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *_):
            pass

        def record(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("utf-8", "replace") if length > 0 else ""
            with log_lock, open(args.log, "a", encoding="utf-8") as f:
                f.write(f"{self.command} {self.path}" + (f" {body}" if body else "") + "\n")

        def answer(self, with_body):
            self.record()
            path = self.path.split("?", 1)[0]
            rule = behaviour(path)
            status = rule.get("status")
            if not with_body and "head_status" in rule:
                status = rule["head_status"]
            if rule.get("stall") == "head":
                wait(STALL_LIMIT_S, stalled(path, "head"))
                return
            local = os.path.join(args.root, path.lstrip("/"))
            if status is None and not os.path.isfile(local):
                status = 404
            if status is not None and status >= 300:
                self.send_response(status)
                self.send_header("Content-Length", "0")
                if "location" in rule:
                    self.send_header("Location", rule["location"])
                self.end_headers()
                return
            with open(local, "rb") as f:
                body = f.read()
            if rule.get("chunked") and with_body:
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                 b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
                step = max(1, -(-len(body) // 8))
                for start in range(0, len(body), step):
                    piece = body[start:start + step]
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                    self.wfile.flush()
                self.wfile.write(b"0\r\n\r\n")
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if not rule.get("no_length"):
                self.send_header("Content-Length", str(len(body)))
            if "last_modified" in rule:
                self.send_header("Last-Modified", rule["last_modified"])
            elif not rule.get("no_last_modified"):
                mtime = os.stat(local).st_mtime
                self.send_header("Last-Modified", email.utils.formatdate(mtime, usegmt=True))
            self.end_headers()
            if not with_body:
                return
            if rule.get("stall") == "body":
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                wait(STALL_LIMIT_S, stalled(path, "body"))
                return
            if rule.get("truncate"):
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                return
            trickle = rule.get("trickle_ms", 0) / 1000.0
            pieces = 8 if trickle > 0 else 1
            step = max(1, -(-len(body) // pieces))
            for start in range(0, max(len(body), 1), step):
                self.wfile.write(body[start:start + step])
                self.wfile.flush()
                if trickle > 0:
                    wait(trickle / pieces)

        def do_GET(self):
            try:
                self.answer(True)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass

        def do_HEAD(self):
            try:
                self.answer(False)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass

    cert, key = make_certificate(args.certdir)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)

    def stop(*_):
        stopping.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(1):
                pass
        except OSError:
            pass
        stop()

    signal.signal(signal.SIGTERM, stop)
    threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Timer(args.lifetime, stop).start()

    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever(poll_interval=0.1)
    stopping.set()
    os._exit(0)


if __name__ == "__main__":
    main()
