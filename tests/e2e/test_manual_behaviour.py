"""The manual page's lists of signals and exit statuses held against the binary: every signal the
SIGNALS section names has its behaviour tried here (and nothing is tried that it does not name),
and every exit status of EXIT STATUS is produced with the lines the page says go with it."""

import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvtest  # noqa: E402

SOURCE = os.environ.get("KV_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
MAN_PAGE = os.path.join(SOURCE, "man", "kestrel-vitrine.1")


def section(name):
    with open(MAN_PAGE) as f:
        text = f.read()
    return text.split("\n.SH %s\n" % name, 1)[1].split("\n.SH ", 1)[0]


def entries(body):
    """{tag words: entry text} of a section's .TP list, the tag's font requests and quotes
    removed (".BR SIGTERM \", \" SIGINT" gives "SIGTERM", "SIGINT")."""
    found = {}
    for item in ("\n" + body).split("\n.TP\n")[1:]:
        tag, _, rest = item.partition("\n")
        words = re.findall(r'[A-Z0-9+]+', re.sub(r'^\.\w+\s*', "", tag))
        for word in words:
            found[word] = rest.split("\n.PP\n", 1)[0]
    return found


def quoted_bold(text):
    """The texts the entry sets in bold within quotes: .B "panic: " gives 'panic: '."""
    return re.findall(r'^\.B "([^"]+)"$', text, re.M)


def italic_names(text):
    return re.findall(r'^\.RI \( ([\w.]+) \)', text, re.M)


def get(port):
    with socket.create_connection((kvtest.HOST, port), timeout=10) as conn:
        conn.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = b""
        while chunk := conn.recv(65536):
            data += chunk
    return data


class FileServer:
    """The binary serving on a free loopback port, its output in a file that can be read while
    it runs."""

    def __init__(self):
        self.output = tempfile.TemporaryFile()
        self.port = kvtest.free_port()
        self.proc = subprocess.Popen([kvtest.binary(), "--address", kvtest.HOST, "--port",
                                      str(self.port)], env=kvtest.child_env(),
                                     stdout=self.output, stderr=subprocess.STDOUT)
        if not kvtest.wait_until(lambda: kvtest.accepts(self.port), kvtest.START_TIMEOUT):
            self.end()
            raise AssertionError("the server did not start: " + self.out())

    def messages(self):
        return [r.get("msg") for r in kvtest.log_records(self.out())]

    def out(self):
        self.output.seek(0)
        return self.output.read().decode("utf-8", "replace")

    def end(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(kvtest.START_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


class Signals(unittest.TestCase):
    def start(self):
        server = FileServer()
        self.addCleanup(server.output.close)
        self.addCleanup(server.end)
        return server

    def ends_gracefully(self, sig):
        server = self.start()
        server.proc.send_signal(sig)
        self.assertEqual(server.proc.wait(kvtest.START_TIMEOUT), -sig)
        self.assertEqual([m for m in server.messages() if m in ("stopping", "stopped")],
                         ["stopping", "stopped"])

    def keeps_serving(self, sig, records):
        server = self.start()
        server.proc.send_signal(sig)
        # Whatever the signal sets going is over once its last record is written.
        if records:
            self.assertTrue(kvtest.wait_until(lambda: records[-1] in server.messages(), 10),
                            server.out())
        for _ in range(10):
            self.assertTrue(get(server.port).startswith(b"HTTP/1.1 200 OK"))
        self.assertIsNone(server.proc.poll())
        self.assertEqual([m for m in server.messages() if m.startswith("reload")], records)

    def test_every_signal_of_the_manual_page_does_what_it_says(self):
        checks = {
            "SIGTERM": lambda: self.ends_gracefully(signal.SIGTERM),
            "SIGINT": lambda: self.ends_gracefully(signal.SIGINT),
            "SIGHUP": lambda: self.keeps_serving(signal.SIGHUP, ["reloading", "reloaded"]),
            "SIGPIPE": lambda: self.keeps_serving(signal.SIGPIPE, []),
            # The profiler's own: the page says not to send them, which is nothing to try.
            "SIGPROF": None, "SIGRTMIN+5": None,
        }
        named = entries(section("SIGNALS"))
        self.assertEqual(sorted(named), sorted(checks))
        for name, check in checks.items():
            if check is not None:
                with self.subTest(signal=name):
                    check()


class ExitStatuses(unittest.TestCase):
    def test_every_exit_status_of_the_manual_page_comes_with_its_lines(self):
        named = entries(section("EXIT STATUS"))
        self.assertEqual(sorted(named), ["0", "1", "2", "3"])

        status, out, _ = kvtest.run_to_exit(["--version"])
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith("kestrel-vitrine version"), out)

        # Status 1: each fatal record the page names that a start can be made to meet.
        taken = socket.socket()
        taken.bind((kvtest.HOST, 0))
        taken.listen(1)
        with taken:
            meets = {
                "net.listen": (["--address", kvtest.HOST, "--port", str(taken.getsockname()[1])], {}),
                "engine": (["--address", kvtest.HOST, "--port", "0"], {"KESTREL_VITRINE_ENGINE": "bogus"}),
            }
            records = italic_names(named["1"])
            self.assertEqual(records, ["net.listen", "engine", "http.Serve", "execve"])
            for record, (args, env) in meets.items():
                with self.subTest(status=1, record=record):
                    status, out, _ = kvtest.run_to_exit(args, env=env)
                    self.assertEqual(status, 1, out)
                    fatal = [r for r in kvtest.log_records(out) if r.get("level") == "fatal"]
                    self.assertEqual([r["msg"] for r in fatal], [record])

        # Status 2: the lines the page quotes begin standard error, in the order it names them.
        lines = quoted_bold(named["2"])
        self.assertEqual(len(lines), 2)
        for args, line in ((["--port=x"], lines[0]), (["--log.level=bogus"], lines[1])):
            with self.subTest(status=2, args=args):
                status, _, err = kvtest.run_to_exit(args)
                self.assertEqual(status, 2, err)
                self.assertTrue(err.startswith(line), err)

        status, _, err = kvtest.run_to_exit(["help", "nope"])
        self.assertEqual(status, 3)
        self.assertTrue(err.startswith(quoted_bold(named["3"])[0]), err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
