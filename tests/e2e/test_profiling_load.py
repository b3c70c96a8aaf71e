"""The profiling service under overlapping CPU-profile and trace requests while the main service
is under load: one recording of each kind at a time, the others refused with their fixed texts,
no crash, every main-service answer exact, and no thread or POSIX timer left behind once the
recordings are over.

The service's port 6060 is fixed by the program. The script runs in a network of its own where it
can (see kvtest); elsewhere it takes turns at the port with the other profiling tests, waits for
it to be free and checks that the service it talks to belongs to its own process, and when
another program keeps the port, the test is skipped.
"""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvtest  # noqa: E402
from kvtest import pprof_get  # noqa: E402

CPU_BUSY = b"Could not enable CPU profiling: cpu profiling already in use\n"
TRACE_BUSY = b"Could not enable tracing: tracing is already enabled\n"
ROUNDS = 6
PER_KIND = 3           # overlapping requests of each kind per round
LOAD_CONNECTIONS = 8
RECORD_SECONDS = 2     # long enough that all requests of a round arrive while one records


def header(headers, name):
    values = [v for n, v in headers if n.lower() == name.lower()]
    return values[0] if values else None


def setUpModule():
    kvtest.take_pprof_port_turn()


def tearDownModule():
    kvtest.give_back_pprof_port_turn()


class ProfilingUnderLoad(unittest.TestCase):
    def setUp(self):
        self.server = kvtest.start_own_profiling_server()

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
        load = kvtest.MainServiceLoad(self.server.port, LOAD_CONNECTIONS)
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
    kvtest.run_in_own_network()
    unittest.main()
