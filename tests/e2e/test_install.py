"""What `make install` puts on a machine: the files under PREFIX (DESTDIR honoured), the unit's
paths set to that prefix, an operator's edited configuration left alone on a second install, and a
manual page that groff and man read without a warning and that documents every option exactly as
the help screen words it."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvtest  # noqa: E402

SOURCE = os.environ.get("KV_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
MAN_PAGE = os.path.join(SOURCE, "man", "kestrel-vitrine.1")

INSTALLED = [
    "bin/kestrel-vitrine",
    "etc/kestrel-vitrine/config.yaml",
    "lib/systemd/system/kestrel-vitrine.service",
    "lib/systemd/system/kestrel-vitrine.socket",
    "share/doc/kestrel-vitrine/README.md",
    "share/doc/kestrel-vitrine/changelog.gz",
    "share/doc/kestrel-vitrine/config.example.yaml",
    "share/doc/kestrel-vitrine/copyright",
    "share/doc/kestrel-vitrine/haproxy.cfg",
    "share/man/man1/kestrel-vitrine.1.gz",
]


def build_dir():
    return os.path.dirname(os.path.abspath(kvtest.binary()))


def install(destdir, prefix):
    """cmake --install of this build tree into DESTDIR with PREFIX; returns its output."""
    done = subprocess.run(["cmake", "--install", build_dir(), "--prefix", prefix],
                          env=dict(os.environ, DESTDIR=destdir), capture_output=True, text=True,
                          timeout=120, check=False)
    if done.returncode != 0:
        raise AssertionError("cmake --install failed:\n" + done.stdout + done.stderr)
    return done.stdout


def files_under(root):
    found = []
    for top, _, names in os.walk(root):
        found += [os.path.relpath(os.path.join(top, n), root) for n in names]
    return sorted(found)


class InstallTree(unittest.TestCase):
    def setUp(self):
        self.destdir = tempfile.mkdtemp(prefix="kv-install-")
        self.addCleanup(shutil.rmtree, self.destdir)

    def test_every_file_lands_under_the_prefix_inside_destdir(self):
        install(self.destdir, "/opt/kv")
        self.assertEqual(files_under(self.destdir), ["opt/kv/" + f for f in INSTALLED])
        root = os.path.join(self.destdir, "opt/kv")
        self.assertTrue(os.access(os.path.join(root, "bin/kestrel-vitrine"), os.X_OK))
        done = subprocess.run([os.path.join(root, "bin/kestrel-vitrine"), "--version"],
                              capture_output=True, text=True, timeout=30, check=False)
        self.assertEqual((done.returncode, done.stdout.split(" version ")[0]),
                         (0, "kestrel-vitrine"))
        for name in INSTALLED[1:]:
            mode = os.stat(os.path.join(root, name)).st_mode & 0o777
            self.assertEqual(mode, 0o644, name)

    def test_the_unit_names_the_binary_and_the_document_of_its_prefix(self):
        for prefix, sysconf in (("/opt/kv", "/opt/kv/etc"), ("/usr", "/etc")):
            with self.subTest(prefix=prefix):
                destdir = os.path.join(self.destdir, prefix.strip("/"))
                install(destdir, prefix)
                with open(destdir + prefix + "/lib/systemd/system/kestrel-vitrine.service") as f:
                    unit = f.read()
                exec_start = re.findall(r"^ExecStart=(.*)$", unit, re.M)
                self.assertEqual(exec_start, ["%s/bin/kestrel-vitrine --config "
                                              "%s/kestrel-vitrine/config.yaml" % (prefix, sysconf)])
                self.assertTrue(os.path.isfile(destdir + sysconf + "/kestrel-vitrine/config.yaml"))

    def test_a_second_install_keeps_the_operators_configuration(self):
        install(self.destdir, "/opt/kv")
        config = os.path.join(self.destdir, "opt/kv/etc/kestrel-vitrine/config.yaml")
        with open(config, "w") as f:
            f.write("port: 9090\n")
        out = install(self.destdir, "/opt/kv")
        with open(config) as f:
            self.assertEqual(f.read(), "port: 9090\n")
        self.assertIn("Keeping: " + config, out)

    def test_the_installed_configuration_starts_the_server_with_its_defaults(self):
        # Every key of the shipped document is commented out: the unit starts as if it had none.
        install(self.destdir, "/opt/kv")
        config = os.path.join(self.destdir, "opt/kv/etc/kestrel-vitrine/config.yaml")
        status, out, err = kvtest.run_to_exit(["--config", config, "help"])
        self.assertEqual(status, 0, err)
        example = os.path.join(SOURCE, "deploy", "config.yaml")
        with open(example) as f:
            live = [line for line in f if line.strip() and not line.lstrip().startswith("#")]
        self.assertEqual(live, [])


def help_option_lines():
    """(names, description) of every option line of the help screen."""
    status, out, _ = kvtest.run_to_exit(["--help"])
    assert status == 0
    lines = out.split("GLOBAL OPTIONS:\n", 1)[1].splitlines()
    return [tuple(re.match(r"^   (\S.*?)(?:  +(.*))?$", line).groups("")) for line in lines]


class ManualPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Rendered without hyphenation and on wide lines, so that texts can be compared whole.
        done = subprocess.run(["groff", "-ww", "-man", "-Tutf8", "-rHY=0", "-rLL=250n", MAN_PAGE],
                              capture_output=True, timeout=60, check=False,
                              env=dict(os.environ, LC_ALL="C.UTF-8"))
        cls.groff_status, cls.groff_warnings = done.returncode, done.stderr.decode()
        text = re.sub(r".\x08", "", done.stdout.decode("utf-8"))
        cls.text = re.sub(r"[ \t]+", " ", text.replace("\u2010", "-").replace("\u2212", "-"))

    def test_groff_and_man_read_it_without_a_warning(self):
        self.assertEqual((self.groff_status, self.groff_warnings), (0, ""))
        done = subprocess.run(["man", "--warnings", "-l", MAN_PAGE], capture_output=True,
                              timeout=60, check=False,
                              env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80"))
        self.assertEqual((done.returncode, done.stderr.decode()), (0, ""))
        self.assertIn("KESTREL-VITRINE(1)", done.stdout.decode())

    def test_it_has_every_section_an_operator_looks_for(self):
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "ENVIRONMENT",
                        "CONFIGURATION DOCUMENT", "SIGNALS", "EXIT STATUS", "FILES", "EXAMPLES"):
            self.assertRegex(self.text, r"(?m)^%s$" % heading)

    def test_every_option_of_the_help_screen_is_there_with_its_exact_text(self):
        options = help_option_lines()
        # The manual lists the options the help screen shows, no more and no fewer.
        with open(MAN_PAGE, encoding="utf-8") as f:
            section = f.read().split("\n.SH OPTIONS\n", 1)[1].split("\n.SH ", 1)[0]
        listed = re.findall(r"^\.TP\n\.B[IR]? \\-\\-", section, re.M)
        self.assertGreaterEqual(len(options), 7)
        self.assertEqual(len(listed), len(options))
        for names, description in options:
            with self.subTest(option=names):
                self.assertRegex(self.text, r"(?m)^ *%s$" % re.escape(names))
                if description:
                    self.assertRegex(self.text, r"(?m)^ *%s$" % re.escape(description))

    def test_it_names_every_exit_status_signal_and_variable(self):
        exit_status = self.text.split("\nEXIT STATUS\n", 1)[1].split("\nFILES\n", 1)[0]
        for status in ("0", "1", "2", "3"):
            self.assertRegex(exit_status, r"(?m)^ *%s [A-Z]" % status)
        for word in ("SIGTERM", "SIGINT", "SIGPIPE", "EXPOSE_PORT", "HTTP_PROXY", "SSL_CERT_FILE",
                     "/etc/kestrel-vitrine/config.yaml", "kestrel-vitrine.service"):
            self.assertIn(word, self.text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
