"""Black-box tests of the web service over raw loopback sockets: the index page, the error
answers, limits, connection reuse and the wire form of every response."""

import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvtest  # noqa: E402

PAGE_TYPE = ("Content-Type", "text/html")
PLAIN_TYPE = ("Content-Type", kvtest.PLAIN)
FOLLOW_UP = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"


def get(target, extra=b"", version=b"HTTP/1.1", method=b"GET"):
    return method + b" " + target + b" " + version + b"\r\nHost: localhost\r\n" + extra + b"\r\n"


def plain(body, *more):
    return [PLAIN_TYPE, ("Content-Length", str(len(body)))] + list(more)


def page(*more):
    return [PAGE_TYPE, ("Content-Length", str(len(kvtest.index_body())))] + list(more)


CLOSE = ("Connection", "close")
OK = b"HTTP/1.1 200 OK"
NOT_FOUND = b"HTTP/1.1 404 Not Found"
BAD_REQUEST = b"HTTP/1.1 400 Bad Request"
PAGE = object()  # stands for the index page body of the current year

# name, request bytes, status line, headers after Date (in order), body, connection afterwards.
EXCHANGES = [
    ("GET of /", get(b"/"), OK, page(), PAGE, "open"),
    ("query plays no part", get(b"/?page=2"), OK, page(), PAGE, "open"),
    ("fragment plays no part", get(b"/#top"), OK, page(), PAGE, "open"),
    ("absolute form with path", get(b"http://localhost/"), OK, page(), PAGE, "open"),
    ("absolute form without path", get(b"http://localhost"), OK, page(), PAGE, "open"),
    ("absolute form with query", get(b"http://localhost/?x=1"), OK, page(), PAGE, "open"),
    ("query with a bad escape", get(b"/?q=%zz"), OK, page(), PAGE, "open"),
    ("GET of //", get(b"//"), NOT_FOUND, plain(b"Cannot GET //"), b"Cannot GET //", "open"),
    ("GET of /index.html", get(b"/index.html"), NOT_FOUND, plain(b"Cannot GET /index.html"),
     b"Cannot GET /index.html", "open"),
    ("the path is escaped", get(b"/<b>"), NOT_FOUND, plain(b"Cannot GET /&lt;b&gt;"),
     b"Cannot GET /&lt;b&gt;", "open"),
    ("the path is not decoded", get(b"/%3Cb%3E"), NOT_FOUND, plain(b"Cannot GET /%3Cb%3E"),
     b"Cannot GET /%3Cb%3E", "open"),
    ("absolute form, other path", get(b"http://localhost/index.html"), NOT_FOUND,
     plain(b"Cannot GET /index.html"), b"Cannot GET /index.html", "open"),
    ("PUT of /missing", get(b"/missing", b"Content-Length: 0\r\n", method=b"PUT"), NOT_FOUND,
     plain(b"Cannot PUT /missing"), b"Cannot PUT /missing", "open"),
    ("POST of /", get(b"/", b"Content-Length: 0\r\n", method=b"POST"),
     b"HTTP/1.1 405 Method Not Allowed", plain(b"Method Not Allowed", ("Allow", "GET, HEAD")),
     b"Method Not Allowed", "open"),
    ("OPTIONS of /", get(b"/", method=b"OPTIONS"), b"HTTP/1.1 405 Method Not Allowed",
     plain(b"Method Not Allowed", ("Allow", "GET, HEAD")), b"Method Not Allowed", "open"),
    ("lower-case get", get(b"/", method=b"get"), BAD_REQUEST, plain(b"Invalid http method"),
     b"Invalid http method", "open"),
    ("unknown method", get(b"/", method=b"FETCH"), BAD_REQUEST, plain(b"Invalid http method"),
     b"Invalid http method", "open"),
    ("target failing the URL check", get(b"/#%zz"), b"HTTP/1.1 500 Internal Server Error",
     plain(b"Internal Server Error"), b"Internal Server Error", "open"),
    ("HTTP/1.1 with Connection: close", get(b"/", b"Connection: close\r\n"), OK, page(CLOSE),
     PAGE, "closed"),
    ("HTTP/1.0 without Connection", get(b"/", version=b"HTTP/1.0"), OK, page(CLOSE), PAGE,
     "closed"),
    ("HTTP/1.0 with keep-alive", get(b"/", b"Connection: Keep-Alive\r\n", version=b"HTTP/1.0"),
     OK, page(("Connection", "keep-alive")), PAGE, "open"),
    ("request line without protocol is HTTP/1.0", b"GET /\r\n\r\n", OK, page(CLOSE), PAGE,
     "closed"),
    ("head larger than 4096 bytes", get(b"/", b"X-Filler: " + b"a" * 5000 + b"\r\n"),
     b"HTTP/1.1 431 Request Header Fields Too Large",
     plain(b"Request Header Fields Too Large", CLOSE), b"Request Header Fields Too Large",
     "closed"),
    ("body above 4 MiB", get(b"/", b"Content-Length: 4194305\r\n"),
     b"HTTP/1.1 413 Request Entity Too Large", plain(b"Request Entity Too Large", CLOSE),
     b"Request Entity Too Large", "closed"),
    ("single word request line", b"GET\r\n\r\n", BAD_REQUEST, None,
     b'error when reading request headers: cannot find http request method in "GET". '
     b'Buffer size=7, contents: "GET\\r\\n\\r\\n"', "closed"),
    ("long head is shown by its first and last 200 bytes", b"A" * 500 + b"\r\n\r\n",
     BAD_REQUEST, None,
     re.compile(rb'^error when reading request headers: cannot find http request method in "A+'
                rb'.*\. Buffer size=504, contents: "' + b"A" * 200 + rb'"\.\.\."' + b"A" * 196 +
                rb'\\r\\n\\r\\n"$', re.S), "closed"),
    ("request line beginning with a blank", b" / HTTP/1.1\r\n\r\n", BAD_REQUEST, None,
     re.compile(rb'^error when reading request headers: cannot find http request method in '),
     "closed"),
    ("nothing between method and protocol", b"GET  HTTP/1.1\r\nHost: localhost\r\n\r\n",
     BAD_REQUEST, None,
     re.compile(rb'^error when reading request headers: requestURI cannot be empty in '),
     "closed"),
    ("header name with a blank", get(b"/", b"Bad Key: v\r\n"), BAD_REQUEST, None,
     re.compile(rb'^error when reading request headers: invalid header key "Bad Key'),
     "closed"),
    ("bad Content-Length", get(b"/", b"Content-Length: ten\r\n"), BAD_REQUEST, None,
     re.compile(rb".+"), "closed"),
]


