"""The graceful stop on SIGTERM and SIGINT: the listener closes, every request whose head had
arrived is answered (the answer carrying "Connection: close"), idle keep-alive connections close
once idle for half a second, the rest get at most the grace time, and the process then ends by the signal itself,
so whoever waits for it sees the status an unhandled signal gives. A second signal ends the
wait at once.
"""

import os
import signal
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvtest  # noqa: E402

GRACE = 10.0
GET = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
SLOW_HEAD = (b"GET /slow-head-%d HTTP/1.1\r\nHost: 127", b".0.0.1\r\n\r\n")
SLOW_BODY = (b"PUT /slow-body-%d HTTP/1.1\r\nContent-Length: 200\r\n\r\n" + b"b" * 50, b"b" * 150)




def stop_records(server):
    return [r for r in kvtest.log_records(server.out) if r.get("msg") in ("stopping", "stopped")]


class PipelinedLoad:
    """Keep-alive clients sending three pipelined requests in one write, then reading the three
    answers, until the server closes. Every answer is checked exactly; "Connection: close" may
    come only on the last answer of a batch, and a batch may lose answers only as a whole, when
    the server closed the connection while it was idle (the request then had not arrived)."""

    def __init__(self, port, clients, seconds=60):
        self.port = port
        self.deadline = time.monotonic() + seconds
        self.lock = threading.Lock()
        self.failures = []
        self.batches = 0
        self.closed_by_answer = 0
        self.closed_while_idle = 0
        self.threads = [threading.Thread(target=self.run, args=(i,)) for i in range(clients)]
        for t in self.threads:
            t.start()

    def expected(self, index, n):
        return [kvtest.index_response(), kvtest.not_found_response(b"GET", b"/p-%d-%d" % (index, n)),
                kvtest.index_response(head=True)]

    def run(self, index):
        n, outcome = 0, None
        try:
            with kvtest.Client(self.port, timeout=30) as c:
                while outcome is None and n < 100000 and time.monotonic() < self.deadline:
                    try:
                        c.send(GET + b"GET /p-%d-%d HTTP/1.1\r\n\r\nHEAD / HTTP/1.1\r\n\r\n" % (index, n))
                    except OSError:
                        outcome = "idle"
                        break
                    for i, want in enumerate(self.expected(index, n)):
                        try:
                            answer = c.read_response(head_request=(i == 2))
                        except ConnectionError:
                            if i != 0:
                                raise AssertionError("batch %d lost answers %d to 2" % (n, i))
                            outcome = "idle"
                            break
                        close = answer.header("Connection") == "close"
                        if close and i != 2:
                            raise AssertionError("batch %d: answer %d closes before the last" % (n, i))
                        if close:
                            want = want.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n", 1)
                            outcome = "answer"
                        if answer.normalised != want:
                            raise AssertionError("batch %d answer %d: %r" % (n, i, answer.raw))
                    n += 1
                if outcome == "answer" and not c.closed_by_server(5):
                    raise AssertionError("still open after its Connection: close answer")
        except Exception as e:  # noqa: BLE001 - reported by the test
            with self.lock:
                self.failures.append("client %d after %d batches: %r" % (index, n, e))
        with self.lock:
            self.batches += n
            self.closed_by_answer += outcome == "answer"
            self.closed_while_idle += outcome == "idle"

    def join(self, seconds):
        end = time.monotonic() + seconds
        for t in self.threads:
            t.join(max(0.0, end - time.monotonic()))
        return not any(t.is_alive() for t in self.threads)


