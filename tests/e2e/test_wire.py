"""Exactness on the wire, as strict clients and hostile pages see it: the Date header against the
clock, failure answers to HEAD requests, transfer coding in HTTP/1.0 requests, credentials in
the descriptions of refused heads, and a closing answer at the end of a long pipelined batch."""

import email.utils
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvtest  # noqa: E402

PAD = b"X-Pad: " + b"p" * 5000 + b"\r\n"


class WireTest(kvtest.SharedServerCase):
    server = None

    def refused(self, request, head_request=False, half_close=False):
        """The one answer to `request` and what follows it until the server's close."""
        with self.server.connect() as c:
            c.send(request)
            if half_close:
                c.sock.shutdown(socket.SHUT_WR)
            data = c.read_to_end()
        answer, used = kvtest.parse_response(data, head_request)
        self.assertIsNotNone(answer, data)
        self.assertEqual(answer.header("Connection"), "close")
        return answer, data[used:]

    def test_date_is_the_second_of_the_moment_the_answer_left(self):
        lags = []
        with self.server.connect() as c:
            end = time.monotonic() + 2.0
            while time.monotonic() < end and len(lags) < 4000:
                c.send(b"GET / HTTP/1.1\r\n\r\n")
                answer = c.read_response()
                arrived = time.time()
                stamp = email.utils.parsedate_to_datetime(answer.header("Date")).timestamp()
                lags.append(arrived - stamp)
                time.sleep(0.002)
        print("Date: %d answers over 2 s, arrival minus Date from %.3f to %.3f s"
              % (len(lags), min(lags), max(lags)), file=sys.stderr)
        self.assertGreater(len(lags), 50)
        self.assertGreaterEqual(min(lags), 0.0, "a Date ahead of the clock")
        self.assertLess(max(lags), 1.1, "a Date behind the clock")

    def test_a_failure_answer_to_head_has_no_body_and_keeps_its_length(self):
        cases = [
            ("body too large", b"HEAD / HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", 413, False),
            ("head too large", b"HEAD / HTTP/1.1\r\n" + PAD + b"\r\n", 431, False),
            ("malformed header line", b"HEAD / HTTP/1.1\r\nBad Key: v\r\n\r\n", 400, False),
            ("HTTP/1.0 with a transfer coding",
             b"HEAD / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, False),
            ("broken chunk", b"HEAD / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
             False),
            ("body cut off", b"HEAD / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 400, True),
            ("head cut off", b"HEAD / HTTP/1.1\r\nHost: 127", 400, True),
        ]
        for name, request, status, half_close in cases:
            with self.subTest(name):
                answer, rest = self.refused(request, head_request=True, half_close=half_close)
                self.assertEqual(answer.status, status)
                self.assertEqual(rest, b"", "bytes after the head of a HEAD answer")
                # The same failure of a GET shows the length the HEAD answer announces: a byte
                # more where the description quotes the received bytes, whose method is longer.
                get, _ = self.refused(b"GET" + request[4:], half_close=half_close)
                self.assertEqual(get.status, status)
                expected = len(get.body) + (1 if b", contents: " in get.body else 0)
                self.assertEqual(int(answer.header("Content-Length")), expected)

    def test_a_refused_request_line_of_head_has_no_body(self):
        # The method is known from the line's first bytes, before the line is split or refused.
        for name, request, status in [
                ("request line too large", b"HEAD /" + b"a" * 5000 + b" HTTP/1.1\r\n\r\n", 431),
                ("bare CR in the request line", b"HEAD /\rx HTTP/1.1\r\n\r\n", 400)]:
            with self.subTest(name):
                answer, rest = self.refused(request, head_request=True)
                self.assertEqual(answer.status, status)
                self.assertEqual(rest, b"", "bytes after the head of a HEAD answer")
                self.assertGreater(int(answer.header("Content-Length")), 0)

    def test_no_interim_answer_to_http10(self):
        # An HTTP/1.0 client knows no 1xx answers: the body is read as Content-Length says and
        # the answer is the only one; an HTTP/1.1 client that waits is asked to go on.
        data = kvtest.exchange(self.server.port, b"PUT /x HTTP/1.0\r\nExpect: 100-continue\r\n"
                                                 b"Content-Length: 5\r\n\r\nhello")
        answer, used = kvtest.parse_response(data)
        self.assertIsNotNone(answer, data)
        self.assertEqual((answer.status, answer.body), (404, b"Cannot PUT /x"))
        self.assertEqual(data[used:], b"")
        with self.server.connect() as c:
            c.send(b"PUT /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n")
            self.assertEqual(c.read_response().status, 100)
            c.send(b"hello")
            self.assertEqual(c.read_response().status, 404)

    def test_absolute_form_without_a_host_has_the_empty_routing_path(self):
        for target in (b"http:///", b"http://:80/", b"http://:80"):
            with self.subTest(target):
                with self.server.connect() as c:
                    c.send(b"GET " + target + b" HTTP/1.1\r\nHost: h\r\n\r\n")
                    answer = c.read_response()
                self.assertEqual((answer.status, answer.body), (404, b"Cannot GET "))
        with self.server.connect() as c:
            c.send(b"GET http://h:80/ HTTP/1.1\r\nHost: h\r\n\r\n")
            self.assertEqual(c.read_response().status, 200)

    def test_no_method_read_means_a_body(self):
        answer, rest = self.refused(b"HEAD\r\n\r\n")
        self.assertEqual(answer.status, 400)
        self.assertEqual(int(answer.header("Content-Length")), len(answer.body))
        self.assertRegex(answer.body, rb"^error when reading request headers: cannot find http")

    def test_http10_with_transfer_encoding_is_refused_and_closed(self):
        for name, request in [
                ("keep-alive asked for", b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n"
                                         b"Connection: keep-alive\r\n\r\n0\r\n\r\n"),
                ("no protocol", b"POST /\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")]:
            with self.subTest(name):
                answer, rest = self.refused(request + b"GET / HTTP/1.1\r\n\r\n")
                self.assertEqual(answer.status, 400)
                self.assertIn(b"Transfer-Encoding is not allowed in an HTTP/1.0 request",
                              answer.body)
                self.assertEqual(rest, b"", "the request behind it is not answered")

    def test_a_closing_answer_that_no_longer_fits_with_the_batch_still_arrives(self):
        # Pipelined batches of growing length that end with a request asking to close: for one of
        # them the closing answer is the first that no longer fits with those before it.
        for count in range(1, 64):
            with self.subTest(count=count), self.server.connect() as c:
                c.send(b"GET / HTTP/1.1\r\n\r\n" * count +
                       b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n")
                answers, rest = kvtest.split_responses(c.read_to_end())
                self.assertEqual((len(answers), rest), (count + 1, b""))
                self.assertEqual(answers[-1].header("Connection"), "close")

    def test_runs_of_identical_pipelined_requests_get_exact_answers(self):
        # Identical requests arriving together may be answered with copies of the first one's
        # answer: each must be what that request alone gets, however long the run or cut the bytes.
        page = kvtest.index_body()
        get = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"
        head = b"HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n"
        kept = b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
        missing = b"GET /missing HTTP/1.1\r\n\r\n"
        ok = b"Content-Type: text/html\r\nContent-Length: %d\r\n" % len(page)
        forms = {get: (ok + b"\r\n", page), head: (ok + b"\r\n", b""),
                 kept: (ok + b"Connection: keep-alive\r\n\r\n", page),
                 missing: (b"Content-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n\r\n",
                           b"Cannot GET /missing")}
        cases = [("GET", [get] * 150), ("HEAD", [head] * 150), ("HTTP/1.0 kept alive", [kept] * 60),
                 ("runs broken by other requests", [get, get, missing, get, head, head, get] * 20),
                 ("leading empty lines", [b"\r\n" + get] * 60)]
        for name, requests in cases:
            batch = b"".join(requests)
            for cut in (len(batch), 1000, 13):
                with self.subTest(name=name, cut=cut), self.server.connect() as c:
                    for at in range(0, len(batch), cut):
                        c.send(batch[at:at + cut])
                    for i, request in enumerate(requests):
                        answer = c.read_response(head_request=request == head)
                        status = b"HTTP/1.1 404 Not Found" if request == missing else b"HTTP/1.1 200 OK"
                        date = answer.header("Date") or ""
                        after_date, body = forms[request.lstrip(b"\r\n")]
                        expected = (status + b"\r\nDate: " + date.encode() + b"\r\n" + after_date + body)
                        self.assertEqual(answer.raw, expected, "answer %d" % i)
                        email.utils.parsedate_to_datetime(date)
                    self.assertTrue(c.still_open())

    def test_refused_heads_never_reflect_credentials(self):
        secrets = [b"s3cr3t-cookie", b"dXNlcjpwYXNzd29yZA", b"pr0xy-t0k3n"]
        credentials = (b"Cookie: session=" + secrets[0] + b"\r\nAuthorization: Basic " + secrets[1] +
                       b"\r\nproxy-authorization: Bearer " + secrets[2] + b"\r\n")
        # name, request, whether the client half-closes, the masked lines the answer shows whole.
        all_three = [b"Cookie: ***", b"Authorization: ***", b"proxy-authorization: ***"]
        cases = [
            ("malformed line after them", b"GET / HTTP/1.1\r\n" + credentials + b"Bad Key: v\r\n\r\n",
             False, all_three),
            ("a long head, cut where a value is", b"GET / HTTP/1.1\r\nX-A: " + b"a" * 150 + b"\r\n" +
             credentials + b"X-B: " + b"b" * 300 + b"\r\nBad Key: v\r\n\r\n", False,
             [b"Cookie: ***"]),
            ("a bare CR inside one", b"GET / HTTP/1.1\r\nCookie: a=" + secrets[0] + b"\rb\r\n\r\n",
             False, [b"Cookie: ***"]),
            ("a line folded into one", b"GET / HTTP/1.1\r\nCookie: a=1\r\n " + secrets[0] +
             b"\r\n\r\n", False, [b"Cookie: ***", b"\\r\\n ***"]),
            ("a head cut off", b"GET / HTTP/1.1\r\n" + credentials + b"Host: 127", True, all_three),
        ]
        for name, request, half_close, shown in cases:
            with self.subTest(name):
                answer, _ = self.refused(request, half_close=half_close)
                self.assertEqual(answer.status, 400)
                self.assertRegex(answer.body, rb"^error when reading request headers: .+\. "
                                              rb"Buffer size=%d, contents: \"" % len(request))
                for secret in secrets:
                    self.assertNotIn(secret, answer.body)
                for line in shown:
                    self.assertIn(line, answer.body)


if __name__ == "__main__":
    unittest.main()
