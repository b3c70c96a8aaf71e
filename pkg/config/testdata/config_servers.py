#!/usr/bin/env python3
"""Small loopback servers for the configuration fetch tests.

Usage: config_servers.py MODE [ARGS...]
  status CODE BODY          every GET answers CODE with BODY
  redirects COUNT BODY      /N redirects to /N+1 until /COUNT, which answers 200 with BODY
  loop                      every GET redirects to itself
  to LOCATION               every GET redirects to LOCATION
  https CERT KEY BODY       like "status 200 BODY", over TLS
  proxy BODY                a forward proxy that answers every GET itself: BODY, then a line
                            "target: REQUEST-TARGET" so a test can see the absolute-form target,
                            then "credentials: " and the Proxy-Authorization header, if any
  credentials               every GET answers 200 with "credentials: " and its Authorization
  silent                    accepts connections and never answers
  stall RESPONSE            reads a request head, sends RESPONSE (raw bytes, \r\n escapes
                            allowed), then holds the connection open and sends nothing more
  trickle SECONDS RESPONSE  reads a request head, then sends RESPONSE one byte every SECONDS

Listens on 127.0.0.1 on a free port, prints "PORT n" on standard output, then serves until it
is killed. Standard library only.
"""
import http.server
import socket
import ssl
import sys
import threading
import time


def handler_for(mode, args):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def answer(self, code, body, headers=()):
            data = body.encode()
            self.send_response(code)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if mode in ("status", "https"):
                code = int(args[0]) if mode == "status" else 200
                self.answer(code, args[-1])
            elif mode == "redirects":
                step = int(self.path.strip("/") or "0")
                if step < int(args[0]):
                    self.answer(302, "moved\n", [("Location", "/%d" % (step + 1))])
                else:
                    self.answer(200, args[1])
            elif mode == "to":
                self.answer(302, "elsewhere\n", [("Location", args[0])])
            elif mode == "loop":
                self.answer(302, "again\n", [("Location", self.path)])
            elif mode == "proxy":
                credentials = self.headers.get("Proxy-Authorization")
                self.answer(200, args[0] + "target: " + self.path + "\n" +
                            ("credentials: %s\n" % credentials if credentials else ""))
            elif mode == "credentials":
                self.answer(200, "credentials: %s\n" % self.headers.get("Authorization"))

    return Handler


def serve_silent(listener):
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)  # kept open, never read from or written to


def serve_raw(listener, response, interval):
    """Each connection in a thread of its own: the request head is read, then `response` goes out
    whole (interval None, then nothing more) or a byte at a time."""
    held = []

    def one(connection):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = connection.recv(4096)
            if not chunk:
                return
            head += chunk
        if interval is None:
            connection.sendall(response)
            held.append(connection)
            return
        for i in range(len(response)):
            time.sleep(interval)
            connection.sendall(response[i:i + 1])
        connection.close()

    while True:
        connection, _ = listener.accept()
        threading.Thread(target=one, args=(connection,), daemon=True).start()


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if mode in ("silent", "stall", "trickle"):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        print("PORT %d" % listener.getsockname()[1], flush=True)
        if mode == "silent":
            serve_silent(listener)
        else:
            response = args[-1].encode().decode("unicode_escape").encode("latin-1")
            serve_raw(listener, response, float(args[0]) if mode == "trickle" else None)
        return
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_for(mode, args))
    if mode == "https":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args[0], args[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
