"""The Debian package of this build tree (cpack, as `make package` runs it): its file name and
control fields, Depends computed from the libraries the binary links, exactly what `make install`
installs (plus the binary's detached symbols), sound modes and owners, the conffile, a stripped
binary whose build id finds its symbols, a Debian-valid version for every version text, and no
error from lintian (whose findings are printed)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvtest  # noqa: E402
from test_install import INSTALLED, build_dir, files_under, install  # noqa: E402

SOURCE = os.environ.get("KV_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))


def run(args, **kw):
    done = subprocess.run(args, capture_output=True, text=True, timeout=600, check=False, **kw)
    if done.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (args[0], done.returncode, done.stdout,
                                                          done.stderr))
    return done.stdout


def build_id(path):
    match = re.search(r"Build ID: ([0-9a-f]+)", run(["readelf", "-n", path]))
    return match and match.group(1)


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="kv-package-")
        run(["cpack", "--config", os.path.join(build_dir(), "CPackConfig.cmake"), "-B", cls.work])
        debs = [n for n in os.listdir(cls.work) if n.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.work, debs[0])
        cls.fields = {}
        for line in re.findall(r"^\S.*$", run(["dpkg-deb", "-f", cls.deb]), re.M):
            key, _, value = line.partition(": ")
            cls.fields[key] = value
        cls.unpacked = os.path.join(cls.work, "root")
        run(["dpkg-deb", "-x", cls.deb, cls.unpacked])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_name_and_control_fields(self):
        arch = run(["dpkg", "--print-architecture"]).strip()
        version = self.fields["Version"]
        self.assertEqual(os.path.basename(self.deb), "kestrel-vitrine_%s_%s.deb" % (version, arch))
        run(["dpkg", "--validate-version", version])
        status, out, _ = kvtest.run_to_exit(["--version"])
        text = out.strip().split(" version ", 1)[1]
        self.assertEqual(version, debian_version(text, project_version()))
        self.assertEqual(self.fields["Package"], "kestrel-vitrine")
        self.assertEqual(self.fields["Architecture"], arch)
        for key in ("Maintainer", "Description", "Section", "Priority", "Installed-Size"):
            self.assertTrue(self.fields.get(key), key)

    def test_depends_names_the_package_of_every_linked_library(self):
        depends = {d.strip().split()[0] for d in self.fields["Depends"].split(",")}
        binary = os.path.join(self.unpacked, "usr/bin/kestrel-vitrine")
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", run(["readelf", "-d", binary]))
        self.assertGreater(len(needed), 5)
        resolved = dict(re.findall(r"^\s*(\S+) => (\S+)", run(["ldd", binary]), re.M))
        for soname in needed:
            with self.subTest(library=soname):
                self.assertIn(owning_package(resolved[soname]), depends)
        print("Depends: " + self.fields["Depends"])

    def test_it_holds_what_make_install_installs(self):
        staged = os.path.join(self.work, "installed")
        install(staged, "/usr")
        expected = files_under(staged)
        # Under the prefix /usr, the configuration document goes to /etc.
        self.assertEqual(expected, sorted(f if f.startswith("etc/") else "usr/" + f
                                          for f in INSTALLED))
        expected = ["./" + f for f in expected]
        listing = run(["dpkg-deb", "-c", self.deb]).splitlines()
        files = sorted(line.split()[-1] for line in listing if not line.startswith("d"))
        debug = [f for f in files if f.startswith("./usr/lib/debug/")]
        self.assertEqual(sorted(set(files) - set(debug)), expected)
        self.assertEqual(len(debug), 1, debug)
        for line in listing:
            mode, owner, path = line.split()[0], line.split()[1], line.split()[-1]
            with self.subTest(path=path):
                self.assertEqual(owner, "root/root")
                want = ("drwxr-xr-x" if mode.startswith("d") else
                        "-rwxr-xr-x" if path == "./usr/bin/kestrel-vitrine" else "-rw-r--r--")
                self.assertEqual(mode, want)
        conffiles = run(["sh", "-c", "dpkg-deb --ctrl-tarfile \"$0\" | tar -xO ./conffiles",
                         self.deb])
        self.assertEqual(conffiles, "/etc/kestrel-vitrine/config.yaml\n")

    def test_the_binary_is_stripped_and_its_build_id_finds_its_symbols(self):
        binary = os.path.join(self.unpacked, "usr/bin/kestrel-vitrine")
        self.assertNotIn(".symtab", run(["readelf", "-S", "-W", binary]))
        ident = build_id(binary)
        self.assertTrue(ident)
        debug = os.path.join(self.unpacked, "usr/lib/debug/.build-id", ident[:2], ident[2:] + ".debug")
        self.assertEqual(build_id(debug), ident)
        self.assertRegex(run(["nm", debug]), r" T .*runApp")

    def test_the_binary_carries_debians_hardening(self):
        binary = os.path.join(self.unpacked, "usr/bin/kestrel-vitrine")
        dynamic = run(["readelf", "-d", "-W", binary])
        self.assertRegex(dynamic, r"\(FLAGS\)\s+BIND_NOW", "-Wl,-z,now")
        self.assertRegex(dynamic, r"\(FLAGS_1\)\s+Flags: NOW PIE", "PIE and -z now")
        self.assertIn("GNU_RELRO", run(["readelf", "-l", "-W", binary]), "-Wl,-z,relro")
        imports = run(["readelf", "--dyn-syms", "-W", binary])
        self.assertIn("__stack_chk_fail", imports, "-fstack-protector-strong")
        self.assertRegex(imports, r"__\w+_chk@", "-D_FORTIFY_SOURCE=2")

    def test_lintian_reports_no_error(self):
        done = subprocess.run(["lintian", "--display-level", ">=info", "--fail-on", "error",
                               self.deb], capture_output=True, text=True, timeout=600, check=False)
        findings = [line for line in done.stdout.splitlines() if re.match(r"^[EWIXP]: ", line)]
        print("lintian findings:\n  " + "\n  ".join(findings or ["none"]))
        self.assertEqual([f for f in findings if f.startswith("E: ")], [])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


def owning_package(path):
    """The package that holds a library, found under any of its names (with a merged /usr,
    dpkg knows /lib/... while the loader reports /usr/lib/... or a link)."""
    real = os.path.realpath(path)
    for candidate in (path, real, re.sub(r"^/usr/lib/", "/lib/", real),
                      re.sub(r"^/lib/", "/usr/lib/", real)):
        done = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True,
                              timeout=60, check=False)
        if done.returncode == 0:
            return done.stdout.split(":")[0]
    raise AssertionError("no package holds " + path)


def project_version():
    with open(os.path.join(build_dir(), "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", f.read(), re.M).group(1)


def debian_version(text, project="0.1"):
    """The package version the build gives the version text (the script prints it on stderr)."""
    done = subprocess.run(["cmake", "-Dversion=" + text, "-Dproject_version=" + project, "-P",
                           os.path.join(SOURCE, "cmake", "KvDebianVersion.cmake")],
                          capture_output=True, text=True, timeout=60, check=True)
    return done.stderr.strip()


class PackageVersion(unittest.TestCase):
    def test_every_version_text_gives_a_valid_debian_version(self):
        cases = [("develop", "0.1~develop"), ("1.4.2", "1.4.2"), ("v2.0", "2.0"), ("", "0.1"),
                 ("feature/x y", "0.1~feature.x.y"), ("1.4.2-3-gabc", "1.4.2.3.gabc")]
        for text, want in cases:
            with self.subTest(text=text):
                got = debian_version(text)
                self.assertEqual(got, want)
                run(["dpkg", "--validate-version", got])
        # A development build sorts before the release it leads to.
        run(["dpkg", "--compare-versions", debian_version("develop"), "lt", "0.1"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
