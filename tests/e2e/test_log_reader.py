"""A log reader that stops reading: standard output a pipe that is full and never read (a hung
log shipper, a terminal paused with Ctrl-S). It must cost records, never the server: the stop
ends within its grace time, accepting goes on under descriptor pressure, and the records that
could not be written are counted, the count reported once writing works again or at the end.
"""

import fcntl
import os
import resource
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvtest  # noqa: E402

GRACE = 10.0
F_SETPIPE_SZ = 1031
GET = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer",
                   "WARNING: ThreadSanitizer")


def full_pipe():
    """A one-page pipe whose every byte is taken: (read end, write end). The write end is
    blocking again when it is returned, as a process is normally given its standard output."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    return read_end, write_end


class PipeReader:
    """Reads a pipe (and closes it) from now on until its writers have all gone."""

    def __init__(self, fd):
        self.fd, self.data = fd, b""
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            while chunk := os.read(self.fd, 65536):
                self.data += chunk
        finally:
            os.close(self.fd)

    def records(self, seconds):
        """The records that came after the filler, once the writers have gone."""
        self.thread.join(seconds)
        return kvtest.log_records(self.data.lstrip(b"x").decode("utf-8", "replace"))


class StuckOutputServer:
    """The binary with standard output a full pipe that nobody reads (until `read_output`), and
    standard error in a file. Started again on another port if the chosen one was taken."""

    def __init__(self, args=(), nofile=None, cpus=None):
        kvtest.check_forced_engine()
        self.errors = tempfile.TemporaryFile()
        for _ in range(5):
            self.read_end, write_end = full_pipe()
            self.port = kvtest.free_port()

            def preexec(limit=nofile):
                if limit is not None:
                    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
                if cpus is not None:
                    os.sched_setaffinity(0, cpus)
            try:
                self.proc = subprocess.Popen(
                    [kvtest.binary(), "--address=" + kvtest.HOST, "--port=%d" % self.port] + list(args),
                    env=kvtest.child_env(), stdout=write_end, stderr=self.errors, preexec_fn=preexec)
            finally:
                os.close(write_end)
            kvtest.wait_until(lambda: self.proc.poll() is not None or kvtest.accepts(self.port),
                              kvtest.START_TIMEOUT)
            if self.proc.poll() is None and kvtest.accepts(self.port):
                return
            self.end()
            if "in use" not in self.err():
                break
        raise RuntimeError("the server did not start listening: %r" % self.err())

    def err(self):
        self.errors.seek(0)
        return self.errors.read().decode("utf-8", "replace")

    def read_output(self):
        """From now on standard output is read: writing works again."""
        reader, self.read_end = PipeReader(self.read_end), None
        return reader

    def stop(self):
        """SIGTERM; the seconds until the process ended (None when it had not after the grace
        time and more, and was killed)."""
        started = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(GRACE + 5)
            return time.monotonic() - started
        except subprocess.TimeoutExpired:
            return None
        finally:
            self.end()

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(kvtest.START_TIMEOUT)
        if self.read_end is not None:
            os.close(self.read_end)
            self.read_end = None

    def close(self):
        self.end()
        self.errors.close()


class StuckLogReader(unittest.TestCase):
    server = None

    def tearDown(self):
        if self.server is not None:
            self.server.end()
            report = [m for m in SANITIZER_MARKS if m in self.server.err()]
            self.server.close()
            self.assertEqual(report, [], "a sanitizer spoke")

    def test_sigterm_ends_the_process_within_the_grace_time(self):
        self.server = StuckOutputServer()
        self.assertEqual(kvtest.normalise_date(kvtest.exchange(
            self.server.port, b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n")),
            kvtest.index_response(close=True))
        with kvtest.Client(self.server.port) as idle:
            idle.send(GET)
            self.assertEqual(idle.read_response().normalised, kvtest.index_response())
            took = self.server.stop()
        print("SIGTERM with standard output full: ended after %s" %
              ("%.2f s" % took if took is not None else "more than %.0f s (killed)" % (GRACE + 5)),
              file=sys.stderr)
        self.assertIsNotNone(took, "the stop hung on its records")
        self.assertLess(took, GRACE)
        self.assertEqual(self.server.proc.returncode, -signal.SIGTERM)
        # "stopping" and "stopped" could not be written; standard output never took the count
        # either, so it went to standard error.
        self.assertEqual([(r.get("level"), r.get("msg"), r.get("dropped"))
                          for r in kvtest.log_records(self.server.err())],
                         [("warning", "log records dropped", "2")], self.server.err())

    def test_dropped_records_are_counted_once_writing_works_again(self):
        # The debug records of the start, as many as a run whose output is read writes, find the
        # output full.
        twin = kvtest.Server(["--log.level=debug"], split_stderr=True)
        twin.stop()
        starting = [r for r in kvtest.log_records(twin.out) if r.get("msg") not in ("stopping", "stopped")]
        self.assertGreaterEqual(len(starting), 3, twin.out)
        self.server = StuckOutputServer(["--log.level=debug"])
        reader = self.server.read_output()
        took = self.server.stop()
        self.assertIsNotNone(took)
        records = reader.records(kvtest.START_TIMEOUT)
        self.assertEqual([(r.get("level"), r.get("msg"), r.get("dropped")) for r in records],
                         [("warning", "log records dropped", str(len(starting))),
                          ("info", "stopping", None), ("info", "stopped", None)], reader.data[-2000:])
        self.assertEqual(self.server.err(), "")

    def test_a_failed_start_ends_with_its_status_however_full_standard_error_is(self):
        for args, status in ((["--config=/nonexistent/kv.yaml"], 2), (["--log.level=bogus"], 2)):
            with self.subTest(args=args):
                read_end, write_end = full_pipe()
                try:
                    started = time.monotonic()
                    proc = subprocess.Popen([kvtest.binary()] + args, env=kvtest.child_env(),
                                            stdout=subprocess.DEVNULL, stderr=write_end)
                    try:
                        proc.wait(GRACE)
                    except subprocess.TimeoutExpired:
                        proc.kill()
                        proc.wait(kvtest.START_TIMEOUT)
                    took = time.monotonic() - started
                finally:
                    os.close(read_end)
                    os.close(write_end)
                self.assertEqual(proc.returncode, status, "after %.1f s" % took)

    def test_newcomers_are_served_after_descriptor_pressure(self):
        # Several reactors, as a machine with a few CPUs has: the thread that resumes a paused
        # accept is the one that writes the engine's "connections reclaimed" warning.
        limit = 64
        cpus = sorted(os.sched_getaffinity(0))[:4]
        self.server = StuckOutputServer(nofile=limit, cpus=cpus)
        clients = []
        try:
            self.assertEqual(kvtest.normalise_date(kvtest.exchange(
                self.server.port, b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n")),
                kvtest.index_response(close=True))
            time.sleep(0.2)
            free = limit - len(os.listdir("/proc/%d/fd" % self.server.proc.pid))
            self.assertGreater(free, 0)
            # Twice as many keep-alive clients as descriptors are left, in two waves: the second
            # needs the first's connections reclaimed, and the warning about it finds the output
            # full.
            answered = 0
            for wave in range(2):
                batch = [kvtest.Client(self.server.port, timeout=5) for _ in range(free)]
                clients += batch
                for c in batch:
                    c.send(GET)
                answers = kvtest.first_answers(batch, 30)
                answered += sum(a is not None and a.normalised == kvtest.index_response() for a in answers)
                time.sleep(0.5)
            newcomers = []
            for _ in range(10):
                try:
                    newcomers.append(kvtest.normalise_date(kvtest.exchange(
                        self.server.port, b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", timeout=3)))
                except OSError as e:
                    newcomers.append(repr(e))
            served = sum(n == kvtest.index_response(close=True) for n in newcomers)
            print("%d reactors, %d descriptors, output full: %d of %d pressed clients answered, "
                  "%d of 10 newcomers served after" % (len(cpus), limit, answered, 2 * free, served),
                  file=sys.stderr)
            # How many of the pressed clients got their answer is the engine's business (its
            # descriptor tests hold it); here the point is the newcomers after.
            self.assertEqual(served, 10, newcomers)
        finally:
            for c in clients:
                c.close()
        reader = self.server.read_output()
        self.assertIsNotNone(self.server.stop())
        records = reader.records(kvtest.START_TIMEOUT)
        # The warning that found the output full is counted in the first record written after.
        self.assertGreaterEqual(len(records), 3, records)
        self.assertEqual(records[0].get("msg"), "log records dropped", records)
        self.assertGreaterEqual(int(records[0]["dropped"]), 1)
        # The engine's warnings go out once a second at most, so one about room made just before
        # the stop may come after "stopping"; nothing else may.
        messages = [r.get("msg") for r in records]
        self.assertEqual(messages[-1], "stopped", messages)
        self.assertIn("stopping", messages)
        self.assertEqual(set(messages[messages.index("stopping") + 1:-1]) - {"connections reclaimed"}, set(),
                         messages)


if __name__ == "__main__":
    unittest.main()
