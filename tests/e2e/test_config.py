"""Black-box tests of the configuration document: the binary with --config naming a local file
or a loopback URL. Only loopback addresses are used; every wait is bounded; only processes
started here are ended, by their own handle."""

import http.server
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ADDRESS = "127.0.0.1"
TIMEOUT = 10.0


def binary():
    return os.path.abspath(os.environ["KV_BINARY"])


def child_env(extra=None):
    drop = {"EXPOSE_PORT", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
            "no_proxy", "ALL_PROXY", "all_proxy"}
    env = {k: v for k, v in os.environ.items() if k not in drop}
    env.update(extra or {})
    return env


def free_port():
    with socket.socket() as probe:
        probe.bind((ADDRESS, 0))
        return probe.getsockname()[1]


def run_to_exit(args, cwd=None, env=None):
    done = subprocess.run([binary()] + args, cwd=cwd, env=child_env(env), capture_output=True,
                          timeout=TIMEOUT, check=False)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def load_error(value, cause):
    return ("Unable to create input source with context: inner error: \n'Unable to load Yaml "
            f"file '{value}': inner error: \n'{cause}''")


def key_values(line):
    return dict((m.group(1), m.group(2) if m.group(2) is not None else m.group(3))
                for m in re.finditer(r'(\w[\w.]*)=(?:"((?:[^"\\]|\\.)*)"|(\S*))', line))


