"""The profiling service under overlapping CPU-profile and trace requests while the main service
is under load: one recording of each kind at a time, the others refused with their fixed texts,
no crash, every main-service answer exact, and no thread or POSIX timer left behind once the
recordings are over.

The service's port 6060 is fixed by the program. Other tests use it too, so this one waits for it
to be free and checks that the service it talks to belongs to its own process; when another
program keeps the port, the test is skipped.
"""

import http.client
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvtest  # noqa: E402

CPU_BUSY = b"Could not enable CPU profiling: cpu profiling already in use\n"
TRACE_BUSY = b"Could not enable tracing: tracing is already enabled\n"
ROUNDS = 6
PER_KIND = 3           # overlapping requests of each kind per round
LOAD_CONNECTIONS = 8
PORT_WAIT = 600        # seconds to wait for another test's program to let go of 6060
RECORD_SECONDS = 2     # long enough that all requests of a round arrive while one records


def pprof_port_free():
    import socket
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((kvtest.HOST, kvtest.PPROF_PORT))
            return True
        except OSError:
            return False


def pprof_get(path, timeout=60):
    """(status, headers, body) of one GET on the profiling service."""
    conn = http.client.HTTPConnection(kvtest.HOST, kvtest.PPROF_PORT, timeout=timeout)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, response.getheaders(), response.read()
    finally:
        conn.close()


def header(headers, name):
    values = [v for n, v in headers if n.lower() == name.lower()]
    return values[0] if values else None


