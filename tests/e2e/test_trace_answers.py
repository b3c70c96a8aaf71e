"""Every answer is in the execution trace: during a trace, requests that are refused before they
are routed (a header line without a colon, a body over the limit, a head too large, a request
line that is itself refused, a body cut off, a connection beyond the profiling service's cap)
and ordinary ones are sent to the main service and
to the profiling service; each answer the clients read is one "request" event of its service
with the status the client saw, and the method and path where the request line had them.

Runs in a network of its own where it can (the profiling port is fixed), once per engine.
"""

import json
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvtest  # noqa: E402
from kvtest import pprof_get  # noqa: E402

TRACE_SECONDS = 4
PPROF_CAPACITY = 64  # connections the profiling service serves at once
# (request, half-close after sending, the main service's status, method and path the event names)
CASES = [
    (b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", False, 200, "GET", "/"),
    (b"GET /nope?q=1 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", False, 404, "GET", "/nope"),
    (b"GET /a HTTP/1.1\r\nHost: localhost\r\nNo colon here\r\n\r\n", False, 400, "GET", "/a"),
    (b"POST /b HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4194305\r\n\r\n", False, 413, "POST", "/b"),
    (b"GET /c HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + b"p" * 5000 + b"\r\n\r\n", False, 431, "GET", "/c"),
    (b"HEAD /\rx HTTP/1.1\r\n\r\n", False, 400, None, None),
    (b"PUT /d HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nabc", True, 400, "PUT", "/d"),
]


def status_of(port, request, half_close):
    """The status of the one answer the server gives `request`, read to the server's close."""
    with socket.create_connection((kvtest.HOST, port), timeout=10) as s:
        s.sendall(request)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
    return int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else None


class EveryAnswerIsTraced(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        kvtest.take_pprof_port_turn()
        cls.server = kvtest.start_own_profiling_server()

    @classmethod
    def tearDownClass(cls):
        try:
            kvtest.end_shared_server(cls.server)
        finally:
            kvtest.give_back_pprof_port_turn()

    def test_each_answer_of_both_services_is_one_request_event(self):
        result = {}
        tracer = threading.Thread(target=lambda: result.update(
            trace=pprof_get("/debug/pprof/trace?seconds=%d" % TRACE_SECONDS)))
        tracer.start()
        time.sleep(0.3)
        seen = {"http": [], "pprof": []}
        try:
            for category, port in (("http", self.server.port), ("pprof", kvtest.PPROF_PORT)):
                for request, half_close, _, _, _ in CASES:
                    seen[category].append(status_of(port, request, half_close))
            # With the trace's own and 63 idle connections the profiling service is full: the
            # next one is turned away with a 503 before any of its request is read.
            idle = [socket.create_connection((kvtest.HOST, kvtest.PPROF_PORT), timeout=10)
                    for _ in range(PPROF_CAPACITY - 1)]
            try:
                time.sleep(0.3)
                busy = status_of(kvtest.PPROF_PORT, CASES[0][0], False)
            finally:
                for c in idle:
                    c.close()
            self.assertEqual(busy, 503)
            seen["pprof"].append(busy)
        finally:
            tracer.join(TRACE_SECONDS + 30)
        status, _, body = result["trace"]
        self.assertEqual(status, 200, body[:200])
        events = json.loads(body)["traceEvents"]
        for category in ("http", "pprof"):
            with self.subTest(category):
                answered = seen[category]
                self.assertNotIn(None, answered, "a request went unanswered")
                traced = [e["args"] for e in events if e.get("cat") == category and
                          e["name"] == "request" and e["args"]["path"] != "/debug/pprof/trace"]
                self.assertEqual(sorted(a["status"] for a in traced), sorted(answered), traced)
                for (_, _, status, method, path), got in zip(CASES, answered):
                    if category == "http":
                        self.assertEqual(got, status)
                    if method is None:
                        continue
                    self.assertIn((got, method, path),
                                  [(a["status"], a["method"], a["path"]) for a in traced])


if __name__ == "__main__":
    kvtest.run_in_own_network()
    unittest.main()