class StopFixture(unittest.TestCase):
    def start(self, *args):
        self.server = kvtest.Server(list(args), split_stderr=True)
        self.assertEqual(kvtest.normalise_date(kvtest.exchange(
            self.server.port, b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n")),
            kvtest.index_response(close=True))
        return self.server

    def tearDown(self):
        self.server.stop()
        self.assertEqual(self.server.sanitizer_report(), "")

    def signal(self, number):
        self.server.proc.send_signal(number)
        return time.monotonic()

    def wait_for_end(self, started, seconds):
        """Waits for the process to end; returns its status and the time since `started`."""
        self.server.proc.wait(seconds)
        ended = time.monotonic() - started
        self.server.stop()  # collects what it wrote
        return self.server.proc.returncode, ended


def send_buffer_limit():
    """The most a socket's send buffer grows to here (the kernel tunes it up to this)."""
    try:
        with open("/proc/sys/net/ipv4/tcp_wmem") as f:
            return int(f.read().split()[2])
    except (OSError, ValueError, IndexError):
        return 4 << 20


# GETs of the page (an answer eight times the size of its request) with a numbered one every
# hundred, enough that their answers overflow the server's send buffer.
UNREAD_COUNT = (send_buffer_limit() // 140 * 3 // 2 // 100 + 1) * 100


def unread_requests():
    return b"".join(b"GET /many-%d HTTP/1.1\r\n\r\n" % i if i % 100 == 99 else
                    b"GET / HTTP/1.1\r\n\r\n" for i in range(UNREAD_COUNT))


class UnderLoad(StopFixture):
    def check_unread_answers(self, data):
        answers, rest = kvtest.split_responses(data)
        self.assertEqual((len(answers), rest), (UNREAD_COUNT, b""), "answers to the unread requests")
        last = UNREAD_COUNT - 1
        for i, a in enumerate(answers):
            want = (kvtest.not_found_response(b"GET", b"/many-%d" % i, close=(i == last))
                    if i % 100 == 99 else kvtest.index_response())
            if a.normalised != want:
                self.fail("answer %d of the unread requests: %r" % (i, a.raw))

    def test_sigterm_under_pipelined_and_slow_load_loses_no_answer(self):
        server = self.start()
        load = PipelinedLoad(server.port, 8)
        time.sleep(1.0)
        slow_heads = [server.connect() for _ in range(5)]
        slow_bodies = [server.connect() for _ in range(5)]
        for i, c in enumerate(slow_heads):
            c.send(SLOW_HEAD[0] % i)
        for i, c in enumerate(slow_bodies):
            c.send(SLOW_BODY[0] % i)
        # A client that sends many requests and reads nothing: their answers fill the server's
        # socket, so the server stops reading, and most of the requests wait unread.
        blocked = socket.socket()
        blocked.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        blocked.connect((kvtest.HOST, server.port))
        blocked.settimeout(10)
        blocked.sendall(unread_requests())
        idle = [server.connect() for _ in range(5)]
        for c in idle:
            c.send(GET)
            self.assertEqual(c.read_response().normalised, kvtest.index_response())
        time.sleep(0.3)  # every byte sent so far has arrived

        started = self.signal(signal.SIGTERM)
        self.assertTrue(all(c.closed_by_server(2) for c in idle), "idle connections closed at once")
        for c in idle:
            c.close()
        self.assertTrue(kvtest.wait_until(lambda: not kvtest.accepts(server.port), 2),
                        "the listener still accepts")
        # The requests being read are finished after the signal and answered, with a close.
        for i, c in enumerate(slow_heads):
            c.send(SLOW_HEAD[1])
        for i, c in enumerate(slow_bodies):
            time.sleep(0.1)
            c.send(SLOW_BODY[1])
        for kind, clients in (("head", slow_heads), ("body", slow_bodies)):
            for i, c in enumerate(clients):
                answer = c.read_response()
                method = b"GET" if kind == "head" else b"PUT"
                self.assertEqual(answer.normalised, kvtest.not_found_response(
                    method, b"/slow-%s-%d" % (kind.encode(), i), close=True))
                self.assertTrue(c.closed_by_server(5))
                c.close()
        data = b""
        while True:
            chunk = blocked.recv(262144)
            if not chunk:
                break
            data += chunk
        blocked.close()
        self.check_unread_answers(data)
        self.assertTrue(load.join(GRACE), "load clients still running")
        self.assertEqual(load.failures, [])

        status, took = self.wait_for_end(started, GRACE + 5)
        print("stopped in %.2f s under load: %d pipelined batches, %d load connections closed "
              "by their last answer, %d while idle" % (took, load.batches, load.closed_by_answer,
                                                       load.closed_while_idle), file=sys.stderr)
        self.assertEqual(status, -signal.SIGTERM)
        self.assertLess(took, GRACE)
        begun, ended = stop_records(server)
        self.assertEqual((begun["level"], begun["signal"]), ("info", "SIGTERM"))
        self.assertEqual((ended["level"], ended["cut"]), ("info", "0"))
        self.assertGreaterEqual(int(ended["drained"]), 8 + 5 + 5 + 1 + 5)


class Ending(StopFixture):
    def test_without_connections_the_process_ends_at_once_by_the_same_signal(self):
        for number, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")):
            with self.subTest(name):
                server = self.start()
                with server.connect() as c:  # idle keep-alive: closed at once
                    c.send(GET)
                    c.read_response()
                    status, took = self.wait_for_end(self.signal(number), 5)
                self.assertEqual(status, -number)
                self.assertLess(took, 2.0)
                records = stop_records(server)
                self.assertEqual([(r["msg"], r.get("signal"), r.get("cut")) for r in records],
                                 [("stopping", name, None), ("stopped", None, "0")])
                # Our idle connection, and the start-up exchange's connection when the server
                # was still waiting for that client's end as the signal came.
                self.assertIn(records[1].get("drained"), ("1", "2"))

    def test_a_connection_still_held_at_the_grace_time_is_cut(self):
        server = self.start()
        with server.connect() as held:
            held.send(SLOW_HEAD[0] % 0)
            time.sleep(0.2)
            status, took = self.wait_for_end(self.signal(signal.SIGTERM), GRACE + 5)
        print("a held connection was cut after %.2f s" % took, file=sys.stderr)
        self.assertEqual(status, -signal.SIGTERM)
        self.assertGreaterEqual(took, GRACE - 0.5)
        self.assertEqual(stop_records(server)[-1]["cut"], "1")

    def test_a_second_signal_ends_the_wait_at_once(self):
        server = self.start()
        with server.connect() as held:
            held.send(SLOW_HEAD[0] % 0)
            time.sleep(0.2)
            self.signal(signal.SIGTERM)
            time.sleep(0.5)
            self.assertTrue(server.alive(), "the held connection keeps the process")
            status, took = self.wait_for_end(self.signal(signal.SIGINT), 5)
        self.assertEqual(status, -signal.SIGINT)
        self.assertLess(took, 2.0)
        self.assertEqual([r["msg"] for r in stop_records(server)], ["stopping"])


class AtTheDescriptorLimit(StopFixture):
    """A stop with every descriptor taken and connections waiting in the listen queue gave up on
    the queue at the first EMFILE and shut the listener, so the kernel reset every one of them."""
    LIMIT = 64
    WAITING = 20

    def test_what_waits_in_the_listen_queue_is_answered(self):
        self.server = kvtest.Server(nofile=self.LIMIT, split_stderr=True)
        server = self.server
        held, waiting = [], []
        try:
            time.sleep(0.2)
            # Every free descriptor taken by an idle kept-alive connection.
            for _ in range(self.LIMIT - server.open_fds()):
                c = server.connect(timeout=5)
                c.send(GET)
                held.append(c)
            self.assertTrue(all(a is not None for a in kvtest.first_answers(held, 20)))
            for _ in range(self.WAITING):
                c = server.connect(timeout=10)
                c.send(GET)
                waiting.append(c)
            started = self.signal(signal.SIGTERM)
            answers = []
            for c in waiting:
                try:
                    data = c.read_to_end()
                    answers.append(kvtest.normalise_date(data) if data else b"nothing")
                except OSError as e:
                    answers.append(repr(e).encode())
            status, took = self.wait_for_end(started, GRACE + 5)
        finally:
            for c in held + waiting:
                c.close()
        outcomes = [b"answered" if a in (kvtest.index_response(), kvtest.index_response(close=True))
                    else a[:40] for a in answers]
        print("stop at %d descriptors: %d waiting, outcomes %r, ended after %.2f s"
              % (self.LIMIT, self.WAITING, sorted(set(outcomes)), took), file=sys.stderr)
        self.assertEqual(outcomes, [b"answered"] * self.WAITING)
        self.assertEqual(status, -signal.SIGTERM)
        self.assertLess(took, GRACE)


class PortAfterTheStop(unittest.TestCase):
    """An io_uring server's listener stayed bound for some milliseconds after its process had
    ended (the kernel tore down what the ring still held later), so binding its port right after
    the stop failed with "Address already in use"."""
    ROUNDS = 8

    def test_the_port_is_free_as_soon_as_the_process_has_ended(self):
        in_use = 0
        for _ in range(self.ROUNDS):
            server = kvtest.Server()
            try:
                with server.connect() as c:
                    c.send(GET)
                    c.read_response()
                server.proc.send_signal(signal.SIGTERM)
                server.proc.wait(GRACE + 5)
                # A plain bind, without address reuse: any socket left on the port refuses it.
                with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                    try:
                        s.bind((kvtest.HOST, server.port))
                    except OSError:
                        in_use += 1
            finally:
                server.stop()
            self.assertEqual(server.sanitizer_report(), "")
        print("port still in use right after the stop: %d of %d" % (in_use, self.ROUNDS),
              file=sys.stderr)
        self.assertEqual(in_use, 0)


class ProfilingService(unittest.TestCase):
    def setUp(self):
        kvtest.take_pprof_port_turn()

    def tearDown(self):
        kvtest.give_back_pprof_port_turn()

    def test_the_profiling_service_stops_accepting_with_the_web_service(self):
        server = kvtest.start_own_profiling_server()
        try:
            with server.connect() as held:
                held.send(SLOW_HEAD[0] % 0)
                time.sleep(0.2)
                server.proc.send_signal(signal.SIGTERM)
                self.assertTrue(kvtest.wait_until(lambda: not kvtest.accepts(kvtest.PPROF_PORT), 2),
                                "port 6060 still accepts")
                self.assertTrue(server.alive())
                held.send(SLOW_HEAD[1])
                self.assertEqual(held.read_response().normalised,
                                 kvtest.not_found_response(b"GET", b"/slow-head-0", close=True))
            server.proc.wait(5)
        finally:
            server.stop()
        self.assertEqual(server.proc.returncode, -signal.SIGTERM)
        self.assertEqual(server.sanitizer_report(), "")


if __name__ == "__main__":
    kvtest.run_in_own_network()
    unittest.main()
