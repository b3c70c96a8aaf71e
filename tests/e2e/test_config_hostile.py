"""Black-box tests of a configuration that must not hang, crash or leak: a server or proxy that
accepts and never answers, passwords with raw reserved characters, documents that faulted the YAML
library, documents in UTF-16 and UTF-32, and an address that holds a NUL. Only loopback addresses
are used; every wait is bounded; only processes started here are ended, by their own handle.

One test waits out the fetch's real silence bound (60 s) once, for a direct server and a proxy at
the same time; everything else takes a few seconds."""

import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_config import (ADDRESS, DocumentServer, binary, child_env, free_port,  # noqa: E402
                         key_values, load_error, run_to_exit)

SILENCE_BOUND = 60.0
BOM_AND_TAB_IN_EXPLICIT_KEY = b"\xef\xbb\xbf? x:\t:"
TAB_IN_EXPLICIT_KEY_ERROR = "yaml: line 1: cannot use tab for indentation of block entry"


class SilentListener:
    """Accepts connections on loopback, reads what comes and never writes a byte."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind((ADDRESS, 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


class TrickleServer(SilentListener):
    """Reads the request head, then sends a small answer a byte every quarter of a second."""

    def __init__(self, body):
        self.answer = b"HTTP/1.0 200 OK\r\n\r\n" + body
        super().__init__()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)
            threading.Thread(target=self.trickle, args=(conn,), daemon=True).start()

    def trickle(self, conn):
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            for i in range(len(self.answer)):
                time.sleep(0.25)
                conn.sendall(self.answer[i:i + 1])
            conn.close()
        except OSError:
            pass


def run_bounded(args, env=None, seconds=SILENCE_BOUND + 15):
    """Runs the binary to its end within `seconds`; (status, out, err, seconds taken), status
    None when it was still running then (it is ended by its handle)."""
    started = time.monotonic()
    proc = subprocess.Popen([binary()] + args, env=child_env(env), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=seconds)
        status = proc.returncode
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate(timeout=10)
        status = None
    return status, out.decode(), err.decode("utf-8", "replace"), time.monotonic() - started


class Hostile(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def write(self, data, name="app.yaml"):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def panic_text(self, err):
        self.assertTrue(err.startswith("panic: "), err)
        return err[len("panic: "):].split("\n\nmain thread", 1)[0]

    def test_a_silent_server_or_proxy_ends_the_start_after_the_bound(self):
        # Row 1: the direct server and the proxy are waited out at the same time; a server that
        # sends slowly but steadily is read to the end meanwhile.
        silent = SilentListener()
        trickle = TrickleServer(b"port: 9090\n")
        results = {}
        url = f"http://{ADDRESS}:{silent.port}/c.yaml"
        proxied_url = f"http://{ADDRESS}:{free_port()}/c.yaml"
        runs = {
            "server": (["--config", url, "help"], None),
            "proxy": (["--config", proxied_url, "help"],
                      {"HTTP_PROXY": f"http://{ADDRESS}:{silent.port}"}),
            "trickle": (["--config", f"http://{ADDRESS}:{trickle.port}/c.yaml", "help"], None),
        }
        threads = [threading.Thread(target=lambda n=n, a=a, e=e: results.update({n: run_bounded(a, e)}))
                   for n, (a, e) in runs.items()]
        try:
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(SILENCE_BOUND + 40)
        finally:
            silent.close()
            trickle.close()
        for name, shown in (("server", url), ("proxy", proxied_url)):
            with self.subTest(name):
                status, out, err, took = results[name]
                self.assertEqual(status, 2, f"still running after {took:.0f} s" if status is None else err)
                self.assertEqual(out, "")
                self.assertEqual(self.panic_text(err), load_error(
                    shown, f'Get "{shown}": nothing received for 60000 ms'))
                self.assertGreaterEqual(took, SILENCE_BOUND - 1)
        status, out, err, _ = results["trickle"]
        self.assertEqual(status, 0, err)
        self.assertTrue(out.startswith("NAME:\n"), out)

    def reason(self, args, env=None):
        """The load error of a start that fails to fetch, its time figure blanked ("after 0 ms"
        may be 1 ms the next time)."""
        status, out, err = run_to_exit(args, env=env)
        self.assertEqual(status, 2, err)
        self.assertEqual(out, "")
        return re.sub(r"after \d+ ms", "after N ms", self.panic_text(err))

    def test_passwords_with_raw_reserved_characters_never_show(self):
        # Row 2: the password runs to the last "@" of the authority, whatever it holds, and the
        # message is the one of the same fetch without it.
        port = free_port()
        plain = self.reason(["--config", f"http://{ADDRESS}:{port}/x", "help"])
        self.assertIn(f"Failed to connect to {ADDRESS} port {port}", plain)
        for password in ("pa/ss", "pa?ss", "pa#ss", "p/a?s#s"):
            with self.subTest(config=password):
                url = f"http://alice:{password}@{ADDRESS}:{port}/x"
                shown = f"http://alice:***@{ADDRESS}:{port}/x"
                self.assertEqual(self.reason(["--config", url, "help"]),
                                 plain.replace(f"http://{ADDRESS}:{port}/x", shown))
        for variable, scheme in (("HTTP_PROXY", "http"), ("http_proxy", "http"), ("HTTPS_PROXY", "https")):
            with self.subTest(proxy=variable):
                args = ["--config", f"{scheme}://{ADDRESS}:{free_port()}/x", "help"]
                without = self.reason(args, env={variable: f"http://{ADDRESS}:{port}"})
                for password in ("pa#ss", "pa/ss"):
                    self.assertEqual(
                        self.reason(args, env={variable: f"http://bob:{password}@{ADDRESS}:{port}"}),
                        without)

    def test_a_proxy_password_hides_nothing_but_itself(self):
        # Row 3: the message reads exactly as it does without a password.
        port = free_port()
        target = ["--config", f"http://{ADDRESS}:{free_port()}/x", "help"]
        plain = self.reason(target, env={"HTTP_PROXY": f"http://{ADDRESS}:{port}"})
        self.assertEqual(self.reason(target, env={"HTTP_PROXY": f"http://u:t@{ADDRESS}:{port}"}), plain)
        self.assertIn(f"Failed to connect to {ADDRESS} port {port}", plain)

    def test_documents_that_faulted_the_yaml_library_end_with_its_message(self):
        # Row 4: behind a byte order mark, after NEL, LS or PS line breaks under YAML 1.1, from a
        # file or a URL: the reader's message and status 2, never a signal.
        documents = [BOM_AND_TAB_IN_EXPLICIT_KEY] + [
            b"%YAML 1.1\n---\na: 1" + line_break + b"? x:\t:"
            for line_break in (b"\xc2\x85", b"\xe2\x80\xa8", b"\xe2\x80\xa9")]
        for document in documents:
            with self.subTest(document=document):
                path = self.write(document)
                status, out, err = run_to_exit(["--config", path, "help"])
                self.assertEqual(status, 2, f"status {status}: {err}")
                text = self.panic_text(err)
                self.assertTrue(text.startswith(load_error(path, "yaml: line ")[:-2]), err)
        server = DocumentServer(200, BOM_AND_TAB_IN_EXPLICIT_KEY.decode("utf-8"))
        try:
            status, out, err = run_to_exit(["--config", server.url, "help"])
        finally:
            server.close()
        self.assertEqual(status, 2, f"status {status}: {err}")
        self.assertEqual(self.panic_text(err), load_error(server.url, TAB_IN_EXPLICIT_KEY_ERROR))

    def arguments(self, data, name="app.yaml"):
        """The option values a start takes from the document `data`: its address is IPv6, so the
        listener refuses it after the start-up records and nothing is bound."""
        path = self.write(data, name)
        status, out, err = run_to_exit(["--config", path, "--log.level=debug"])
        self.assertEqual(status, 1, out + err)
        found = [key_values(line) for line in out.splitlines() if "Programm Arguments" in line]
        self.assertEqual(len(found), 1, out)
        return found[0]["Port"], found[0]["Address"]

    def test_valid_documents_with_a_question_mark_and_a_tab_load(self):
        # Row 5: a "?" in a comment, a quoted text or a later document beside a tab.
        for document in (b"# listen where ? loopback\nport:\t9090\naddress: '::1'\n",
                         b"address: \"::1 ?\"\nport:\t9090\n",
                         b"port:\t9090\naddress: '::1'\n---\n? x\n: y\n"):
            with self.subTest(document=document):
                port, _ = self.arguments(document)
                self.assertEqual(port, "9090")

    def test_utf16_and_utf32_documents_load_as_in_utf8(self):
        # Row 6: both byte orders, with a byte order mark, and without one where the first
        # character is ASCII; a syntax error names the same line as in UTF-8.
        text = "port: 9090\naddress: '::1'\nlog:\n  level: debug\n"
        bad = "port: 9090\naddress: '::1'\nlog: [\n"
        status, _, err = run_to_exit(["--config", self.write(bad.encode(), "bad.yaml"), "help"])
        self.assertEqual(status, 2, err)
        utf8_error = self.panic_text(err).split("inner error: \n'", 2)[2]
        for codec, bom in (("utf-16-le", b"\xff\xfe"), ("utf-16-be", b"\xfe\xff"),
                           ("utf-16-le", b""), ("utf-16-be", b""),
                           ("utf-32-le", b"\xff\xfe\x00\x00"), ("utf-32-be", b"\x00\x00\xfe\xff")):
            with self.subTest(codec=codec, bom=bom):
                self.assertEqual(self.arguments(bom + text.encode(codec)), ("9090", "::1"))
                path = self.write(bom + bad.encode(codec), "bad.yaml")
                status, _, err = run_to_exit(["--config", path, "help"])
                self.assertEqual(status, 2, err)
                self.assertEqual(self.panic_text(err).split("inner error: \n'", 2)[2], utf8_error)

    def test_an_address_with_a_byte_no_address_holds_fails_at_listen(self):
        # Row 7: never cut at the NUL and bound to what comes before it.
        for address in ('"127.0.0.1\\0x"', '"127.0.0.1\\tx"', '"127.0.0.1 x"'):
            with self.subTest(address=address):
                port = free_port()
                path = self.write(f"address: {address}\nport: {port}\n".encode())
                status, out, err, _ = run_bounded(["--config", path], seconds=10)
                self.assertEqual(status, 1, f"still serving on {port}" if status is None else out + err)
                fatal = [key_values(line) for line in out.splitlines() if "msg=net.listen" in line]
                self.assertEqual(len(fatal), 1, out)
                self.assertEqual(fatal[0]["level"], "fatal")
                self.assertTrue(fatal[0]["error"].startswith("listen tcp4 127.0.0.1"), out)
                self.assertTrue(fatal[0]["error"].endswith(f":{port}: Name or service not known"), out)


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False, verbosity=2).result.wasSuccessful() else 1)
