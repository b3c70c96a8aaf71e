"""Helpers for black-box tests of the web service: start the built binary on a free loopback
port, talk raw HTTP/1.1 to it, and read its answers byte for byte.

Only processes started here are ever ended, by their own handle. Every wait is bounded.
"""

import email.utils
import os
import re
import socket
import subprocess
import time

ADDRESS = "127.0.0.1"
START_TIMEOUT = 10.0
READ_TIMEOUT = 5.0
IMF_FIXDATE = re.compile(
    rb"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    rb"\d{4} \d{2}:\d{2}:\d{2} GMT")


def binary():
    path = os.environ.get("KV_BINARY")
    if not path:
        raise RuntimeError("KV_BINARY must name the built kestrel-vitrine binary")
    return path


def child_env(extra=None):
    env = {k: v for k, v in os.environ.items() if k != "EXPOSE_PORT"}
    if extra:
        env.update(extra)
    return env


def free_port():
    """A port the system just handed out on loopback; free again once this returns."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind((ADDRESS, 0))
        return probe.getsockname()[1]


def run_to_exit(args, env=None, timeout=START_TIMEOUT):
    """Runs the binary to its end; returns (status, stdout, stderr)."""
    done = subprocess.run([binary()] + args, env=child_env(env), capture_output=True,
                          timeout=timeout, check=False)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode(
        "utf-8", "replace")


class ServerProcess:
    """The binary serving on a free loopback port. Retries with another port when the chosen one
    was taken between probing and listening."""

    def __init__(self, extra_args=(), env=None, attempts=5):
        last_output = ""
        for _ in range(attempts):
            self.port = free_port()
            args = [binary(), f"--address={ADDRESS}", f"--port={self.port}"] + list(extra_args)
            self.proc = subprocess.Popen(args, env=child_env(env), stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE)
            if self._wait_until_listening():
                return
            out, err = self.proc.communicate(timeout=START_TIMEOUT)
            last_output = out.decode("utf-8", "replace") + err.decode("utf-8", "replace")
            if "in use" not in last_output:
                break
        raise RuntimeError(f"the server did not start listening: {last_output!r}")

    def _wait_until_listening(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with socket.create_connection((ADDRESS, self.port), timeout=1.0):
                    return True
            except OSError:
                time.sleep(0.05)
        self.stop()
        return False

    def connect(self):
        return Connection(self.port)

    def stop(self):
        """Ends the process this object started; returns (stdout, stderr) as text."""
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            out, err = self.proc.communicate(timeout=START_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate(timeout=START_TIMEOUT)
        return out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


class Response:
    def __init__(self, raw_head, body):
        self.raw_head = raw_head
        self.body = body
        lines = raw_head[:-4].split(b"\r\n")
        self.status_line = lines[0]
        self.status = int(lines[0].split(b" ")[1])
        self.header_lines = lines[1:]
        self.headers = []
        for line in self.header_lines:
            name, _, value = line.partition(b": ")
            self.headers.append((name.decode("latin-1"), value.decode("latin-1")))

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[0] if values else None

    @property
    def raw(self):
        return self.raw_head + self.body


class Connection:
    """One client connection with its own receive buffer, so that pipelined answers can be
    read one by one."""

    def __init__(self, port, timeout=READ_TIMEOUT):
        self.sock = socket.create_connection((ADDRESS, port), timeout=timeout)
        self.buffer = b""

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed by the server; unread bytes {self.buffer!r}")
        self.buffer += chunk

    def read_exact(self, count):
        while len(self.buffer) < count:
            self._fill()
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def read_response(self, head_request=False):
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        end = self.buffer.index(b"\r\n\r\n") + 4
        raw_head, self.buffer = self.buffer[:end], self.buffer[end:]
        response = Response(raw_head, b"")
        length = response.header("Content-Length")
        bodiless = head_request or response.status < 200 or response.status in (204, 304)
        if length is not None and not bodiless:
            response.body = self.read_exact(int(length))
        return response

    def closed_by_server(self, timeout=READ_TIMEOUT):
        """True when the server closes the connection with nothing more to read."""
        self.sock.settimeout(timeout)
        try:
            return self.buffer == b"" and self.sock.recv(1) == b""
        except ConnectionResetError:
            return self.buffer == b""
        except socket.timeout:
            return False

    def still_open(self, timeout=0.3):
        """True when the server neither closed the connection nor sent anything unasked."""
        self.sock.settimeout(timeout)
        try:
            self.sock.recv(1, socket.MSG_PEEK)
            return False  # closed (b"") or bytes nobody asked for
        except ConnectionResetError:
            return False
        except socket.timeout:
            return self.buffer == b""
        finally:
            self.sock.settimeout(READ_TIMEOUT)


def check_date(testcase, value):
    """The Date value is an IMF-fixdate within a few seconds of now."""
    raw = value.encode("latin-1") if isinstance(value, str) else value
    testcase.assertRegex(raw, b"^" + IMF_FIXDATE.pattern + b"$")
    stamp = email.utils.parsedate_to_datetime(raw.decode())
    testcase.assertEqual(email.utils.format_datetime(stamp, usegmt=True), raw.decode(),
                         "weekday and date agree")
    testcase.assertLess(abs(stamp.timestamp() - time.time()), 5.0)


def current_year_body():
    year = time.localtime().tm_year
    return f'<div class="copyright">&copy; {year}</div>'.encode()
