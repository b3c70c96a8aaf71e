"""Client faults against the built binary: clients that vanish half-way, reset, half-close, stop
reading while they keep sending, and a process that starts many times over. The server must
answer what can still be answered, free every connection it can no longer serve, keep its memory
bounded, and keep serving everyone else.
"""

import bisect
import os
import selectors
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvtest  # noqa: E402

GET = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
PARTIAL_HEAD = b"GET /half HTTP/1.1\r\nHost: 127.0"
PARTIAL_LENGTH_BODY = b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\nqq"
PARTIAL_CHUNKED_BODY = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                        b"10\r\nzz")


class ServerFixture(unittest.TestCase):
    def setUp(self):
        self.server = kvtest.Server()
        # Reactors and the date clock are up once the first answer has gone out.
        self.assertEqual(self.probe(), kvtest.index_response(close=True))
        self.base_fds = self.server.open_fds()

    def tearDown(self):
        alive = self.server.alive()
        self.server.stop()
        self.assertTrue(alive, "the server died: %r" % self.server.log[-4000:])
        self.assertEqual(self.server.sanitizer_report(), "")

    def probe(self):
        raw = kvtest.exchange(self.server.port, b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n")
        return kvtest.normalise_date(raw)

    def assert_connections_freed(self, what, base=None):
        """The server holds no more descriptors than `base` (default: at the start) once the
        clients have gone: every connection it could no longer serve was closed."""
        base = self.base_fds if base is None else base
        # Accepting is in order: once a later connection is answered, all earlier ones were
        # accepted; their reactors then get a few seconds to notice the end of each.
        self.assertEqual(self.probe(), kvtest.index_response(close=True))
        freed = kvtest.wait_until(lambda: self.server.open_fds() <= base, 5)
        self.assertTrue(freed, "%s: the server still holds %d more descriptors than before"
                        % (what, self.server.open_fds() - base))


def abandon(port, data, ending, pause):
    """One client that sends `data` and goes away without reading (FIN or reset)."""
    c = kvtest.Client(port)
    try:
        if data:
            c.send(data)
    except OSError:
        pass
    if pause:
        time.sleep(pause)
    if ending == "reset":
        c.reset()
    else:
        c.close()


class ClientsThatLeave(ServerFixture):
    CASES = [
        ("before sending anything", b""),
        ("in the middle of the head", PARTIAL_HEAD),
        ("in the middle of a Content-Length body", PARTIAL_LENGTH_BODY),
        ("in the middle of a chunked body", PARTIAL_CHUNKED_BODY),
        ("after the request, before the answer", GET),
        ("after 2000 pipelined requests, reading nothing", GET * 2000),
        ("after a refused request", b"GARBAGE\r\n\r\n"),
    ]

    def test_every_connection_is_freed_however_the_client_leaves(self):
        for name, data in self.CASES:
            for ending in ("close", "reset"):
                for pause in (0, 0.2):
                    label = "left %s (%s%s)" % (name, ending, " after a pause" if pause else "")
                    with self.subTest(label):
                        base = self.server.open_fds()
                        threads = [threading.Thread(target=abandon,
                                                    args=(self.server.port, data, ending, pause))
                                   for _ in range(10)]
                        for t in threads:
                            t.start()
                        for t in threads:
                            t.join(30)
                        self.assert_connections_freed(label, base)

    def test_other_clients_are_served_while_clients_leave(self):
        stop = threading.Event()
        failures = []

        def leaver():
            i = 0
            while not stop.is_set() and i < 300:
                name, data = self.CASES[i % len(self.CASES)]
                abandon(self.server.port, data, "reset" if i % 2 else "close", 0)
                i += 1

        leavers = [threading.Thread(target=leaver) for _ in range(4)]
        for t in leavers:
            t.start()
        try:
            with self.server.connect() as c:
                for i in range(300):
                    c.send(GET + b"GET /missing-%d HTTP/1.1\r\n\r\n" % i)
                    if c.read_response().normalised != kvtest.index_response():
                        failures.append("answer %d to GET /" % i)
                    if c.read_response().normalised != kvtest.not_found_response(
                            b"GET", b"/missing-%d" % i):
                        failures.append("answer %d to GET /missing" % i)
        finally:
            stop.set()
            for t in leavers:
                t.join(60)
        self.assertEqual(failures, [])
        self.assert_connections_freed("after the leavers")


class UnfinishedRequests(ServerFixture):
    CLIENTS = 400

    def test_many_unfinished_requests_neither_delay_others_nor_lose_their_own_bytes(self):
        # Each client stops in the middle of its head or body and waits; there is no time limit,
        # so they all stay, and each keeps what it sent so far.
        pieces = [
            (b"GET /unfinished-%d HTTP/1.1\r\nHost: 127.", b"0.0.1\r\n\r\n", "404"),
            (b"PUT /put-%d HTTP/1.1\r\nContent-Length: 10\r\n\r\n01234", b"56789", "404"),
            (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", b"cde\r\n0\r\n\r\n",
             "405"),
        ]
        clients = []
        for i in range(self.CLIENTS):
            first, _, _ = pieces[i % len(pieces)]
            c = self.server.connect()
            c.send(first % i if b"%d" in first else first)
            clients.append(c)
        try:
            with self.server.connect() as other:
                for i in range(100):
                    other.send(GET)
                    self.assertEqual(other.read_response().normalised, kvtest.index_response())
            for i, c in enumerate(clients):
                c.send(pieces[i % len(pieces)][1])
            answers = kvtest.first_answers(clients, 20)
            for i, answer in enumerate(answers):
                first, _, kind = pieces[i % len(pieces)]
                if kind == "405":
                    self.assertIsNotNone(answer, "client %d" % i)
                    self.assertEqual((answer.status, answer.body), (405, b"Method Not Allowed"))
                else:
                    method, path = first.split(b" ")[:2]
                    self.assertEqual(answer.normalised if answer else None,
                                     kvtest.not_found_response(method, path % i), "client %d" % i)
        finally:
            for c in clients:
                c.close()
        self.assert_connections_freed("after the unfinished requests")


class HalfClosingClients(ServerFixture):
    def half_close(self, data, pause=0.0):
        with self.server.connect() as c:
            c.send(data)
            if pause:
                time.sleep(pause)
            c.sock.shutdown(socket.SHUT_WR)
            return c.read_to_end()

    def test_answers_still_arrive_after_the_client_shuts_its_sending_side(self):
        raw = self.half_close(GET)
        self.assertEqual(kvtest.normalise_date(raw), kvtest.index_response())
        answers, rest = kvtest.split_responses(self.half_close(
            GET + b"GET /two HTTP/1.1\r\n\r\n" + b"HEAD / HTTP/1.1\r\n\r\n"), head_requests=(2,))
        self.assertEqual(rest, b"")
        self.assertEqual([a.normalised for a in answers],
                         [kvtest.index_response(), kvtest.not_found_response(b"GET", b"/two"),
                          kvtest.index_response(head=True)])
        # Far more answers than the socket buffers hold: all of them still go out, in order,
        # before the server closes.
        many = b"".join(b"GET /many-%d HTTP/1.1\r\n\r\n" % i for i in range(5000))
        answers, rest = kvtest.split_responses(self.half_close(many))
        self.assertEqual(rest, b"")
        self.assertEqual(len(answers), 5000)
        for i, a in enumerate(answers):
            self.assertEqual(a.normalised, kvtest.not_found_response(b"GET", b"/many-%d" % i))
        # A body that was sent whole is read and the request answered.
        answers, rest = kvtest.split_responses(self.half_close(
            b"PUT /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"))
        self.assertEqual([a.normalised for a in answers], [kvtest.not_found_response(b"PUT", b"/p")])

    def test_nothing_or_empty_lines_then_a_half_close_is_a_quiet_close(self):
        self.assertEqual(self.half_close(b""), b"")
        self.assertEqual(self.half_close(b"\r\n\r\n"), b"")
        self.assertEqual(kvtest.normalise_date(self.half_close(GET + b"\r\n")),
                         kvtest.index_response())

    def test_a_request_cut_off_by_a_half_close_is_refused(self):
        for name, data in [("head", PARTIAL_HEAD), ("Content-Length body", PARTIAL_LENGTH_BODY),
                           ("chunked body", PARTIAL_CHUNKED_BODY)]:
            with self.subTest(name):
                answers, rest = kvtest.split_responses(self.half_close(data, pause=0.1))
                self.assertEqual(len(answers), 1, answers)
                self.assertEqual(rest, b"")
                self.assertEqual(answers[0].status, 400, answers[0])
                self.assertEqual(answers[0].header("Connection"), "close")

    def test_a_body_cut_off_by_a_half_close_in_the_same_moment_is_refused(self):
        # The cut-off body and the end of stream arrive together, so one read brings the head,
        # part of the body and the end: the server must still see the end and answer.
        for name, data in [("Content-Length body", PARTIAL_LENGTH_BODY),
                           ("chunked body", PARTIAL_CHUNKED_BODY)]:
            with self.subTest(name):
                clients = []
                for _ in range(20):
                    c = self.server.connect()
                    c.send(data)
                    c.sock.shutdown(socket.SHUT_WR)
                    clients.append(c)
                unanswered = len(wait_for_refusals(clients, 5))
                for c in clients:
                    c.close()
                self.assertEqual(unanswered, 0,
                                 "%d of 20 clients got no 400 and no close" % unanswered)


def wait_for_refusals(clients, seconds):
    """Reads all clients at once until each has a 400 and the server's close, or time runs out;
    returns the clients that got neither."""
    sel = selectors.DefaultSelector()
    data = {}
    for c in clients:
        c.sock.setblocking(False)
        sel.register(c.sock, selectors.EVENT_READ, c)
        data[c] = b""
    open_ = set(clients)
    deadline = time.monotonic() + seconds
    while open_ and time.monotonic() < deadline:
        for key, _ in sel.select(0.1):
            c = key.data
            try:
                chunk = c.sock.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except ConnectionError:
                chunk = b""
            if chunk:
                data[c] += chunk
            else:
                sel.unregister(c.sock)
                open_.discard(c)
    sel.close()
    failed = list(open_)
    for c in clients:
        if c in open_:
            continue
        answers, rest = kvtest.split_responses(data[c])
        if len(answers) != 1 or answers[0].status != 400 or rest:
            failed.append(c)
    return failed


class SlowReader(ServerFixture):
    SEND_LIMIT = 20 << 20  # pipelined request bytes the client tries to push without reading
    STALL = 1.0            # seconds without progress that count as "the server stopped reading"

    def test_a_client_that_stops_reading_is_paused_and_costs_bounded_memory(self):
        rss_before = self.server.rss_kib()
        # Each request is large, most answers are the index page, every 64th a 404 naming its
        # number, so order and completeness can be checked when the answers are finally read.
        pad = b"p" * 300

        def request(n):
            if n % 64 == 63:
                return b"GET /missing-%d HTTP/1.1\r\nX-Pad: %s\r\n\r\n" % (n, pad)
            return b"GET /?n=%d HTTP/1.1\r\nX-Pad: %s\r\n\r\n" % (n, pad)

        slow = socket.create_connection((kvtest.HOST, self.server.port))
        slow.setblocking(False)
        stream = bytearray()  # every request byte made so far
        ends = []             # where each request ends in `stream`
        sent_bytes = 0
        last_progress = time.monotonic()
        deadline = time.monotonic() + 30
        peak_rss = rss_before
        rounds = 0
        while sent_bytes < self.SEND_LIMIT and time.monotonic() < deadline:
            while len(stream) - sent_bytes < 262144:
                stream += request(len(ends))
                ends.append(len(stream))
            try:
                n = slow.send(stream[sent_bytes:sent_bytes + 262144])
            except BlockingIOError:
                n = 0
            if n:
                sent_bytes += n
                last_progress = time.monotonic()
            elif time.monotonic() - last_progress > self.STALL:
                break
            else:
                time.sleep(0.01)
            rounds += 1
            if rounds % 20 == 0:
                peak_rss = max(peak_rss, self.server.rss_kib())
        self.assertLess(sent_bytes, self.SEND_LIMIT,
                        "the server read all %d bytes without the client reading" % sent_bytes)
        # Requests whose every byte the kernel took, and the one cut in two (if any).
        sent_requests = bisect.bisect_right(ends, sent_bytes)
        cut = sent_requests < len(ends) and (sent_requests == 0 or ends[sent_requests - 1]
                                             != sent_bytes)
        tail = bytes(stream[sent_bytes:ends[sent_requests]]) if cut else b""
        expected_count = sent_requests + (1 if cut else 0)

        # While the slow reader is stuck, others are served at once and exactly.
        with self.server.connect() as other:
            for i in range(50):
                other.send(GET)
                self.assertEqual(other.read_response().normalised, kvtest.index_response())
        time.sleep(0.5)
        rss_stalled = self.server.rss_kib()
        peak_rss = max(peak_rss, rss_stalled)
        growth_mib = (peak_rss - rss_before) / 1024.0
        print("slow reader: %d bytes (%d requests) taken before the stall; server RSS %d KiB -> "
              "peak %d KiB" % (sent_bytes, sent_requests, rss_before, peak_rss), file=sys.stderr)
        self.assertLess(growth_mib, 64, "the server buffered for a client that does not read")

        # The client now reads everything: every answer, in order, none lost. The cut request is
        # completed first, then the sending side is shut so the server closes when it is done.
        slow.setblocking(True)
        slow.settimeout(30)
        sender = threading.Thread(target=lambda: (slow.sendall(tail), slow.shutdown(socket.SHUT_WR)))
        sender.start()
        data = bytearray()
        count = 0
        offset = 0
        bad = None
        while True:
            chunk = slow.recv(1 << 20)
            if not chunk:
                break
            data += chunk
            while True:
                response, used = kvtest.parse_response(data, False, offset)
                if response is None:
                    break
                want = (kvtest.not_found_response(b"GET", b"/missing-%d" % count)
                        if count % 64 == 63 else kvtest.index_response())
                if bad is None and response.normalised != want:
                    bad = (count, response.raw, want)
                count += 1
                offset = used
            if offset > (1 << 20):
                del data[:offset]
                offset = 0
        sender.join(30)
        slow.close()
        self.assertIsNone(bad, "answer %r" % (bad,))
        self.assertEqual(count, expected_count, "answers to the requests sent")
        self.assert_connections_freed("after the slow reader")


class RepeatedStarts(unittest.TestCase):
    """Start-up does not depend on luck: a process that stops before it serves (a deadlock
    while its threads are being created, say) shows up in a few percent of starts, so the
    program is started many times and each start must answer."""
    STARTS = 100
    AT_ONCE = 10

    def test_every_start_serves(self):
        hung = []
        for first in range(0, self.STARTS, self.AT_ONCE):
            servers = [kvtest.Server() for _ in range(self.AT_ONCE)]
            clients = []
            try:
                for s in servers:
                    c = s.connect(timeout=5)
                    c.send(GET)
                    clients.append(c)
                answers = kvtest.first_answers(clients, 5)
                for i, (s, a) in enumerate(zip(servers, answers)):
                    if a is None or a.normalised != kvtest.index_response():
                        hung.append("start %d (pid %d): %r" % (first + i, s.pid, a))
            finally:
                for c in clients:
                    c.close()
                for s in servers:
                    s.stop()
        self.assertEqual(hung, [], "%d of %d starts never answered" % (len(hung), self.STARTS))



if __name__ == "__main__":
    unittest.main()
