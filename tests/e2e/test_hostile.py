"""Hostile and malformed input against the built binary, over raw loopback sockets.

Every refused request gets its one answer, "Connection: close" and a closed connection, and
whatever was pipelined behind it is never answered; ambiguous framing is refused rather than
guessed at. Heads that arrive a byte at a time and heads at the size limit are served exactly, and
garbage connections mixed into valid traffic cost the valid clients nothing.
"""

import os
import random
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvtest  # noqa: E402

HEAD_FAILURE = b"error when reading request headers: "
AFTER = b"GET /after-the-refused-one HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def quoted(data):
    """Bytes written as a double-quoted string with backslash escapes."""
    named = {0x22: b'\\"', 0x5c: b"\\\\", 0x07: b"\\a", 0x08: b"\\b", 0x0c: b"\\f", 0x0a: b"\\n",
             0x0d: b"\\r", 0x09: b"\\t", 0x0b: b"\\v"}
    out = b'"'
    for c in data:
        if c in named:
            out += named[c]
        elif 0x20 <= c < 0x7f:
            out += bytes([c])
        else:
            out += b"\\x%02x" % c
    return out + b'"'


def post(headers, body=b""):
    return b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + b"\r\n" + body


def get_with(header_lines):
    return b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header_lines + b"\r\n"


