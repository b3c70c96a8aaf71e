"""Black-box tests of the program's start-up records: their order, both line forms, the refusal
of an unknown log level, a log reader that went away, and the syslog priorities a line carries
when standard output is the journal."""

import errno
import os
import pty
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvtest  # noqa: E402

TIME = r'time="\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z"'


def read_lines(proc, count, timeout=kvtest.START_TIMEOUT):
    """The first `count` lines the process writes to its piped standard output."""
    data, deadline = b"", time.monotonic() + timeout
    fd = proc.stdout.fileno()
    while data.count(b"\n") < count and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            data += chunk
    return [line.decode("utf-8", "replace") + "\n" for line in data.split(b"\n")[:count] if line]


class StartUpRecords(unittest.TestCase):
    def test_debug_level_writes_the_three_start_up_records_in_order(self):
        server = kvtest.Server(["--log.level=DEBUG"], split_stderr=True)
        try:
            lines = read_lines(server.proc, 3)
        finally:
            server.stop()
        port = server.port
        expected = [
            TIME + r" level=debug msg=\"logger setup\" log-level=debug\n",
            TIME + r" level=debug msg=\"Programm Arguments\" Address=127\.0\.0\.1 Port=%d "
            r"Profiling=false\n" % port,
            TIME + r" level=debug msg=started appStart=kestrel-vitrine "
            r"listenOn=\"127\.0\.0\.1:%d\"\n" % port,
        ]
        self.assertEqual(len(lines), 3, lines)
        for pattern, line in zip(expected, lines):
            self.assertRegex(line, "^" + pattern + "$")

    def test_default_level_writes_nothing_on_a_successful_start(self):
        server = kvtest.Server(split_stderr=True)
        try:
            with server.connect() as conn:
                conn.send(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
                self.assertEqual(conn.read_response().status, 200)
        finally:
            server.stop()
        # Only the stop that ends the test writes: its two info records.
        self.assertRegex(server.out, "^" + TIME + r" level=info msg=stopping signal=SIGTERM\n" +
                         TIME + r" level=info msg=stopped cut=0 drained=\d+\n$")

    def test_unknown_level_is_refused_before_anything_is_served(self):
        for value in ("bogus", " info", "info "):
            with self.subTest(value=value):
                status, out, err = kvtest.run_to_exit(["--log.level", value, "--port", "0"])
                self.assertEqual(status, 2)
                self.assertEqual(out, "")
                self.assertIn('"%s"' % value, err)
                self.assertIn("panic, fatal, error, warn, warning, info, debug, trace", err)


def start_serving(port, env=None, **popen):
    """The binary at debug level on `port`, once it accepts connections (or has ended)."""
    proc = subprocess.Popen([kvtest.binary(), "--address=127.0.0.1", "--port=%d" % port,
                             "--log.level=debug"], env=env or kvtest.child_env(), **popen)
    kvtest.wait_until(lambda: proc.poll() is not None or kvtest.accepts(port), kvtest.START_TIMEOUT)
    return proc


def get_page(port):
    return kvtest.normalise_date(kvtest.exchange(port, b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n"))


class LogReaderFaults(unittest.TestCase):
    def test_a_log_reader_that_went_away_costs_records_not_the_process(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        port = kvtest.free_port()
        try:
            proc = start_serving(port, stdout=write_end, stderr=subprocess.PIPE)
        finally:
            os.close(write_end)
        try:
            self.assertIsNone(proc.poll(), "ended by its first record")
            self.assertEqual(get_page(port), kvtest.index_response(close=True))
        finally:
            proc.terminate()
            _, err = proc.communicate(timeout=kvtest.START_TIMEOUT)
        self.assertEqual(proc.returncode, -signal.SIGTERM)
        lines = err.decode().splitlines()
        # logger setup, the two start-up records and the two of the stop: each one line.
        self.assertEqual(len(lines), 5, lines)
        for line in lines:
            self.assertEqual(line, "Failed to write to log, " + os.strerror(errno.EPIPE))

    def test_started_with_descriptors_0_1_and_2_closed(self):
        port = kvtest.free_port()
        proc = start_serving(port, preexec_fn=close_standard_descriptors)
        try:
            self.assertIsNone(proc.poll(), "ended at start")
            for fd in (0, 1, 2):
                self.assertEqual(os.readlink("/proc/%d/fd/%d" % (proc.pid, fd)), "/dev/null",
                                 "descriptor %d" % fd)
            self.assertEqual(get_page(port), kvtest.index_response(close=True))
        finally:
            proc.terminate()
            proc.wait(kvtest.START_TIMEOUT)
        self.assertEqual(proc.returncode, -signal.SIGTERM)


def close_standard_descriptors():
    for fd in (0, 1, 2):
        os.close(fd)


def journal_name(path):
    """What the service manager puts in JOURNAL_STREAM for a stream: "device:inode"."""
    about = os.stat(path)
    return "%d:%d" % (about.st_dev, about.st_ino)


# What journald reads at the start of a line, by level: fatal is critical (the process ends).
PRIORITY = {"fatal": "<2>", "error": "<3>", "warning": "<4>", "info": "<6>", "debug": "<7>"}


class JournalPriorities(unittest.TestCase):
    """Standard output (or error) redirected to a file that JOURNAL_STREAM names stands in for
    the journal's stream: each line then starts with its syslog priority."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="kv-journal-")
        self.journal = os.path.join(self.scratch.name, "journal")
        open(self.journal, "w").close()
        self.addCleanup(self.scratch.cleanup)

    def serve_and_stop(self, journal_stream):
        """The lines a debug-level run that serves one page and stops writes to the file."""
        port = kvtest.free_port()
        with open(self.journal, "w") as out:
            proc = start_serving(port, stdout=out, stderr=subprocess.DEVNULL,
                                 env=kvtest.child_env({"JOURNAL_STREAM": journal_stream}))
        try:
            self.assertIsNone(proc.poll(), "ended at start")
            self.assertEqual(get_page(port), kvtest.index_response(close=True))
        finally:
            proc.terminate()
            proc.wait(kvtest.START_TIMEOUT)
        with open(self.journal) as f:
            return f.read().splitlines()

    def test_each_record_carries_its_priority_only_when_the_journal_is_standard_output(self):
        elsewhere = os.path.join(self.scratch.name, "elsewhere")
        open(elsewhere, "w").close()
        for name, stream, prefixed in (("this file", journal_name(self.journal), True),
                                       ("another file", journal_name(elsewhere), False),
                                       ("malformed", journal_name(self.journal) + "x", False)):
            with self.subTest(names=name):
                lines = self.serve_and_stop(stream)
                # logger setup, the two start-up records and the two of the stop.
                self.assertEqual(len(lines), 5, lines)
                for line in lines:
                    level = re.search(r" level=(\w+) ", line).group(1)
                    want = PRIORITY[level] if prefixed else ""
                    self.assertRegex(line, "^" + re.escape(want) + TIME + " level=")
                self.assertIn("level=info msg=stopping", lines[-2])

    def test_a_fatal_start_is_critical_in_the_journal(self):
        with socket.socket() as taken:
            taken.bind((kvtest.HOST, 0))
            taken.listen()
            port = taken.getsockname()[1]
            env = {"JOURNAL_STREAM": journal_name(self.journal)}
            with open(self.journal, "w") as out:
                listen = subprocess.run([kvtest.binary(), "--address=127.0.0.1", "--port=%d" % port],
                                        stdout=out, stderr=subprocess.PIPE, env=kvtest.child_env(env),
                                        timeout=kvtest.START_TIMEOUT, check=False)
            with open(self.journal) as f:
                record = f.read()
            # The failed start's panic goes to standard error: every line of it critical.
            with open(self.journal, "w") as err:
                panic = subprocess.run([kvtest.binary(), "--config=/nonexistent/kv.yaml"],
                                       stdout=subprocess.DEVNULL, stderr=err, env=kvtest.child_env(env),
                                       timeout=kvtest.START_TIMEOUT, check=False)
            with open(self.journal) as f:
                panic_lines = f.read().splitlines()
        self.assertEqual(listen.returncode, 1)
        self.assertRegex(record, "^<2>" + TIME + r" level=fatal msg=net\.listen error=.* "
                         r"method=runApp package=kestrel-vitrine\n$")
        self.assertEqual(panic.returncode, 2)
        self.assertGreater(len(panic_lines), 3, panic_lines)
        self.assertTrue(panic_lines[0].startswith("<2>panic: "), panic_lines)
        for line in panic_lines:
            self.assertTrue(line.startswith("<2>"), line)


class ColouredForm(unittest.TestCase):
    def test_a_terminal_gets_coloured_records_counting_seconds_from_start(self):
        port = kvtest.free_port()
        master, slave = pty.openpty()
        proc = subprocess.Popen([kvtest.binary(), "--address=127.0.0.1", "--port=%d" % port,
                                 "--log.level=debug"], stdout=slave, stderr=subprocess.DEVNULL,
                                env=kvtest.child_env())
        os.close(slave)
        output = b""
        try:
            deadline = time.monotonic() + kvtest.START_TIMEOUT
            while output.count(b"\n") < 3 and time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 0.2)
                if ready:
                    output += os.read(master, 4096)
        finally:
            proc.terminate()
            proc.wait(kvtest.START_TIMEOUT)
            os.close(master)
        first = output.split(b"\r\n")[0] if b"\r\n" in output else output.split(b"\n")[0]
        self.assertEqual(first, b"\x1b[37mDEBUG  \x1b[0m[0000] " + b"logger setup".ljust(44) +
                         b"  \x1b[37mlog-level\x1b[0m=debug")
        self.assertRegex(output.decode(), r"\x1b\[37mlistenOn\x1b\[0m=\"127\.0\.0\.1:%d\"" % port)


if __name__ == "__main__":
    unittest.main()