class WebServiceTest(kvtest.SharedServerCase):
    server = None

    def check_form(self, response, status_line, headers, body):
        """Status line, Date second, then exactly `headers` in order, then the body."""
        self.assertEqual(response.status_line, status_line)
        self.assertGreaterEqual(len(response.headers), 1)
        self.assertEqual(response.headers[0][0], "Date")
        kvtest.check_date(self, response.headers[0][1])
        self.assertIsNone(response.header("Server"))
        if body is PAGE:
            self.assertEqual(response.body, kvtest.index_body())
        elif isinstance(body, re.Pattern):
            self.assertRegex(response.body, body)
        else:
            self.assertEqual(response.body, body)
        if headers is None:  # a description of varying length: check the fixed names
            headers = plain(response.body, CLOSE)
        self.assertEqual(response.headers[1:], headers)

    def test_exchanges(self):
        for name, request, status_line, headers, body, after in EXCHANGES:
            with self.subTest(name), self.server.connect() as conn:
                conn.send(request)
                response = conn.read_response()
                self.check_form(response, status_line, headers, body)
                if after == "closed":
                    self.assertTrue(conn.closed_by_server(), "the server closes the connection")
                else:
                    conn.send(FOLLOW_UP)
                    self.assertEqual(conn.read_response().body, kvtest.index_body(),
                                     "the connection stays usable")

    def test_get_answer_bytes_exactly(self):
        with self.server.connect() as conn:
            conn.send(get(b"/"))
            response = conn.read_response()
        date = response.header("Date").encode()
        body = kvtest.index_body()
        self.assertEqual(len(body), 40)
        self.assertEqual(response.raw,
                         b"HTTP/1.1 200 OK\r\nDate: " + date +
                         b"\r\nContent-Type: text/html\r\nContent-Length: 40\r\n\r\n" + body)

    def test_head_has_get_headers_and_no_body(self):
        with self.server.connect() as conn:
            conn.send(get(b"/", method=b"HEAD") + FOLLOW_UP)
            head = conn.read_response(head_request=True)
            # Were a body sent after HEAD, it would appear in front of the next status line.
            following = conn.read_response()
        date = head.header("Date").encode()
        self.assertEqual(head.raw, b"HTTP/1.1 200 OK\r\nDate: " + date +
                         b"\r\nContent-Type: text/html\r\nContent-Length: 40\r\n\r\n")
        self.assertEqual(following.status_line, OK)
        self.assertEqual(following.body, kvtest.index_body())

    def test_pipelined_requests_are_answered_in_order(self):
        with self.server.connect() as conn:
            conn.send(get(b"/") + get(b"/first-missing") + get(b"/?again") +
                      get(b"/second-missing", b"Connection: close\r\n"))
            bodies = [conn.read_response().body for _ in range(4)]
            self.assertTrue(conn.closed_by_server())
        self.assertEqual(bodies, [kvtest.index_body(), b"Cannot GET /first-missing",
                                  kvtest.index_body(), b"Cannot GET /second-missing"])

    def test_three_pipelined_gets_of_the_page(self):
        with self.server.connect() as conn:
            conn.send(FOLLOW_UP * 3)
            for _ in range(3):
                response = conn.read_response()
                self.assertEqual(response.status_line, OK)
                self.assertEqual(response.body, kvtest.index_body())
            self.assertTrue(conn.still_open())

    def test_largest_body_is_read_and_the_page_served(self):
        body = b"x" * 4194304
        with self.server.connect() as conn:
            conn.send(get(b"/", b"Content-Length: 4194304\r\n") + body + FOLLOW_UP)
            first = conn.read_response()
            second = conn.read_response()
        self.check_form(first, OK, page(), PAGE)
        self.check_form(second, OK, page(), PAGE)

    def test_expect_continue_gets_100_before_the_body(self):
        with self.server.connect() as conn:
            conn.send(get(b"/", b"Expect: 100-continue\r\nContent-Length: 5\r\n"))
            self.assertEqual(conn.read_exact(25), b"HTTP/1.1 100 Continue\r\n\r\n")
            conn.send(b"hello")
            self.check_form(conn.read_response(), OK, page(), PAGE)

    def test_chunked_body_is_read_completely(self):
        chunked = b"Transfer-Encoding: chunked\r\n"
        cases = [
            ("two chunks", b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"),
            ("chunk extension and trailer", b"5;name=v\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n"),
            ("no data", b"0\r\n\r\n"),
        ]
        for name, body in cases:
            with self.subTest(name), self.server.connect() as conn:
                conn.send(get(b"/", chunked) + body + FOLLOW_UP)
                self.check_form(conn.read_response(), OK, page(), PAGE)
                self.check_form(conn.read_response(), OK, page(), PAGE)

    def test_chunked_body_above_the_limit_is_refused(self):
        with self.server.connect() as conn:
            conn.send(get(b"/", b"Transfer-Encoding: chunked\r\n") + b"400001\r\n")
            try:
                conn.send(b"y" * 4194305 + b"\r\n0\r\n\r\n")
            except (BrokenPipeError, ConnectionResetError):
                pass  # the server may answer and close before the data is through
            response = conn.read_response()
        self.check_form(response, b"HTTP/1.1 413 Request Entity Too Large",
                        plain(b"Request Entity Too Large", CLOSE), b"Request Entity Too Large")

    def test_connection_closed_without_a_request_gets_no_answer(self):
        for request in (b"", FOLLOW_UP):
            with self.subTest(request=request), self.server.connect() as conn:
                conn.send(request)
                if request:
                    conn.read_response()
                conn.sock.shutdown(socket.SHUT_WR)
                self.assertTrue(conn.closed_by_server())
        with self.server.connect() as conn:  # the service goes on
            conn.send(FOLLOW_UP)
            self.assertEqual(conn.read_response().status_line, OK)

class ConcurrentClientsTest(unittest.TestCase):
    CLIENTS = 16
    REQUESTS_PER_CLIENT = 100
    TIME_LIMIT = 60.0

    def test_many_keep_alive_clients_each_get_whole_pages(self):
        # Renders on every reactor thread at once share the buffer pool; a buffer handed to two
        # renders shows up as a wrong body.
        server = kvtest.Server()
        failures = []
        served = [0] * self.CLIENTS
        deadline = time.monotonic() + self.TIME_LIMIT

        def client(index):
            try:
                with server.connect() as conn:
                    for n in range(self.REQUESTS_PER_CLIENT):
                        if time.monotonic() > deadline:
                            failures.append(f"client {index}: out of time after {n}")
                            return
                        conn.send(FOLLOW_UP + get(b"/missing-%d" % n))
                        page_answer = conn.read_response()
                        missing = conn.read_response()
                        if page_answer.body != kvtest.index_body():
                            failures.append(f"client {index}: page {page_answer.body!r}")
                        if missing.body != b"Cannot GET /missing-%d" % n:
                            failures.append(f"client {index}: not-found {missing.body!r}")
                        served[index] += 2
            except OSError as e:
                failures.append(f"client {index}: {e}")

        try:
            threads = [threading.Thread(target=client, args=(i,)) for i in range(self.CLIENTS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(self.TIME_LIMIT + 5)
        finally:
            server.stop()
        print(f"concurrent clients: {sum(served)} answers to {self.CLIENTS} clients, "
              f"{len(failures)} failures", file=sys.stderr)
        self.assertEqual(failures, [])
        self.assertEqual(sum(served), self.CLIENTS * self.REQUESTS_PER_CLIENT * 2)


class TimeZoneTest(unittest.TestCase):
    def test_year_is_the_local_year_of_the_process(self):
        # POSIX zone texts need no zone files: 14 hours ahead of UTC, 12 behind.
        for tz, hours in (("KIT-14", 14), ("XST+12", -12), ("UTC0", 0)):
            with self.subTest(tz=tz):
                server = kvtest.Server(env={"TZ": tz})
                try:
                    with server.connect() as conn:
                        conn.send(FOLLOW_UP)
                        body = conn.read_response().body
                finally:
                    server.stop()
                year = datetime.now(timezone(timedelta(hours=hours))).year
                self.assertEqual(body, f'<div class="copyright">&copy; {year}</div>'.encode())


class DefaultLevelTest(unittest.TestCase):
    def test_successful_start_and_serving_write_nothing(self):
        server = kvtest.Server(split_stderr=True)
        try:
            with server.connect() as conn:
                conn.send(FOLLOW_UP + get(b"/missing") + get(b"/", method=b"get"))
                for _ in range(3):
                    conn.read_response()
        finally:
            server.stop()
        # Only the stop that ends the test writes its two records.
        self.assertEqual([kvtest.log_fields(line).get("msg") for line in server.out.splitlines()],
                         ["stopping", "stopped"], server.out)
        self.assertEqual(server.err, "")


class StartupTest(unittest.TestCase):
    def records(self, out):
        return [kvtest.log_fields(line) for line in out.splitlines() if line]

    def test_ipv6_address_is_a_fatal_listen_failure_after_the_startup_records(self):
        port = kvtest.free_port()
        status, out, err = kvtest.run_to_exit(
            ["--address=::1", f"--port={port}", "--log.level=debug"])
        self.assertEqual(status, 1, out + err)
        records = self.records(out)
        messages = [r.get("msg") for r in records]
        # Exactly the start-up records, then the listener's failure: nothing comes between.
        self.assertEqual(messages, ["logger setup", "Programm Arguments", "started", "net.listen"],
                         out)
        arguments, started, fatal = records[1], records[2], records[3]
        self.assertEqual((arguments["level"], arguments["Port"], arguments["Address"],
                          arguments["Profiling"]), ("debug", str(port), "::1", "false"))
        self.assertEqual((started["level"], started["appStart"], started["listenOn"]),
                         ("debug", "kestrel-vitrine", f"::1:{port}"))
        self.assertEqual((fatal["level"], fatal["method"], fatal["package"]),
                         ("fatal", "runApp", "kestrel-vitrine"))
        self.assertNotEqual(fatal["error"], "<nil>")
        self.assertIn(f'msg="Programm Arguments" Address="::1" Port={port} Profiling=false',
                      out.splitlines()[1])
        self.assertRegex(out.splitlines()[3],
                         r'^time="[^"]+Z" level=fatal msg=net\.listen error="[^"]+" '
                         r'method=runApp package=kestrel-vitrine$')

    def test_port_in_use_is_a_fatal_listen_failure(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.bind((kvtest.HOST, 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            status, out, err = kvtest.run_to_exit(
                [f"--address={kvtest.HOST}", f"--port={port}", "--log.level=debug"])
        self.assertEqual(status, 1, out + err)
        last = self.records(out)[-1]
        self.assertEqual((last["level"], last["msg"]), ("fatal", "net.listen"), out)
        self.assertIn("in use", last["error"])

    def test_port_zero_listens_and_reports_port_zero(self):
        server_args = ["--port=0", f"--address={kvtest.HOST}", "--log.level=debug"]
        # The port the system picks is not reported, so only the records are checked.
        proc = subprocess.Popen([kvtest.binary()] + server_args, env=kvtest.child_env(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            lines = []
            while len(lines) < 3:
                line = proc.stdout.readline().decode()
                if not line:
                    break
                lines.append(line)
            self.assertIsNone(proc.poll(), "still serving")
        finally:
            proc.terminate()
            proc.communicate(timeout=kvtest.START_TIMEOUT)
        self.assertEqual(kvtest.log_fields(lines[2]).get("listenOn"), f"{kvtest.HOST}:0", lines)

    def test_startup_records_at_debug_then_serving(self):
        server = kvtest.Server(["--log.level=debug"], split_stderr=True)
        try:
            with server.connect() as conn:
                conn.send(FOLLOW_UP)
                self.assertEqual(conn.read_response().status_line, OK)
        finally:
            server.stop()
        records = self.records(server.out)
        self.assertEqual([r.get("msg") for r in records],
                         ["logger setup", "Programm Arguments", "started", "stopping", "stopped"],
                         server.out)
        self.assertEqual(records[2]["listenOn"], f"{kvtest.HOST}:{server.port}")


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False, verbosity=2).result.wasSuccessful() else 1)