# Requests the server must refuse with 400 (or the status given): (name, bytes, cause). A cause
# of bytes means a failure in the head, whose description has the fixed form and, where the cause
# is not None, begins with that cause; "body" means a failure in the body framing.
REFUSED = [
    # Two framings, or two lengths, for one body: the shapes of request smuggling.
    ("two different Content-Lengths",
     post(b"Content-Length: 3\r\nContent-Length: 41\r\n", b"abc" + b"x" * 38), None),
    ("a Content-Length list", post(b"Content-Length: 3, 3\r\n", b"abc"), None),
    ("Content-Length then chunked",
     post(b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n"), None),
    ("chunked then Content-Length",
     post(b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", b"0\r\n\r\n"), None),
    ("chunked with a zero Content-Length",
     post(b"Content-Length: 0\r\nTransfer-Encoding: chunked\r\n", b"5\r\nhello\r\n0\r\n\r\n"), None),
    ("two Transfer-Encoding headers",
     post(b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n"), None),
    ("a coding other than chunked", post(b"Transfer-Encoding: gzip, chunked\r\n", b"0\r\n\r\n"),
     None),
    ("chunked twice in one list", post(b"Transfer-Encoding: chunked, chunked\r\n", b"0\r\n\r\n"),
     None),
    ("a near-miss coding name", post(b"Transfer-Encoding: xchunked\r\n", b"0\r\n\r\n"), None),
    # Content-Length values that are not plain digits.
    ("a Content-Length with a plus sign", post(b"Content-Length: +3\r\n", b"abc"), None),
    ("a negative Content-Length", post(b"Content-Length: -3\r\n", b"abc"), None),
    ("a Content-Length with an inner blank", post(b"Content-Length: 1 0\r\n", b"abc"), None),
    ("a Content-Length with an inner tab", post(b"Content-Length: 1\t0\r\n", b"abc"), None),
    ("a hexadecimal Content-Length", post(b"Content-Length: 0x3\r\n", b"abc"), None),
    ("a Content-Length with a trailing letter", post(b"Content-Length: 3a\r\n", b"abc"), None),
    ("an empty Content-Length", post(b"Content-Length:\r\n", b"abc"), None),
    ("a Content-Length with a decimal point", post(b"Content-Length: 3.0\r\n", b"abc"), None),
    ("a Content-Length with a NUL", post(b"Content-Length: 3\x00\r\n", b"abc"), None),
    # Chunk-size lines.
    ("a chunk size that is not hexadecimal", post(b"Transfer-Encoding: chunked\r\n", b"zz\r\n"),
     "body"),
    ("a chunk size with a sign", post(b"Transfer-Encoding: chunked\r\n", b"-1\r\nx\r\n0\r\n\r\n"),
     "body"),
    ("a chunk size with 0x", post(b"Transfer-Encoding: chunked\r\n", b"0x5\r\nhello\r\n0\r\n\r\n"),
     "body"),
    ("a chunk size after a blank", post(b"Transfer-Encoding: chunked\r\n", b" 5\r\nhello\r\n0\r\n\r\n"),
     "body"),
    ("an empty chunk-size line", post(b"Transfer-Encoding: chunked\r\n", b"\r\nhello\r\n0\r\n\r\n"),
     "body"),
    ("a chunk size overflowing 64 bits",
     post(b"Transfer-Encoding: chunked\r\n", b"10000000000000005\r\nhello\r\n0\r\n\r\n"), "body"),
    ("a chunk size of seventeen f digits",
     post(b"Transfer-Encoding: chunked\r\n", b"fffffffffffffffff\r\nhello\r\n0\r\n\r\n"), "body"),
    ("a chunk size line ended by a bare LF",
     post(b"Transfer-Encoding: chunked\r\n", b"5\nhello\r\n0\r\n\r\n"), "body"),
    ("chunk data longer than its size",
     post(b"Transfer-Encoding: chunked\r\n", b"3\r\nhello\r\n0\r\n\r\n"), "body"),
    ("a control byte in a chunk extension",
     post(b"Transfer-Encoding: chunked\r\n", b"5;a=\x01\r\nhello\r\n0\r\n\r\n"), "body"),
    # Line structure of the head.
    ("a bare CR in the request line", b"GET /a\rb HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", None),
    ("a bare CR ending the request line", b"GET / HTTP/1.1\rHost: 127.0.0.1\r\n\r\n", None),
    ("a bare CR in a header value", get_with(b"X-Note: a\rb\r\n"), None),
    ("a bare CR in a header name", get_with(b"X-No\rte: a\r\n"), None),
    ("a folded header line (blank)", get_with(b"X-Note: a\r\n b\r\n"), None),
    ("a folded header line (tab)", get_with(b"X-Note: a\r\n\tb\r\n"), None),
    ("a folded Content-Length", post(b"X-Note: a\r\n Content-Length: 3\r\n", b"abc"), None),
    ("a first header line that begins with a blank",
     b"GET / HTTP/1.1\r\n Host: 127.0.0.1\r\n\r\n", None),
    ("a header line without a colon", get_with(b"JustSomeText\r\n"), b"cannot find colon"),
    ("an empty header name", get_with(b": value\r\n"), None),
    ("a blank inside a header name", get_with(b"Bad Name: x\r\n"),
     b'invalid header key "Bad Name"'),
    ("a blank before the colon", get_with(b"Host : x\r\n"), b'invalid header key "Host "'),
    ("a tab inside a header name", get_with(b"Bad\tName: x\r\n"),
     b'invalid header key "Bad\\tName"'),
    # NUL, control bytes and DEL in header names and values.
    ("a NUL in a header name", get_with(b"X-N\x00ote: a\r\n"), None),
    ("a control byte in a header name", get_with(b"X-N\x01ote: a\r\n"), None),
    ("a DEL in a header name", get_with(b"X-N\x7fote: a\r\n"), None),
    ("a NUL in a header value", get_with(b"X-Note: a\x00b\r\n"), None),
    ("an escape byte in a header value", get_with(b"X-Note: \x1b[31mred\r\n"), None),
    ("a DEL in a header value", get_with(b"X-Note: a\x7fb\r\n"), None),
    ("a NUL in the Host value", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\x00.evil\r\n\r\n", None),
    # Request lines whose causes have fixed wording.
    ("a one-word request line", b"GARBAGE\r\n\r\n", b"cannot find http request method in "
     b'"GARBAGE"'),
    ("a request line beginning with a blank", b" GET / HTTP/1.1\r\n\r\n",
     b'cannot find http request method in " GET / HTTP/1.1"'),
    ("a request line split by a bare LF", b"GET\n/ HTTP/1.1\r\n\r\n",
     b'cannot find http request method in "GET"'),
    ("nothing between method and protocol", b"GET  HTTP/1.1\r\n\r\n",
     b'requestURI cannot be empty in "GET  HTTP/1.1"'),
    ("a method and a blank only", b"GET \r\n\r\n", b'requestURI cannot be empty in "GET "'),
]

# Bodies that are too large: 413 and closed, nothing behind them answered.
TOO_LARGE = [
    ("a Content-Length one above the limit", post(b"Content-Length: 4194305\r\n", b"abc")),
    ("a chunk size far above the limit",
     post(b"Transfer-Encoding: chunked\r\n", b"ffffffffffffffff\r\nhello\r\n0\r\n\r\n")),
    ("chunks that together pass the limit",
     post(b"Transfer-Encoding: chunked\r\n", b"400000\r\n" + b"a" * 0x400000 + b"\r\n1\r\nb\r\n")),
]

# Targets that hold a byte below 0x20 or DEL, or whose host is malformed, give an empty routing
# path: 404 "Cannot GET " (ending in the blank), and the connection stays open.
EMPTY_PATH = [
    ("a NUL in the target", b"GET /a\x00b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
    ("a control byte in the target", b"GET /\x01 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
    ("an escape byte in the target", b"GET /\x1b[2J HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
    ("a DEL in the target", b"GET /x\x7f HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
    ("a tab in the target", b"GET /a\tb HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
    ("a NUL in an absolute-form target", b"GET http://127.0.0.1/\x00 HTTP/1.1\r\n\r\n"),
    ("a NUL in the query", b"GET /?q=\x00 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
    ("a malformed host in an absolute-form target", b"GET http://a b@c/ HTTP/1.1\r\n\r\n"),
    ("a malformed Host header", b"GET / HTTP/1.1\r\nHost: bad/host\r\n\r\n"),
]


class HostileInput(kvtest.SharedServerCase):
    def tearDown(self):
        self.assertTrue(self.server.alive(), "the server died")

    def assert_refused(self, raw, status, request=b""):
        """`raw` is all the server sent until it closed: exactly one failure answer."""
        answers, rest = kvtest.split_responses(raw)
        self.assertEqual(len(answers), 1, "want one answer and a close, got %r" % raw[:2000])
        self.assertEqual(rest, b"", "bytes after the answer")
        answer = answers[0]
        self.assertEqual(answer.status, status, answer)
        self.assertEqual(answer.header("Connection"), "close", answer)
        self.assertEqual(answer.header("Content-Type"), kvtest.PLAIN, answer)
        self.assertIsNotNone(answer.normalised, "Date line: %r" % answer.raw_head)
        self.assertNotIn(b"after-the-refused-one", answer.body)
        return answer

    def test_refused_requests_get_one_answer_and_a_close(self):
        for name, data, cause in REFUSED:
            with self.subTest(name):
                raw = kvtest.exchange(self.server.port, data + AFTER)
                answer = self.assert_refused(raw, 400)
                if cause == "body":
                    continue
                head = data[:data.index(b"\r\n\r\n") + 4] if b"\r\n\r\n" in data else data
                self.assertTrue(answer.body.startswith(HEAD_FAILURE), answer.body)
                if cause is not None:
                    self.assertTrue(answer.body.startswith(HEAD_FAILURE + cause), answer.body)
                # The received bytes are shown quoted after the size; short heads whole.
                self.assertIn(b". Buffer size=", answer.body)
                first_line = head.split(b"\n")[0].split(b"\r")[0]
                self.assertIn(quoted(first_line)[:-1], answer.body)

    def test_too_large_bodies_are_refused_before_they_are_read(self):
        for name, data in TOO_LARGE:
            with self.subTest(name):
                raw = kvtest.exchange(self.server.port, data + AFTER, timeout=30)
                answer = self.assert_refused(raw, 413)
                self.assertEqual(answer.body, b"Request Entity Too Large")

    def test_an_overflowing_content_length_is_refused(self):
        # Too large for any integer type: refused as too large or as malformed, never wrapped.
        raw = kvtest.exchange(self.server.port,
                              post(b"Content-Length: 18446744073709551621\r\n", b"hello") + AFTER)
        answers, _ = kvtest.split_responses(raw)
        self.assertEqual(len(answers), 1, raw)
        self.assertIn(answers[0].status, (400, 413), answers[0])
        self.assertEqual(answers[0].header("Connection"), "close")

    def test_a_chunked_body_without_its_last_chunk_is_refused_when_the_client_closes(self):
        for name, body in [("after whole chunks", b"5\r\nhello\r\n"),
                           ("inside a chunk", b"5\r\nhel"),
                           ("inside a size line", b"5\r\nhello\r\n1"),
                           ("inside the trailer", b"5\r\nhello\r\n0\r\nX-T: 1\r\n")]:
            with self.subTest(name), kvtest.Client(self.server.port) as c:
                c.send(post(b"Transfer-Encoding: chunked\r\n", body))
                time.sleep(0.05)
                c.sock.shutdown(socket.SHUT_WR)
                self.assert_refused(c.read_to_end(), 400)

    def test_control_bytes_in_the_target_give_an_empty_path(self):
        for name, data in EMPTY_PATH:
            with self.subTest(name), kvtest.Client(self.server.port) as c:
                c.send(data + b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                self.assertEqual(c.read_response().normalised,
                                 kvtest.not_found_response(b"GET", b""))
                # An ordinary answer: the connection stays open and the next request is served.
                self.assertEqual(c.read_response().normalised, kvtest.index_response())
                self.assertTrue(c.still_open())

    def test_bare_line_feeds_end_lines_everywhere_in_the_head(self):
        # A bare LF is read as a line end, the same for every line, so a header after one is a
        # header of its own: the body length it gives is honoured and nothing is smuggled.
        with kvtest.Client(self.server.port) as c:
            c.send(b"GET / HTTP/1.1\nHost: 127.0.0.1\n\n")
            self.assertEqual(c.read_response().normalised, kvtest.index_response())
            c.send(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\nContent-Length: 26\r\n\r\n"
                   b"GET /smuggled HTTP/1.1\r\n\r\n" b"GET /next HTTP/1.1\r\n\r\n")
            answer = c.read_response()
            self.assertEqual(answer.status, 405, answer)
            self.assertEqual(c.read_response().normalised, kvtest.not_found_response(b"GET", b"/next"))
            self.assertTrue(c.still_open())

    def test_a_head_written_one_byte_at_a_time_is_served(self):
        requests = [
            (b"GET /?slow=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: abcdef\r\n\r\n",
             kvtest.index_response()),
            (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"3;ext=1\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n", None),
            (b"GET /slow-Missing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
             kvtest.not_found_response(b"GET", b"/slow-Missing")),
        ]
        with kvtest.Client(self.server.port, nodelay=True) as c:
            for data, expected in requests:
                for i in range(len(data)):
                    c.send(data[i:i + 1])
                    time.sleep(0.005)
                answer = c.read_response()
                if expected is None:
                    self.assertEqual(answer.status, 405, answer)
                    self.assertEqual(answer.body, b"Method Not Allowed")
                else:
                    self.assertEqual(answer.normalised, expected)

    def test_a_head_of_exactly_4096_bytes_is_served_and_one_more_byte_is_refused(self):
        def head_of(size):
            start = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: "
            return start + b"p" * (size - len(start) - 4) + b"\r\n\r\n"

        self.assertEqual(len(head_of(4096)), 4096)
        with kvtest.Client(self.server.port) as c:
            # The full head, a pipelined one behind it in the same write, then one in pieces.
            c.send(head_of(4096) + head_of(4096))
            self.assertEqual(c.read_response().normalised, kvtest.index_response())
            self.assertEqual(c.read_response().normalised, kvtest.index_response())
            big = head_of(4096)
            c.send(big[:4095])
            time.sleep(0.05)
            c.send(big[4095:])
            self.assertEqual(c.read_response().normalised, kvtest.index_response())
        for name, data in [("in one write", head_of(4097)),
                           ("much larger", head_of(20000))]:
            with self.subTest(name):
                answer = self.assert_refused(kvtest.exchange(self.server.port, data + AFTER), 431)
                self.assertEqual(answer.body, b"Request Header Fields Too Large")
        # A head that ends one byte beyond the limit, its last byte sent after a pause.
        with kvtest.Client(self.server.port) as c:
            data = head_of(4097)
            c.send(data[:4096])
            time.sleep(0.05)
            try:
                c.send(data[4096:] + AFTER)
            except OSError:
                pass  # the server may have answered and closed already
            answer = self.assert_refused(c.read_to_end(), 431)
            self.assertEqual(answer.body, b"Request Header Fields Too Large")


class FullSizeHeadsBehindOthers(kvtest.SharedServerCase):
    """A head of the full 4096 bytes that arrives behind other bytes in the same read still
    fits: what was served before it makes room."""

    @staticmethod
    def head_of(size, path=b"/"):
        start = b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: "
        return start + b"p" * (size - len(start) - 4) + b"\r\n\r\n"

    def test_a_full_size_head_is_served_behind_heads_and_bodies(self):
        chunked = (b"PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                   b"1000\r\n" + b"c" * 4096 + b"\r\n0\r\n\r\n")
        before = [("a short head", self.head_of(40), kvtest.index_response()),
                  ("a 2000-byte head", self.head_of(2000), kvtest.index_response()),
                  ("a 4095-byte head", self.head_of(4095), kvtest.index_response()),
                  ("a 4096-byte head", self.head_of(4096), kvtest.index_response()),
                  ("a 5000-byte body", b"PUT /b HTTP/1.1\r\nContent-Length: 5000\r\n\r\n"
                   + b"b" * 5000, kvtest.not_found_response(b"PUT", b"/b")),
                  ("a chunked body", chunked, kvtest.not_found_response(b"PUT", b"/c"))]
        for name, first, answer in before:
            with self.subTest(name), kvtest.Client(self.server.port) as c:
                c.send(first + self.head_of(4096, b"/second"))
                self.assertEqual(c.read_response().normalised, answer)
                self.assertEqual(c.read_response().normalised,
                                 kvtest.not_found_response(b"GET", b"/second"))
        self.assertTrue(self.server.alive())


def garbage(rng):
    """Bytes a hostile or broken client might send: random binary, line noise, cut-off requests,
    oversized heads, bad framing."""
    kind = rng.randrange(6)
    if kind == 0:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(1, 3000)))
    if kind == 1:
        alphabet = b"GET/ HTP1.\r\n:\x00\t?#%chunkedContent-Length0123456789abcdef"
        return bytes(rng.choice(alphabet) for _ in range(rng.randrange(1, 3000)))
    if kind == 2:
        full = b"GET /cut HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: b\r\n\r\n"
        return full[:rng.randrange(1, len(full) - 1)]
    if kind == 3:
        return b"GET / HTTP/1.1\r\nX: " + b"a" * rng.randrange(4000, 9000) + b"\r\n\r\n"
    if kind == 4:
        return post(b"Transfer-Encoding: chunked\r\n",
                    b"%x\r\n" % rng.randrange(1, 4096) + b"z" * rng.randrange(0, 100))
    return post(b"Content-Length: %d\r\n" % rng.randrange(10, 100000), b"q" * rng.randrange(0, 50))


class GarbageAmongValidTraffic(unittest.TestCase):
    VALID_CONNECTIONS = 20
    REQUESTS_PER_CONNECTION = 100
    GARBAGE_CONNECTIONS = 200

    def test_valid_clients_see_exact_answers_while_garbage_arrives(self):
        seed = int(os.environ.get("KV_SEED", time.time_ns() % 1000000))
        print("garbage seed %d (set KV_SEED to repeat)" % seed, file=sys.stderr)
        server = kvtest.Server()
        try:
            self.run_mix(server, seed)
        finally:
            alive = server.alive()
            server.stop()
        self.assertTrue(alive, "the server died: %r" % server.log)
        self.assertEqual(server.sanitizer_report(), "")

    def run_mix(self, server, seed):
        time.sleep(0.2)
        fds_before = server.open_fds()
        rss_before = server.rss_kib()
        failures = []
        lock = threading.Lock()

        def valid_client(index):
            rng = random.Random(seed * 1000 + index)
            try:
                with kvtest.Client(server.port) as c:
                    sent = 0
                    while sent < self.REQUESTS_PER_CONNECTION:
                        batch = []
                        for _ in range(min(rng.randrange(1, 6), self.REQUESTS_PER_CONNECTION - sent)):
                            n = "%d-%d" % (index, sent)
                            kind = rng.randrange(4)
                            if kind == 0:
                                batch.append((b"GET /?n=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                              % n.encode(), False, kvtest.index_response()))
                            elif kind == 1:
                                batch.append((b"HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", True,
                                              kvtest.index_response(head=True)))
                            elif kind == 2:
                                path = b"/missing-" + n.encode()
                                batch.append((b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path,
                                              False, kvtest.not_found_response(b"GET", path)))
                            else:
                                batch.append((b"PUT /put-%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                              b"Content-Length: 5\r\n\r\nhello" % n.encode(), False,
                                              kvtest.not_found_response(b"PUT",
                                                                        b"/put-" + n.encode())))
                            sent += 1
                        c.send(b"".join(r for r, _, _ in batch))
                        for _, head, expected in batch:
                            got = c.read_response(head_request=head).normalised
                            if got != expected:
                                raise AssertionError("client %d: want %r, got %r"
                                                     % (index, expected, got))
            except Exception as e:  # noqa: BLE001 - collected and reported by the test
                with lock:
                    failures.append("valid client %d: %r" % (index, e))

        def garbage_client(index):
            rng = random.Random(seed * 7919 + index)
            for i in range(self.GARBAGE_CONNECTIONS // 4):
                try:
                    c = kvtest.Client(server.port, timeout=0.5)
                    try:
                        c.send(garbage(rng))
                    except OSError:
                        pass
                    ending = rng.randrange(3)
                    if ending == 0:
                        c.reset()
                        continue
                    if ending == 1:
                        try:
                            data = c.read_to_end(limit=1 << 20)
                        except OSError:
                            data = b""
                        if data and not data.startswith(b"HTTP/1.1 "):
                            with lock:
                                failures.append("garbage %d/%d got %r" % (index, i, data[:200]))
                    c.close()
                except OSError:
                    pass

        threads = [threading.Thread(target=valid_client, args=(i,))
                   for i in range(self.VALID_CONNECTIONS)]
        threads += [threading.Thread(target=garbage_client, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertFalse(any(t.is_alive() for t in threads), "clients still running")
        self.assertEqual(failures, [])
        self.assertTrue(server.alive())
        # Every connection, garbage or not, was closed on the server's side too.
        self.assertTrue(kvtest.wait_until(lambda: server.open_fds() <= fds_before, 10),
                        "descriptors: %d before, %d after" % (fds_before, server.open_fds()))
        # A generous safety bound: the garbage left nothing sizeable behind.
        self.assertLess(server.rss_kib() - rss_before, 64 * 1024, "resident KiB grew")
        raw = kvtest.exchange(server.port, b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n")
        self.assertEqual(kvtest.normalise_date(raw), kvtest.index_response(close=True))


if __name__ == "__main__":
    unittest.main()