def steadily_free(seconds):
    """The port stayed free for `seconds`: no other test is between two of its programs."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if not pprof_port_free():
            return False
        time.sleep(0.1)
    return True


def start_own_profiling_server():
    """A server with --profile whose profiling service is its own, or SkipTest."""
    deadline = time.monotonic() + PORT_WAIT
    while time.monotonic() < deadline:
        # A free spell of a few seconds: longer than the gaps between the programs of another
        # test that uses the port, so this test does not cut in between them.
        if not kvtest.wait_until(lambda: steadily_free(3.0), deadline - time.monotonic(), step=0.5):
            break
        server = kvtest.Server(["--profile"])
        if kvtest.wait_until(lambda: kvtest.accepts(kvtest.PPROF_PORT), 10):
            try:
                status, _, body = pprof_get("/debug/pprof/cmdline", timeout=10)
            except OSError:
                status, body = 0, b""
            # The command line names our own main port, so the service is ours.
            if status == 200 and ("--port=%d" % server.port).encode() in body.split(b"\0"):
                return server
        server.stop()  # another program won the port in between; wait for it again
    raise unittest.SkipTest("port 6060 stayed taken by another program for %d s; cannot test the "
                            "profiling service" % PORT_WAIT)


class MainServiceLoad:
    """Keep-alive clients on the main service, each checking every answer exactly."""

    def __init__(self, port, connections):
        self.port = port
        self.stop_flag = threading.Event()
        self.answers = 0
        self.failures = []
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.run, args=(i,)) for i in range(connections)]
        for t in self.threads:
            t.start()

    def run(self, index):
        n = 0
        try:
            with kvtest.Client(self.port, timeout=30) as c:
                while not self.stop_flag.is_set() and n < 200000:
                    path = b"/missing-%d-%d" % (index, n)
                    c.send(b"GET /?n=%d HTTP/1.1\r\n\r\nGET %s HTTP/1.1\r\n\r\n" % (n, path))
                    if c.read_response().normalised != kvtest.index_response():
                        raise AssertionError("answer to GET /?n=%d" % n)
                    if c.read_response().normalised != kvtest.not_found_response(b"GET", path):
                        raise AssertionError("answer to GET %r" % path)
                    n += 2
        except Exception as e:  # noqa: BLE001 - reported by the test
            with self.lock:
                self.failures.append("load client %d after %d answers: %r" % (index, n, e))
        with self.lock:
            self.answers += n

    def stop(self):
        self.stop_flag.set()
        for t in self.threads:
            t.join(60)
        return not any(t.is_alive() for t in self.threads)


class ProfilingUnderLoad(unittest.TestCase):
    def setUp(self):
        self.server = start_own_profiling_server()

    def tearDown(self):
        alive = self.server.alive()
        self.server.stop()
        self.assertTrue(alive, "the server died: %r" % self.server.log[-4000:])
        self.assertEqual(self.server.sanitizer_report(), "")

    def record_round(self):
        """Starts PER_KIND CPU profiles and PER_KIND traces of RECORD_SECONDS together; returns
        the answers by kind."""
        results = {"profile": [], "trace": []}
        lock = threading.Lock()
        barrier = threading.Barrier(2 * PER_KIND)

        def one(kind):
            barrier.wait(10)
            try:
                answer = pprof_get("/debug/pprof/%s?seconds=%d" % (kind, RECORD_SECONDS))
            except OSError as e:
                answer = (0, [], repr(e).encode())
            with lock:
                results[kind].append(answer)

        threads = [threading.Thread(target=one, args=(kind,))
                   for kind in ("profile", "trace") for _ in range(PER_KIND)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertFalse(any(t.is_alive() for t in threads), "a recording never ended")
        return results

    def check_round(self, results, number):
        for kind, busy, magic in (("profile", CPU_BUSY, b"\x1f\x8b"), ("trace", TRACE_BUSY, None)):
            answers = results[kind]
            ok = [a for a in answers if a[0] == 200]
            refused = [a for a in answers if a[0] != 200]
            self.assertEqual(len(ok), 1, "round %d %s: want one recording, got %r"
                             % (number, kind, [(a[0], a[2][:80]) for a in answers]))
            status, headers, body = ok[0]
            self.assertEqual(header(headers, "Content-Disposition"),
                             'attachment; filename="%s"' % kind)
            self.assertGreater(len(body), 0)
            if magic:
                self.assertTrue(body.startswith(magic), "a CPU profile is gzip data: %r" % body[:8])
            for status, headers, body in refused:
                self.assertEqual((status, body), (500, busy), "round %d %s" % (number, kind))
                self.assertEqual(header(headers, "Content-Type"), kvtest.PLAIN)
                self.assertEqual(header(headers, "X-Content-Type-Options"), "nosniff")
                self.assertIsNone(header(headers, "Content-Disposition"))

    def test_one_recording_at_a_time_under_load_and_nothing_left_behind(self):
        # One recording of each kind first: whatever the profiler sets up once is there before
        # the threads and timers are counted.
        self.check_round(self.record_round(), 0)
        time.sleep(0.5)
        tasks_before = self.server.threads()
        timers_before = self.server.posix_timers()
        load = MainServiceLoad(self.server.port, LOAD_CONNECTIONS)
        timers_during = []
        try:
            for number in range(1, ROUNDS + 1):
                sampler = threading.Timer(RECORD_SECONDS / 2, lambda: timers_during.append(
                    self.server.posix_timers()))
                sampler.start()
                results = self.record_round()
                sampler.join(5)
                self.check_round(results, number)
                self.assertTrue(self.server.alive(), "the server died in round %d" % number)
        finally:
            stopped = load.stop()
        self.assertTrue(stopped, "main-service clients hung")
        self.assertEqual(load.failures, [])
        self.assertGreater(load.answers, 0)
        print("profiling under load: %d main-service answers during %d rounds; tasks %d, "
              "POSIX timers %s before, %s while recording" % (load.answers, ROUNDS, tasks_before,
                                                            timers_before, timers_during),
              file=sys.stderr)

        # The recordings and their connections are over: their threads and timers are gone.
        self.assertTrue(kvtest.wait_until(lambda: self.server.threads() <= tasks_before, 5),
                        "tasks: %d before, %d after" % (tasks_before, self.server.threads()))
        if timers_before is None:
            print("POSIX timers not shown in /proc on this system: not counted", file=sys.stderr)
        else:
            self.assertTrue(any(t is not None and t > timers_before for t in timers_during),
                            "no CPU timers seen while recording: %r" % timers_during)
            self.assertTrue(kvtest.wait_until(
                lambda: self.server.posix_timers() <= timers_before, 5),
                "POSIX timers: %d before, %d after" % (timers_before, self.server.posix_timers()))
        # The profiler is free again for the next caller.
        status, _, body = pprof_get("/debug/pprof/profile?seconds=1")
        self.assertEqual(status, 200, body[:200])
        status, _, body = pprof_get("/debug/pprof/trace?seconds=0.2")
        self.assertEqual(status, 200, body[:200])


    def test_recordings_whose_clients_leave_end_and_free_the_profiler(self):
        time.sleep(0.3)
        tasks_before = self.server.threads()
        timers_before = self.server.posix_timers()
        for kind, busy in (("profile", CPU_BUSY), ("trace", TRACE_BUSY)):
            with self.subTest(kind):
                # A 30-second recording whose client goes away after half a second.
                leaver = kvtest.Client(kvtest.PPROF_PORT)
                leaver.send(b"GET /debug/pprof/%s?seconds=30 HTTP/1.1\r\nHost: localhost\r\n\r\n"
                            % kind.encode())
                time.sleep(0.5)
                status, _, body = pprof_get("/debug/pprof/%s?seconds=1" % kind)
                self.assertEqual((status, body), (500, busy), "the first one is still recording")
                leaver.reset()
                # The recording stops soon after; the next caller records.
                freed = kvtest.wait_until(
                    lambda: pprof_get("/debug/pprof/%s?seconds=0.2" % kind if kind == "trace"
                                      else "/debug/pprof/profile?seconds=1")[0] == 200, 10,
                    step=0.2)
                self.assertTrue(freed, "the profiler stayed busy after its client left")
        self.assertTrue(kvtest.wait_until(lambda: self.server.threads() <= tasks_before, 5),
                        "tasks: %d before, %d after" % (tasks_before, self.server.threads()))
        if timers_before is not None:
            self.assertTrue(kvtest.wait_until(
                lambda: self.server.posix_timers() <= timers_before, 5),
                "POSIX timers: %d before, %d after" % (timers_before, self.server.posix_timers()))


if __name__ == "__main__":
    unittest.main()