class Serving:
    """The binary started with `args`, once it accepts connections on `port`."""

    def __init__(self, args, port, env=None):
        self.port = port
        self.proc = subprocess.Popen([binary()] + args, env=child_env(env),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                with socket.create_connection((ADDRESS, port), timeout=1.0):
                    return
            except OSError:
                time.sleep(0.05)
        out, err = self.stop()
        raise AssertionError(f"not listening on {port}: {out!r} {err!r}")

    def get_status_line(self):
        with socket.create_connection((ADDRESS, self.port), timeout=TIMEOUT) as conn:
            conn.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            data = b""
            while b"\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
        return data.split(b"\r\n")[0]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            out, err = self.proc.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate(timeout=TIMEOUT)
        return out.decode(), err.decode()


class DocumentServer:
    """A loopback HTTP server in a thread that answers every GET with `status` and `body`."""

    def __init__(self, status, body):
        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *unused):
                pass

            def do_GET(self):
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = http.server.ThreadingHTTPServer((ADDRESS, 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://{ADDRESS}:{self.server.server_address[1]}/app.yaml"

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(TIMEOUT)


class ConfigDocumentTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def write(self, text, name="app.yaml"):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_help_command_runs_the_hook_first_and_a_missing_file_stops_it(self):
        status, out, err = run_to_exit(["--config", "missing.yaml", "help"], cwd=self.dir.name)
        self.assertEqual(status, 2, out + err)
        self.assertEqual(out, "")
        cause = "Cannot read from file: 'missing.yaml' because it does not exist."
        self.assertTrue(err.startswith("panic: " + load_error("missing.yaml", cause) + "\n"), err)

    def test_help_option_shows_help_without_reading_the_file(self):
        status, out, err = run_to_exit(["--config", "missing.yaml", "--help"], cwd=self.dir.name)
        self.assertEqual(status, 0, out + err)
        self.assertTrue(out.startswith("NAME:\n   kestrel-vitrine - "), out)

    def test_help_command_after_a_good_document_shows_help(self):
        path = self.write("port: 9090\n")
        status, out, err = run_to_exit(["--config", path, "help"])
        self.assertEqual(status, 0, out + err)
        self.assertTrue(out.startswith("NAME:\n"), out)

    def test_kind_mismatch_ends_the_start(self):
        path = self.write('port: "8080"\naddress: 10\n')
        status, out, err = run_to_exit(["--config", path])
        self.assertEqual(status, 2, out + err)
        self.assertTrue(err.startswith(
            "panic: Mismatched type for flag 'port'. Expected 'int' but actual is 'string'\n"), err)

    def test_directory_as_config_is_a_read_error(self):
        status, out, err = run_to_exit(["--config", self.dir.name, "help"])
        self.assertEqual(status, 2, out + err)
        cause = f"read {self.dir.name}: is a directory"
        self.assertTrue(err.startswith("panic: " + load_error(self.dir.name, cause) + "\n"), err)

    def test_password_of_a_url_never_shows(self):
        url = f"ftp://reader:hunter2@{ADDRESS}/app.yaml"
        status, out, err = run_to_exit(["--config", url, "help"])
        self.assertEqual(status, 2, out + err)
        shown = f"ftp://reader:***@{ADDRESS}/app.yaml"
        self.assertTrue(err.startswith(
            "panic: " + load_error(shown, f"scheme of {shown} is unsupported") + "\n"), err)
        self.assertNotIn("hunter2", out + err)

    def test_document_sets_address_port_and_debug_level(self):
        port = free_port()
        path = self.write(f"port: {port}\naddress: {ADDRESS}\nlog:\n  level: debug\n")
        server = Serving(["--config", path], port)
        try:
            self.assertEqual(server.get_status_line(), b"HTTP/1.1 200 OK")
        finally:
            out, _ = server.stop()
        # The start-up records are written, at debug; the stop that ends the test adds its own.
        records = [key_values(line) for line in out.splitlines() if line]
        records = [r for r in records if r.get("msg") not in ("stopping", "stopped")]
        self.assertTrue(records, out)
        self.assertTrue(all(r.get("level") == "debug" for r in records), out)
        started = [r for r in records if r.get("msg") == "started"]
        self.assertEqual([r.get("listenOn") for r in started], [f"{ADDRESS}:{port}"], out)

    def arguments_record(self, document, args=(), env=None):
        """The "Programm Arguments" record of a start whose listener cannot open: the document's
        address is IPv6, which the IPv4-only listener refuses, so nothing is ever bound."""
        path = self.write(document)
        status, out, err = run_to_exit(["--config", path] + list(args), env=env)
        self.assertEqual(status, 1, out + err)
        records = [key_values(line) for line in out.splitlines() if line]
        found = [r for r in records if r.get("msg") == "Programm Arguments"]
        self.assertEqual(len(found), 1, out)
        return found[0]

    def test_precedence_of_command_line_environment_and_document(self):
        document = "port: 9191\naddress: '::1'\nlog:\n  level: debug\nprofile: true\n"
        cases = [
            ("document alone", [], None, "9191", "true"),
            ("port option", ["--port=7070"], None, "7070", "true"),
            ("profile option false", ["--profile=false"], None, "9191", "false"),
            ("EXPOSE_PORT with a value", [], {"EXPOSE_PORT": "7000"}, "7000", "true"),
            ("EXPOSE_PORT present but empty", [], {"EXPOSE_PORT": ""}, "8080", "true"),
        ]
        for name, args, env, port, profiling in cases:
            with self.subTest(name):
                record = self.arguments_record(document, args, env)
                self.assertEqual((record.get("Port"), record.get("Address"), record.get("Profiling"),
                                  record.get("level")), (port, "::1", profiling, "debug"))

    def test_command_line_port_wins_over_the_document(self):
        document_port, port = free_port(), free_port()
        path = self.write(f"port: {document_port}\naddress: {ADDRESS}\n")
        server = Serving(["--config", path, f"--port={port}"], port)
        try:
            self.assertEqual(server.get_status_line(), b"HTTP/1.1 200 OK")
        finally:
            server.stop()

    def test_document_fetched_from_an_error_page_url(self):
        port = free_port()
        documents = DocumentServer(404, f"port: {port}\naddress: {ADDRESS}\n")
        try:
            server = Serving(["--config", documents.url], port)
            try:
                self.assertEqual(server.get_status_line(), b"HTTP/1.1 200 OK")
            finally:
                server.stop()
        finally:
            documents.close()


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False, verbosity=2).result.wasSuccessful() else 1)
