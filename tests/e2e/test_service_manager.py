"""The server under a service manager, played here as systemd plays it: a listening socket passed
as descriptor 3 (LISTEN_FDS, LISTEN_PID), and the notifications read from NOTIFY_SOCKET. The
passed socket is served as it is and still listens after the server's stop (the next instance
takes what queued); readiness, stop and reload are reported; SIGHUP reloads with the new document
in the same process and loses no request of a steady load, while a document that no longer loads
is refused and serving goes on; a passed descriptor that is no listening socket ends the start.
"""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvtest  # noqa: E402

GET = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
GET_CLOSE = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def read_answer(conn, pending=b""):
    """One whole answer from `conn` (bytes after it are returned too); None at an early end."""
    data = pending
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = int([line.split(b":", 1)[1] for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:")][0])
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        rest += chunk
    return head + b"\r\n\r\n" + rest[:length], rest[length:]


class Load:
    """Keep-alive clients and clients with a connection per request, until stopped (60 s at
    most). Every request sent must get its whole 200 answer; a connection refused counts too."""

    def __init__(self, port, keep_alive=2, per_request=2):
        self.port, self.done, self.lock = port, threading.Event(), threading.Lock()
        self.answered, self.failures = 0, []
        self.deadline = time.monotonic() + 60
        self.threads = [threading.Thread(target=self.keep_alive) for _ in range(keep_alive)]
        self.threads += [threading.Thread(target=self.per_request) for _ in range(per_request)]
        for t in self.threads:
            t.start()

    def running(self):
        return not self.done.is_set() and time.monotonic() < self.deadline

    def count(self, answer, what):
        with self.lock:
            if answer is not None and answer.startswith(b"HTTP/1.1 200 OK\r\n"):
                self.answered += 1
            else:
                self.failures.append(what)

    def keep_alive(self):
        while self.running():
            try:
                conn = socket.create_connection((kvtest.HOST, self.port), timeout=10)
            except OSError as e:
                self.count(None, "connect: %s" % e)
                continue
            with conn:
                rest = b""
                while self.running():
                    try:
                        conn.sendall(GET)
                        answer, rest = read_answer(conn, rest)
                    except OSError as e:
                        answer = None
                        rest = str(e).encode()
                    self.count(answer, "keep-alive: %r" % rest)
                    if answer is None or b"Connection: close" in answer:
                        break

    def per_request(self):
        while self.running():
            try:
                with socket.create_connection((kvtest.HOST, self.port), timeout=10) as conn:
                    conn.sendall(GET_CLOSE)
                    answer, _ = read_answer(conn)
            except OSError as e:
                answer = None
                self.count(answer, "per request: %s" % e)
                continue
            self.count(answer, "per request: early end")

    def stop(self):
        self.done.set()
        for t in self.threads:
            t.join(30)
        return self.answered, self.failures


class Managed:
    """The binary started as a service manager starts it: `listener` (a listening socket of the
    test's, or any descriptor) becomes its descriptor 3, LISTEN_PID its own process id, and its
    notifications arrive on a datagram socket of the test's. Its output goes to a file."""

    def __init__(self, args=(), listener=None, env=None):
        self.scratch = tempfile.TemporaryDirectory(prefix="kv-manager-")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(os.path.join(self.scratch.name, "notify"))
        self.notify.settimeout(kvtest.START_TIMEOUT)
        self.output = open(os.path.join(self.scratch.name, "out"), "w+b")
        fd = listener.fileno()
        move = "" if fd == 3 else "exec 3<&%d %d<&-; " % (fd, fd)
        script = move + 'export LISTEN_PID=$$ LISTEN_FDS=1; exec "$0" "$@"'
        self.proc = subprocess.Popen(
            ["/bin/sh", "-c", script, kvtest.binary()] + list(args),
            env=kvtest.child_env(dict(env or {}, NOTIFY_SOCKET=self.notify.getsockname())),
            stdout=self.output, stderr=subprocess.STDOUT, pass_fds=(fd,))

    def next_notification(self):
        return self.notify.recv(4096).decode()

    def wait_for(self, word):
        """The notifications up to and including the first that holds `word`."""
        seen = []
        while not seen or word not in seen[-1]:
            seen.append(self.next_notification())
        return seen

    def out(self):
        self.output.seek(0)
        return self.output.read().decode("utf-8", "replace")

    def end(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(kvtest.START_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.notify.close()
        self.output.close()
        self.scratch.cleanup()
        return self.proc.returncode


def listening_socket():
    s = socket.socket()
    s.bind((kvtest.HOST, 0))
    s.listen(128)
    return s


class PassedListener(unittest.TestCase):
    def setUp(self):
        self.listener = listening_socket()
        self.addCleanup(self.listener.close)
        self.port = self.listener.getsockname()[1]

    def start(self, args=(), env=None):
        server = Managed(args, self.listener, env)
        self.addCleanup(server.end)
        ready = server.wait_for("READY=1")
        self.assertEqual(ready[-1], "READY=1\nSTATUS=serving on %s:%d" % (kvtest.HOST, self.port))
        return server

    def get(self):
        with socket.create_connection((kvtest.HOST, self.port), timeout=10) as conn:
            conn.sendall(GET_CLOSE)
            return read_answer(conn)[0]

    def test_it_serves_the_passed_socket_and_leaves_it_listening_when_it_stops(self):
        # Its own address and port are not the socket's: the socket wins, with a warning.
        server = self.start(["--log.level=debug", "--port=1"])
        self.assertTrue(self.get().startswith(b"HTTP/1.1 200 OK"))
        server.proc.send_signal(signal.SIGTERM)
        stopping = server.wait_for("STOPPING=1")[-1]
        self.assertTrue(stopping.startswith("STOPPING=1\nSTATUS=stopping on SIGTERM"), stopping)
        self.assertEqual(server.proc.wait(kvtest.START_TIMEOUT), -signal.SIGTERM)
        records = kvtest.log_records(server.out())
        passed = [r for r in records if r.get("msg") == "listener passed"]
        self.assertEqual([r["level"] for r in passed], ["debug", "warning"])
        self.assertEqual(passed[1]["configured"], "0.0.0.0:1")
        # The socket still listens: what connects now waits for the next instance.
        with socket.create_connection((kvtest.HOST, self.port), timeout=5):
            self.listener.settimeout(5)
            self.listener.accept()[0].close()

    def test_a_reload_keeps_the_process_and_the_socket_and_loses_no_request(self):
        with tempfile.NamedTemporaryFile("w", suffix=".yaml", delete=False) as doc:
            doc.write("log:\n  level: info\n")
        self.addCleanup(os.unlink, doc.name)
        server = self.start(["--config", doc.name])
        load = Load(self.port)
        try:
            time.sleep(0.3)
            for level in ("debug", "info"):
                with open(doc.name, "w") as f:
                    f.write("log:\n  level: %s\n" % level)
                server.proc.send_signal(signal.SIGHUP)
                seen = server.wait_for("READY=1")
                self.assertTrue(any(n.startswith("RELOADING=1") for n in seen), seen)
                self.assertEqual(seen[-1], "READY=1\nSTATUS=serving on %s:%d" % (kvtest.HOST, self.port))
                self.assertIsNone(server.proc.poll())
                time.sleep(0.3)
        finally:
            answered, failures = load.stop()
        print("two reloads under load: %d requests answered, %d failed" % (answered, len(failures)))
        self.assertEqual(failures, [])
        self.assertGreater(answered, 20)
        out = server.out()
        # The image started at debug by the first reload wrote its start-up records.
        self.assertIn('msg="logger setup" log-level=debug', out)
        self.assertEqual([r["msg"] for r in kvtest.log_records(out)
                          if r.get("msg", "").startswith("reload")],
                         ["reloading", "reloaded", "reloading", "reloaded"])

    def test_a_document_that_no_longer_loads_is_refused_and_serving_goes_on(self):
        with tempfile.NamedTemporaryFile("w", suffix=".yaml", delete=False) as doc:
            doc.write("port: 8080\n")
        self.addCleanup(os.unlink, doc.name)
        server = self.start(["--config", doc.name])
        with open(doc.name, "w") as f:
            f.write('port: "8080"\n')
        server.proc.send_signal(signal.SIGHUP)
        refused = server.wait_for("READY=1")[-1]
        self.assertIn("the last reload was refused: ", refused)
        self.assertTrue(self.get().startswith(b"HTTP/1.1 200 OK"))
        records = [r for r in kvtest.log_records(server.out()) if r.get("msg") == "reload refused"]
        self.assertEqual(len(records), 1)
        self.assertEqual(records[0]["level"], "error")
        self.assertIn("Mismatched type for flag 'port'", records[0]["error"])

    def test_a_passed_descriptor_that_is_no_listening_socket_ends_the_start(self):
        for what in ("file", "connected socket"):
            with self.subTest(passed=what):
                if what == "file":
                    passed = open(os.devnull, "rb")
                else:
                    passed = socket.create_connection((kvtest.HOST, self.port))
                self.addCleanup(passed.close)
                server = Managed((), passed)
                status = server.proc.wait(kvtest.START_TIMEOUT)
                out = server.out()
                server.end()
                self.assertEqual(status, 1, out)
                fatal = [r for r in kvtest.log_records(out) if r.get("level") == "fatal"]
                self.assertEqual(len(fatal), 1, out)
                self.assertEqual(fatal[0]["msg"], "net.listen")
                self.assertIn("passed socket", fatal[0]["error"])


class StartedByHand(unittest.TestCase):
    def test_a_reload_serves_on_the_same_port_and_a_later_stop_still_refuses_newcomers(self):
        server = kvtest.Server()
        try:
            pid = server.proc.pid
            server.proc.send_signal(signal.SIGHUP)
            answers = 0
            for _ in range(20):
                with socket.create_connection((kvtest.HOST, server.port), timeout=10) as conn:
                    conn.sendall(GET_CLOSE)
                    answers += read_answer(conn)[0].startswith(b"HTTP/1.1 200 OK")
                time.sleep(0.05)
            self.assertEqual(answers, 20)
            self.assertIsNone(server.proc.poll())
            self.assertEqual(server.proc.pid, pid)
            # The listener is still the program's own after the reload: a stop shuts it, so a
            # newcomer is refused while a kept-alive connection that has just been answered
            # holds the drain open.
            with socket.create_connection((kvtest.HOST, server.port), timeout=10) as held:
                held.sendall(GET)
                self.assertIsNotNone(read_answer(held)[0])
                server.proc.send_signal(signal.SIGTERM)
                time.sleep(0.2)
                self.assertIsNone(server.proc.poll(), "the drain waits for the idle connection")
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection((kvtest.HOST, server.port), timeout=5).close()
        finally:
            server.stop()
        self.assertEqual([r["msg"] for r in kvtest.log_records(server.out)
                          if r.get("msg", "").startswith("reload")], ["reloading", "reloaded"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
