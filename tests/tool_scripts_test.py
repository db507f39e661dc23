#!/usr/bin/env python3
"""Tests of the build's own scripts: the running-VM root refuses to start
without its tarball and leaves nothing behind, --unmount says what it
released, the README's install line and .ci/run's list agree, and the test
runner says what it runs, prints one line per test and passes ctest's
status on."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

TOOLS = os.environ.get("VMC_TOOLS_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools")
TARBALL = "vbox-kvm-7.0.14-bookworm-amd64.tar.xz"


def run(cmd, env=None, cwd=None):
    full = dict(os.environ)
    full.pop("VMC_VBOX_KVM_TARBALL", None)
    full.update(env or {})
    p = subprocess.run(cmd, env=full, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=120)
    return p.returncode, p.stdout


def need(condition, why, test):
    """A missing resource skips the test by hand and fails it under CI."""
    if condition:
        return
    if os.environ.get("CI") == "true":
        test.fail(why)
    test.skipTest(why)


class VmRootWithoutTarball(unittest.TestCase):
    """A root that cannot be built makes nothing: no root, no lock file."""

    def setUp(self):
        need(os.geteuid() == 0, "the root scripts need root privileges", self)
        self.scratch = tempfile.mkdtemp(prefix="vmc_roots_")
        self.root = os.path.join(self.scratch, "vm-root")

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def expect_nothing_made(self):
        self.assertEqual(os.listdir(self.scratch), [], "the failed root left files behind")

    def test_named_tarball_that_is_missing(self):
        missing = os.path.join(self.scratch, "nowhere", TARBALL)
        rc, out = run([os.path.join(TOOLS, "vm_root.sh"), self.root], {"VMC_VBOX_KVM_TARBALL": missing})
        self.assertEqual(rc, 1, out)
        self.assertIn("VMC_VBOX_KVM_TARBALL names " + missing + ", which does not exist", out)
        self.assertIn("shared/vbox-kvm/", out)  # where the tarball comes from
        self.assertNotIn("not found in shared", out)
        self.assertFalse(os.path.exists(os.path.join(self.scratch, "nowhere")))
        self.expect_nothing_made()

    def test_clone_without_shared_directory(self):
        # A copy of tools/ with no shared/vbox-kvm/ in any parent directory.
        clone = tempfile.mkdtemp(prefix="vmc_clone_")
        d = clone
        while d != "/":
            d = os.path.dirname(d)
            if os.path.exists(os.path.join(d, "shared", "vbox-kvm", TARBALL)):
                shutil.rmtree(clone, ignore_errors=True)
                self.skipTest("a parent of " + clone + " holds the tarball")
        try:
            shutil.copytree(TOOLS, os.path.join(clone, "tools"))
            rc, out = run([os.path.join(clone, "tools", "vm_root.sh"), self.root])
        finally:
            shutil.rmtree(clone, ignore_errors=True)
        self.assertEqual(rc, 1, out)
        self.assertIn(TARBALL + " was not found in shared/vbox-kvm/ beside the clone", out)
        self.assertIn("set VMC_VBOX_KVM_TARBALL", out)
        self.expect_nothing_made()

    def test_unmount_of_a_root_that_is_not_there(self):
        for script in ("vm_root.sh", "vbox_root.sh"):
            rc, out = run([os.path.join(TOOLS, script), "--unmount", self.root])
            self.assertEqual(rc, 0, out)
            self.assertIn("nothing to unmount", out)
            self.expect_nothing_made()


class UnmountSaysWhatItReleased(unittest.TestCase):
    """--unmount names the mounts it released, and says so when there were none."""

    def setUp(self):
        need(os.geteuid() == 0, "the root scripts need root privileges", self)
        need(shutil.which("unshare"), "unshare is not installed", self)
        self.scratch = tempfile.mkdtemp(prefix="vmc_roots_")
        self.root = os.path.join(self.scratch, "root")
        for d in ("proc", "dev", "sys"):
            os.makedirs(os.path.join(self.root, d))

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def test_mounted_and_not(self):
        cases = [  # what is mounted first, what --unmount says
            ([], "nothing was mounted in " + self.root),
            (["proc"], "unmounted /proc from " + self.root),
            (["proc", "sys"], "unmounted /proc /sys from " + self.root),
        ]
        for script in ("vm_root.sh", "vbox_root.sh"):
            for mounted, said in cases:
                with self.subTest(script=script, mounted=mounted):
                    # In a mount namespace of its own: nothing outlives the case.
                    mounts = "".join("mount -t tmpfs none '%s/%s'; " % (self.root, d) for d in mounted)
                    rc, out = run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                   mounts + "'%s' --unmount '%s' && for d in proc dev sys; do "
                                   "mountpoint -q '%s'/$d && echo still mounted: $d; done; true"
                                   % (os.path.join(TOOLS, script), self.root, self.root)])
                    self.assertEqual(rc, 0, out)
                    self.assertIn(said + "\n", out)
                    self.assertNotIn("still mounted", out)


class InstallLists(unittest.TestCase):
    """The README's install line and .ci/run's install_missing name the same
    packages (make test-install runs the line on a bare Debian)."""

    def test_same_packages(self):
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(here, "..", "README.md")) as f:
            lines = [l for l in f.read().splitlines() if l.startswith("    ") and "apt-get install " in l]
        self.assertTrue(lines, "README.md holds no install line")
        line = lines[0]
        self.assertTrue(line.strip().startswith("apt-get update && apt-get install "), line)
        readme = set(w for w in line.split("apt-get install ", 1)[1].split() if not w.startswith("-"))
        with open(os.path.join(here, "..", ".ci", "run")) as f:
            ci = set(re.findall(r"need\+=\(([a-z0-9.+-]+)\)", f.read()))
        self.assertEqual(readme, ci)
        for needed in ("xz-utils", "git", "ca-certificates"):
            self.assertIn(needed, readme)


class RunTests(unittest.TestCase):
    """tools/run_tests.sh on a CTest directory of three tests."""

    def setUp(self):
        need(shutil.which("ctest"), "ctest is not installed", self)
        self.dir = tempfile.mkdtemp(prefix="vmc_ctest_")
        with open(os.path.join(self.dir, "CTestTestfile.cmake"), "w") as f:
            f.write("add_test(first_passes /bin/sh -c \"exit 0\")\n"
                    "set_tests_properties(first_passes PROPERTIES LABELS unit)\n"
                    "add_test(second_fails /bin/sh -c \"echo what went wrong; exit 3\")\n"
                    "set_tests_properties(second_fails PROPERTIES LABELS unit)\n"
                    "add_test(third_elsewhere /bin/sh -c \"exit 0\")\n"
                    "set_tests_properties(third_elsewhere PROPERTIES LABELS other)\n")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_one_line_per_test_and_the_failed_output(self):
        rc, out = run([os.path.join(TOOLS, "run_tests.sh"), self.dir, "2", "3", "-L", "^unit$"])
        self.assertNotEqual(rc, 0, out)
        lines = out.splitlines()
        # First, before any test ends: what runs, and how many at a time.
        self.assertTrue(lines[0].startswith("tests: 2 in " + self.dir + ", 6 at a time (2 jobs x 3)"), out)
        self.assertFalse([l for l in lines if "Start" in l or l.startswith("Test project")], out)
        results = [l for l in lines if l.startswith(("1/2 ", "2/2 "))]
        self.assertEqual(len(results), 2, out)
        self.assertTrue(any(l.endswith(" first_passes") and " Passed " in l for l in results), out)
        self.assertTrue(any(l.endswith(" second_fails") and "Failed" in l for l in results), out)
        for l in results:
            self.assertRegex(l, r"^[12]/2 \S.* [0-9.]+ s \S+$")
        self.assertIn("what went wrong", out)  # a failed test's output
        self.assertNotIn("third_elsewhere", out)  # the label chose

    def test_passing_selection_exits_zero(self):
        rc, out = run([os.path.join(TOOLS, "run_tests.sh"), self.dir, "1", "4", "-R", "first"])
        self.assertEqual(rc, 0, out)
        self.assertIn("1/1 Passed ", out)

    def test_selection_without_tests_fails(self):
        rc, out = run([os.path.join(TOOLS, "run_tests.sh"), self.dir, "1", "1", "-L", "^nothing$"])
        self.assertNotEqual(rc, 0, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
