#!/usr/bin/env python3
"""Tests of the VirtualBox stand-in tools/VBoxManage: the VM lifecycle as the
wrapper drives it, the error shapes it parses, and each kind of fault."""

import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TOOLS = os.environ.get("VMC_TOOLS_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools")
VBOXMANAGE = os.path.join(TOOLS, "VBoxManage")
CODE = re.compile(r"\(0x([0-9a-f]{8})\)")


def wait_for(pred, seconds=20.0, step=0.05):
    end = time.time() + seconds
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


class StubCase(unittest.TestCase):
    """One private VBOX_USER_HOME and slot per test; every VM process the test
    started is gone afterwards."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="vbstub-home.")
        self.slot = tempfile.mkdtemp(prefix="vbstub-slot.")
        self.env = dict(os.environ, VBOX_USER_HOME=self.home)
        for k in ("VBOXSTUB_CONFIG", "VBOXSTUB_LIFETIME", "VBOXSTUB_CPU_SHARE", "VBOXSTUB_VERSION"):
            self.env.pop(k, None)
        self.image = os.path.join(self.slot, "vm_image.vdi")
        self.floppy = os.path.join(self.slot, "vm_floppy.img")
        for path in (self.image, self.floppy):
            with open(path, "wb") as f:
                f.write(b"\0" * 4096)

    def tearDown(self):
        for pid in self.vm_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(self.slot, ignore_errors=True)

    def vm_pids(self):
        pids = set()
        try:
            with open(os.path.join(self.home, "vboxstub-state.json")) as f:
                for vm in json.load(f)["vms"].values():
                    if vm.get("pid"):
                        pids.add(vm["pid"])
        except (OSError, ValueError):
            pass
        for root, _dirs, files in os.walk(self.slot):
            for fn in files:
                if fn.startswith("VBox.log"):
                    with open(os.path.join(root, fn)) as f:
                        pids.update(int(p) for p in re.findall(r"Process ID: (\d+)", f.read()))
        return pids

    def configure(self, cfg):
        with open(os.path.join(self.home, "stub.json"), "w") as f:
            json.dump(cfg, f)

    def vbm(self, *args, env=None):
        """Runs the tool as the wrapper does: "-q" first, both streams read."""
        p = subprocess.run([VBOXMANAGE, "-q"] + list(args), env=env or self.env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
        return p.returncode, p.stdout, p.stderr

    def ok(self, *args):
        rc, out, err = self.vbm(*args)
        self.assertEqual(rc, 0, "%s failed:\n%s%s" % (" ".join(args), out, err))
        return out

    def create(self, name="norla_test", full=False):
        """A VM with its disk; with full, the rest of the wrapper's creation
        sequence in short."""
        self.ok("createvm", "--name", name, "--basefolder", self.slot, "--ostype", "Linux26_64", "--register")
        self.ok("storagectl", name, "--name", "Hard Disk Controller", "--add", "ide", "--controller", "PIIX4",
                "--hostiocache", "off")
        self.ok("storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
                "--type", "hdd", "--setuuid", "", "--medium", self.image)
        if not full:
            return name
        self.ok("modifyvm", name, "--cpus", "2", "--memory", "256", "--acpi", "on", "--ioapic", "on",
                "--boot1", "disk", "--boot2", "none", "--nic1", "nat", "--natdnsproxy1", "on",
                "--cableconnected1", "off", "--usb", "off", "--uart1", "off", "--lpt1", "off",
                "--audio", "none", "--clipboard", "disabled", "--draganddrop", "disabled")
        self.ok("storagectl", name, "--name", "Floppy Controller", "--add", "floppy")
        self.ok("storageattach", name, "--storagectl", "Floppy Controller", "--port", "0", "--device", "0",
                "--medium", self.floppy)
        self.ok("bandwidthctl", name, "add", name + "_net", "--type", "network", "--limit", "1024G")
        return name

    def state(self, name="norla_test"):
        rc, out, _ = self.vbm("showvminfo", name, "--machinereadable")
        m = re.search(r'^VMState="([^"]*)"', out, re.M)
        return m.group(1) if m else None

    def log_path(self, name="norla_test"):
        return os.path.join(self.slot, name, "Logs", "VBox.log")

    def read_log(self, name="norla_test"):
        try:
            with open(self.log_path(name)) as f:
                return f.read()
        except OSError:
            return ""

    def log_pid(self, name="norla_test"):
        m = re.search(r"Process ID: (\d+)\n", self.read_log(name))
        return int(m.group(1)) if m else 0

    def start(self, name="norla_test"):
        out = self.ok("startvm", name, "--type", "headless")
        self.assertIn('VM "%s" has been successfully started.' % name, out)


def proc_state(pid):
    with open("/proc/%d/stat" % pid) as f:
        data = f.read()
    return data[data.rindex(")") + 2:].split()[0]


class LifecycleTest(StubCase):
    def test_whole_life_of_a_vm(self):
        name = self.create(full=True)
        self.assertTrue(os.path.isfile(os.path.join(self.slot, name, name + ".vbox")))
        self.assertEqual(self.state(), "poweroff")

        self.start()
        self.assertEqual(self.state(), "running")
        pid = self.log_pid()
        self.assertGreater(pid, 0)
        # Detached: not our child, in a session of its own.
        with self.assertRaises(ChildProcessError):
            os.waitpid(pid, os.WNOHANG)
        self.assertNotEqual(os.getsid(pid), os.getsid(0))
        log = self.read_log()
        self.assertRegex(log, r"(?m)^\d\d:\d\d:\d\d\.\d{6} ")
        self.assertTrue(wait_for(lambda: "Guest Log:" in self.read_log()))

        self.ok("controlvm", name, "pause")
        self.assertEqual(self.state(), "paused")
        self.assertEqual(proc_state(pid), "T")
        self.ok("controlvm", name, "resume")
        self.assertEqual(self.state(), "running")
        self.assertNotEqual(proc_state(pid), "T")

        rc, out, _ = self.vbm("snapshot", name, "list")
        self.assertEqual(rc, 1)
        self.assertIn("does not have any snapshots", out)
        first = re.search(r"Snapshot taken\. UUID: (\S+)", self.ok("snapshot", name, "take", "norla_600")).group(1)
        second = re.search(r"Snapshot taken\. UUID: (\S+)", self.ok("snapshot", name, "take", "norla_1200")).group(1)
        listing = self.ok("snapshot", name, "list")
        self.assertEqual(listing, "   Name: norla_600 (UUID: %s)\n      Name: norla_1200 (UUID: %s) *\n"
                         % (first, second))
        self.ok("snapshot", name, "delete", first)
        self.assertEqual(self.ok("snapshot", name, "list"), "   Name: norla_1200 (UUID: %s) *\n" % second)

        _, _, err = self.vbm("controlvm", name, "poweroff")
        self.assertIn("100%", err)
        self.assertEqual(self.state(), "poweroff")
        self.assertTrue(wait_for(lambda: not os.path.exists("/proc/%d" % pid) or proc_state(pid) == "Z"))

        out = self.ok("snapshot", name, "restorecurrent")
        self.assertIn("Restoring snapshot 'norla_1200' (%s)" % second, out)
        self.assertEqual(self.state(), "saved")  # taken while running
        self.start()
        self.assertIn("SSM: Successfully restored the saved state", self.read_log())
        self.assertTrue(os.path.exists(self.log_path() + ".1"))
        self.ok("controlvm", name, "savestate")
        self.assertEqual(self.state(), "saved")
        self.ok("snapshot", name, "restorecurrent")

        # Removal as the wrapper does it: snapshots, group, controller, VM, media.
        self.ok("snapshot", name, "delete", second)
        self.ok("bandwidthctl", name, "remove", name + "_net")
        self.ok("storagectl", name, "--name", "Hard Disk Controller", "--remove")
        self.ok("storagectl", name, "--name", "Floppy Controller", "--remove")
        self.ok("unregistervm", name, "--delete")
        self.ok("closemedium", "disk", self.image, "--delete")
        self.ok("closemedium", "floppy", self.floppy, "--delete")
        self.assertFalse(os.path.exists(self.image))
        self.assertFalse(os.path.exists(self.floppy))
        self.assertFalse(os.path.exists(os.path.join(self.slot, name)))
        rc, out, err = self.vbm("showvminfo", name, "--machinereadable")
        self.assertIn("VBOX_E_OBJECT_NOT_FOUND", err)

    def test_state_changes_are_logged_as_the_vm_process_logs_them(self):
        # The lines a watcher of the log relies on, in order, with the state
        # already changed when the last line of each change is there; pause
        # and resume come from another client, as with VBoxManage controlvm.
        running = "Console: Machine state changed to 'Running'"
        cases = (
            ("pause", "paused", ["Changing the VM state from 'RUNNING' to 'SUSPENDING'",
                                 "Changing the VM state from 'SUSPENDING' to 'SUSPENDED'",
                                 "Console: Machine state changed to 'Paused'"]),
            ("resume", "running", ["Changing the VM state from 'SUSPENDED' to 'RESUMING'",
                                   "Changing the VM state from 'RESUMING' to 'RUNNING'", running]),
        )
        self.create()
        self.start()
        log = self.read_log()
        self.assertLess(log.index("Changing the VM state from 'POWERING_ON' to 'RUNNING'"), log.index(running))
        for command, state, lines in cases:
            with self.subTest(command=command):
                before = len(self.read_log())
                self.ok("controlvm", "norla_test", command)
                added = self.read_log()[before:]
                self.assertEqual(self.state(), state)
                at = [added.find(line) for line in lines]
                self.assertNotIn(-1, at, added)
                self.assertEqual(at, sorted(at), added)
                self.assertRegex(added, r"(?m)^\d\d:\d\d:\d\d\.\d{6} Changing")
        self.ok("controlvm", "norla_test", "poweroff")
        self.assertIn("Console: Machine state changed to 'PoweredOff'", self.read_log())

        # Ends of the guest's own: the state is the new one once the log says so.
        for end, state, line in (("poweroff", "poweroff", "Machine state changed to 'PoweredOff'"),
                                 ("gurumeditation", "gurumeditation", "Machine state changed to 'Stuck'")):
            with self.subTest(end=end):
                self.configure({"vm": {"lifetime": 0.3, "end": end}})
                name = "norla_log_" + end
                self.ok("createvm", "--name", name, "--basefolder", self.slot, "--register")
                self.start(name)
                self.assertTrue(wait_for(lambda: line in self.read_log(name)))
                self.assertEqual(self.state(name), state)
                if end == "gurumeditation":
                    self.assertIn("Changing the VM state from 'RUNNING' to 'GURU_MEDITATION'", self.read_log(name))
                    self.ok("controlvm", name, "poweroff")

    def test_settings_survive_unregister_and_register(self):
        name = self.create(full=True)
        self.ok("modifyvm", name, "--natpf1", "vmcorral,tcp,127.0.0.1,5000,,80")
        os.mkdir(os.path.join(self.slot, "shared"))
        self.ok("sharedfolder", "add", name, "--name", "shared", "--hostpath", os.path.join(self.slot, "shared"))
        before = self.ok("showvminfo", name, "--machinereadable")
        self.ok("unregistervm", name)
        cfg = os.path.join(self.slot, name, name + ".vbox")
        self.ok("registervm", cfg)
        after = self.ok("showvminfo", name, "--machinereadable")
        strip = lambda t: re.sub(r"VMStateChangeTime=.*", "", t)
        self.assertEqual(strip(before), strip(after))
        self.assertIn('Forwarding(0)="vmcorral,tcp,127.0.0.1,5000,,80"', after)
        self.assertIn("In use by VMs:  %s (UUID: " % name, self.ok("showhdinfo", self.image))

    def test_guest_powers_off_after_its_lifetime(self):
        self.configure({"vm": {"lifetime": 0.5}})
        self.create()
        self.start()
        self.assertEqual(wait_for(lambda: self.state() == "poweroff" and "poweroff"), "poweroff")
        self.assertIn("Console: Machine state changed to 'PoweredOff'", self.read_log())

    def test_guest_progress_file_and_periodic_guest_lines(self):
        self.configure({"vm": {"lifetime": 1.5, "progress_file": "progress.txt", "guest_log_every": 0.5}})
        self.create()
        self.start()
        self.assertTrue(wait_for(lambda: self.state() == "poweroff"))
        with open(os.path.join(self.slot, "progress.txt")) as f:
            self.assertEqual(f.read(), "1.000000\n")
        self.assertIn("VMMDev: Guest Log: vmcorral guest: running for 1 seconds", self.read_log())

    def test_paused_vm_ends_when_its_home_is_removed(self):
        self.create()
        self.start()
        pid = self.log_pid()
        self.ok("controlvm", "norla_test", "pause")
        shutil.rmtree(self.home)
        gone = lambda: not os.path.exists("/proc/%d" % pid) or proc_state(pid) == "Z"
        self.assertTrue(wait_for(gone, 10))

    def test_vm_process_that_dies_shows_aborted(self):
        self.create()
        self.start()
        os.kill(self.log_pid(), signal.SIGKILL)
        self.assertEqual(wait_for(lambda: self.state() == "aborted" and "aborted"), "aborted")
        # An aborted VM can be started again; the old log is kept.
        self.start()
        self.assertTrue(os.path.exists(self.log_path() + ".1"))

    def test_network_counters_grow_only_with_cable_connected(self):
        self.configure({"net_rx_rate": 100000, "net_tx_rate": 50000})
        name = self.create(full=True)
        self.start()

        def counters():
            out = self.ok("debugvm", name, "statistics", "--pattern", "/Devices/*/ReceiveBytes")
            return [int(c) for c in re.findall(r'c="(\d+)"', out)]

        self.assertEqual(counters(), [0])
        self.ok("controlvm", name, "setlinkstate1", "on")
        self.assertTrue(wait_for(lambda: counters()[0] > 0))
        self.ok("controlvm", name, "setlinkstate1", "off")
        held = counters()
        time.sleep(0.2)
        self.assertEqual(counters(), held)
        out = self.ok("debugvm", name, "statistics", "--pattern", "/Devices/*/TransmitBytes")
        self.assertIn('name="/Devices/e1000#0/TransmitBytes"', out)
        self.assertNotIn("ReceiveBytes", out)

    def test_two_clients_share_one_home(self):
        # Two wrappers in two slots, one VBOX_USER_HOME: no update may be lost.
        names = ["norla_a", "norla_b"]
        for n in names:
            self.ok("createvm", "--name", n, "--basefolder", self.slot, "--register")
        failures = []

        def worker(n):
            for i in range(8):
                rc, out, err = self.vbm("bandwidthctl", n, "add", "g%d" % i, "--type", "network", "--limit", "1M")
                if rc != 0:
                    failures.append(err)

        threads = [threading.Thread(target=worker, args=(n,)) for n in names]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        for n in names:
            self.assertEqual(len(re.findall(r"^Name: 'g\d'", self.ok("bandwidthctl", n, "list"), re.M)), 8)

        starts = [threading.Thread(target=lambda n=n: self.vbm("startvm", n, "--type", "headless")) for n in names]
        for t in starts:
            t.start()
        for t in starts:
            t.join()
        self.assertEqual([self.state(n) for n in names], ["running", "running"])
        pids = [self.log_pid(n) for n in names]
        self.assertNotEqual(pids[0], pids[1])
        self.ok("controlvm", names[0], "poweroff")
        self.assertEqual([self.state(n) for n in names], ["poweroff", "running"])
        self.assertIn('"norla_b" {', self.ok("list", "runningvms"))
        self.assertNotIn('"norla_a" {', self.ok("list", "runningvms"))


class HostQueryTest(StubCase):
    def test_version_hostinfo_and_extpacks(self):
        self.assertRegex(self.ok("--version"), r"^\d+\.\d+\.\d+r\d+\n$")
        host = self.ok("list", "hostinfo")
        self.assertRegex(host, r"(?m)^Processor count: \d+$")
        packs = self.ok("list", "extpacks")
        self.assertIn("Oracle VM VirtualBox Extension Pack", packs)
        self.assertIn("VBoxVRDP", packs)

    def test_configured_host_texts(self):
        cases = [
            ({"version": "4.2.0r80737"}, "--version", lambda o: o == "4.2.0r80737\n"),
            ({"hostinfo": "no_processor_count"}, "list hostinfo", lambda o: "Processor count:" not in o
             and "Processor online count:" in o),
            ({"hostinfo": "empty"}, "list hostinfo", lambda o: o == ""),
            ({"vboxdrv_warning": True}, "list hostinfo",
             lambda o: o.startswith("WARNING: The vboxdrv kernel module is not loaded.") and "Processor count:" in o),
            ({"extpack": False}, "list extpacks", lambda o: o == "Extension Packs: 0\n"),
            ({"version": "6.1.50r161033"}, "list extpacks", lambda o: "Version:      6.1.50\n" in o),
            ({"version": "7.1.4r165100"}, "list extpacks", lambda o: "Oracle VirtualBox Extension Pack" in o),
            ({"vboxdrv_warning": "debian"}, "--version",
             lambda o: o.startswith("WARNING: The character device /dev/vboxdrv does not exist.\n"
                                    "\t Please install the virtualbox-dkms package")
             and o.endswith("\t You will not be able to start VMs until this problem is fixed.\n"
                            + "7.0.14r161095\n")),
            ({"extpack": "vnc", "version": "7.2.22_Debianr175245"}, "list extpacks",
             lambda o: "Pack no. 0:   VNC\n" in o and "VRDE Module:    VBoxVNC\n" in o
             and "Oracle" not in o),
        ]
        for cfg, cmd, check in cases:
            with self.subTest(cfg=cfg):
                self.configure(cfg)
                out = self.ok(*cmd.split())
                self.assertTrue(check(out), out)

    def test_version_from_environment_overrides_file(self):
        self.configure({"version": "5.2.44r139111"})
        env = dict(self.env, VBOXSTUB_VERSION="6.0.24r139119")
        rc, out, _ = self.vbm("--version", env=env)
        self.assertEqual(out, "6.0.24r139119\n")


class DriverTest(StubCase):
    def test_start_fails_without_a_usable_driver(self):
        name = self.create()
        for cfg in ({"vboxdrv_warning": "debian"}, {"vboxdrv_warning": True}, {"vboxdrv_unusable": True}):
            with self.subTest(cfg=cfg):
                self.configure(cfg)
                rc, out, err = self.vbm("startvm", name, "--type", "headless")
                self.assertEqual(rc, 1)
                self.assertIn("VBoxManage: error: The virtual machine '%s' has terminated unexpectedly during "
                              "startup with exit code 1 (0x1)\n" % name, err)
                self.assertIn("code NS_ERROR_FAILURE (0x80004005), component MachineWrap, interface IMachine", err)
                self.assertIn('Waiting for VM "%s" to power on...' % name, out)
                self.assertEqual(self.state(name), "poweroff")
                self.assertEqual("WARNING" in out, "vboxdrv_warning" in cfg)

    def test_old_audio_option_is_deprecated_from_7_0(self):
        name = self.create()
        for version, warned in (("7.0.14r161095", True), ("6.1.50r161033", False)):
            with self.subTest(version=version):
                self.configure({"version": version})
                rc, _, err = self.vbm("modifyvm", name, "--audio", "none")
                self.assertEqual(rc, 0)
                self.assertEqual("Warning: --audio is deprecated and will be removed soon. Use --audio-driver "
                                 "instead!\n" in err, warned)
                rc, _, err = self.vbm("modifyvm", name, "--audio-driver", "none")
                self.assertEqual((rc, err), (0, ""))


class ErrorShapeTest(StubCase):
    def test_error_blocks(self):
        name = self.create()
        missing = os.path.join(self.slot, "missing.vdi")
        cases = [
            (["showvminfo", "nosuchvm", "--machinereadable"], 1, "0x80bb0001",
             "Could not find a registered machine named 'nosuchvm'"),
            (["controlvm", "nosuchvm", "pause"], 1, "0x80bb0001", "VBOX_E_OBJECT_NOT_FOUND"),
            (["snapshot", "nosuchvm", "list"], 1, "0x80bb0001", "VBOX_E_OBJECT_NOT_FOUND"),
            (["showhdinfo", missing], 1, "0x80bb0004", "Could not find file for the medium '%s'" % missing),
            (["showhdinfo", "0a1b2c3d-0000-4000-8000-123456789abc"], 1, "0x80bb0001", "0a1b2c3d-0000"),
            (["closemedium", "disk", missing], 1, "0x80bb0004", "VBOX_E_FILE_ERROR"),
            (["createvm", "--name", name, "--basefolder", self.slot, "--register"], 1, "0x80bb0004",
             "already exists"),
            (["closemedium", "disk", self.image], 1, "0x80bb000c", "still attached to 1 virtual machines"),
            (["storagectl", name, "--name", "Hard Disk Controller", "--add", "ide"], 1, "0x80bb000c",
             "Storage controller named 'Hard Disk Controller' already exists"),
            (["storagectl", name, "--name", "Nope", "--remove"], 1, "0x80bb0001", "Nope"),
            (["snapshot", name, "delete", "nosnap"], 1, "0x80bb0001", "nosnap"),
            (["bandwidthctl", name, "remove", "nogroup"], 1, "0x80bb0001", "nogroup"),
            (["controlvm", name, "pause"], 1, None, "Machine '%s' is not currently running" % name),
            (["debugvm", name, "statistics", "--pattern", "*"], 1, None, "is not currently running"),
            (["frobnicate"], 2, None, "Invalid command 'frobnicate'"),
            (["modifyvm", name, "--nosuchoption", "1"], 2, None, "Unknown option: --nosuchoption"),
        ]
        for args, status, code, text in cases:
            with self.subTest(args=args):
                rc, out, err = self.vbm(*args)
                self.assertEqual(rc, status, out + err)
                self.assertIn(text, err)
                codes = CODE.findall(out + err)
                if code:
                    self.assertEqual(codes[:1], [code[2:]])
                    self.assertRegex(err, r"(?m)^VBoxManage: error: Details: code \w+ \(0x[0-9a-f]{8}\), "
                                          r"component \w+, interface \w+")
                else:
                    self.assertEqual(codes, [])

    def test_running_vm_refuses_what_needs_its_lock(self):
        name = self.create()
        self.start()
        cases = [
            (["startvm", name, "--type", "headless"], "already locked by a session"),
            (["modifyvm", name, "--memory", "512"], "already locked for a session"),
            (["modifyvm", name, "--cableconnected1", "off"], "already locked for a session"),
            (["storagectl", name, "--name", "Floppy Controller", "--add", "floppy"], "already locked for a session"),
            (["unregistervm", name, "--delete"], "while it is locked"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                rc, out, err = self.vbm(*args)
                self.assertEqual(rc, 1)
                self.assertIn(text, err)
                self.assertIn("(0x80bb0007)", err)
        rc, _, err = self.vbm("controlvm", name, "resume")
        self.assertIn("(0x80bb0002)", err)
        rc, out, err = self.vbm("snapshot", name, "restorecurrent")
        self.assertEqual(rc, 1)
        self.assertIn("does not have any snapshots", out)
        self.assertEqual(self.state(), "running")


class FaultTest(StubCase):
    def test_command_fails_given_times_then_works(self):
        name = self.create()
        self.configure({"faults": [{"match": "^modifyvm \\S+ --cpus", "times": 2,
                                    "code": "VBOX_E_INVALID_VM_STATE", "message": "Injected state failure"}]})
        for _ in range(2):
            rc, out, err = self.vbm("modifyvm", name, "--cpus", "4")
            self.assertEqual(rc, 1)
            self.assertIn("VBoxManage: error: Injected state failure\n", err)
            self.assertIn("(0x80bb0002)", err)
            self.assertIn("cpus=1\n", self.ok("showvminfo", name, "--machinereadable"))
        self.ok("modifyvm", name, "--cpus", "4")
        self.assertIn("cpus=4\n", self.ok("showvminfo", name, "--machinereadable"))
        self.ok("modifyvm", name, "--memory", "300")  # other commands never matched

    def test_presets(self):
        name = self.create()
        waiting = 'Waiting for VM "%s" to power on...\n' % name
        cases = [
            ("session_locked", ["controlvm", name, "pause"], "0x80bb0007",
             "The machine '%s' is already locked for a session" % name, ""),
            ("session_locked", ["startvm", name, "--type", "headless"], "0x80bb0007",
             "The machine '%s' is already locked by a session" % name, waiting),
            ("session_locked", ["unregistervm", name, "--delete"], "0x80bb0007",
             "Cannot unregister the machine '%s' while it is locked" % name, ""),
            ("rpc_unavailable", ["showvminfo", name, "--machinereadable"], "0x800706ba",
             "RPC_S_SERVER_UNAVAILABLE", ""),
            ("rpc_unavailable_progress", ["snapshot", name, "take", "norla_5"], None,
             "0%...RPC_S_SERVER_UNAVAILABLE", ""),
            ("service_unavailable", ["list", "hostinfo"], "0x80080005", "Failed to create the VirtualBox object!", ""),
            ("uuid_mismatch", ["showhdinfo", self.image], "0x80004005", "does not match the value", ""),
        ]
        for preset, args, code, text, stdout in cases:
            with self.subTest(preset=preset, command=args[0]):
                self.configure({"faults": [{"match": "^" + re.escape(" ".join(args)), "times": 1,
                                            "preset": preset}]})
                rc, out, err = self.vbm(*args)
                self.assertEqual(rc, 1)
                self.assertEqual(CODE.findall(err)[:1], [code[2:]] if code else [])
                self.assertIn(text, err)
                self.assertEqual(out, stdout)
        self.assertEqual(self.state(), "poweroff")  # none of them ran

    def test_raw_output_and_exit_status(self):
        cases = [
            ({"output": "something odd\n", "exit": 3}, (3, "", "something odd\n")),
            ({"stdout": "Extension Packs: 7\n"}, (0, "Extension Packs: 7\n", "")),
            ({"stdout": "half\n", "output": "VBoxManage: error: the rest\n"},
             (1, "half\n", "VBoxManage: error: the rest\n")),
        ]
        for rule, expected in cases:
            with self.subTest(rule=rule):
                self.configure({"faults": [dict(rule, match="^list extpacks")]})
                self.assertEqual(self.vbm("list", "extpacks"), expected)

    def test_leaked_medium_entry_after_a_removal(self):
        # A service shared by many jobs: the removal succeeds and deletes the
        # file, but the disk's entry stays, inaccessible and out of reach of
        # its path; once a new file is there it does not match it.
        name = self.create()
        self.configure({"faults": [{"match": "^unregistervm ", "times": 1, "leak_media": True}]})
        self.ok("unregistervm", name, "--delete")
        self.assertFalse(os.path.exists(self.image))
        listing = self.ok("list", "hdds")
        uuid = re.search(r"^UUID: +(\S+)", listing, re.M).group(1)
        self.assertIn("State:          inaccessible\n", listing)
        self.assertIn("Location:       %s\n" % self.image, listing)
        rc, _, err = self.vbm("closemedium", "disk", self.image)
        self.assertEqual(rc, 1)
        self.assertIn("VERR_FILE_NOT_FOUND", err)
        with open(self.image, "wb") as f:
            f.write(b"\0" * 4096)
        info = self.ok("showhdinfo", self.image)
        self.assertIn("does not match the value {%s} stored in the media registry" % uuid, info)
        self.ok("createvm", "--name", "next", "--basefolder", self.slot, "--register")
        self.ok("storagectl", "next", "--name", "Hard Disk Controller", "--add", "ide")
        attach = ["storageattach", "next", "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
                  "--type", "hdd", "--setuuid", "", "--medium", self.image]
        rc, _, err = self.vbm(*attach)
        self.assertEqual(rc, 1)
        self.assertIn("VBoxManage: error: Medium '%s' is not accessible. UUID {" % self.image, err)
        self.assertIn("(0x80bb0007)", err)
        self.assertNotIn("locked", err)
        self.ok("closemedium", "disk", uuid)
        self.assertEqual(self.ok("list", "hdds"), "")
        self.ok(*attach)

    def test_online_snapshot_has_a_saved_state_and_an_offline_one_none(self):
        # What tells them apart is only in the settings file, as in the real
        # tool: the list shows both alike.
        name = self.create()
        self.start(name)
        self.ok("controlvm", name, "pause")
        online = re.search(r"UUID: (\S+)", self.ok("snapshot", name, "take", "norla_1")).group(1)
        self.ok("controlvm", name, "poweroff")
        offline = re.search(r"UUID: (\S+)", self.ok("snapshot", name, "take", "norla_2")).group(1)
        with open(os.path.join(self.slot, name, name + ".vbox")) as f:
            settings = f.read()
        state = re.search(r'<Snapshot uuid="\{%s\}" name="norla_1" timeStamp="[^"]+" stateFile="([^"]+)"' % online,
                          settings)
        self.assertIsNotNone(state, settings)
        self.assertRegex(state.group(1), r"^Snapshots/\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{9}Z\.sav$")
        sav = os.path.join(self.slot, name, state.group(1))
        self.assertTrue(os.path.isfile(sav))
        self.assertRegex(settings, r'<Snapshot uuid="\{%s\}" name="norla_2" timeStamp="[^"]+"/>' % offline)
        self.assertEqual(self.ok("snapshot", name, "list"),
                         "   Name: norla_1 (UUID: %s)\n      Name: norla_2 (UUID: %s) *\n" % (online, offline))
        self.ok("snapshot", name, "delete", online)
        self.assertFalse(os.path.exists(sav))

    def test_vm_process_killed_while_a_snapshot_saves(self):
        # The take fails as the real one does, no snapshot is made, the VM is
        # aborted, and the differencing image made for the cut snapshot stays
        # registered as a child of the disk's image.
        name = self.create()
        self.start(name)
        pid = self.log_pid(name)
        self.ok("controlvm", name, "pause")
        self.configure({"faults": [{"match": "^snapshot \\S+ take ", "times": 1, "kill_vm_saving": True}]})
        rc, out, err = self.vbm("snapshot", name, "take", "norla_9")
        self.assertEqual(rc, 1)
        self.assertEqual(out, "")
        self.assertEqual(err, "0%...10%...20%...30%...NS_ERROR_ABORT\n"
                              "VBoxManage: error: Failed to take snapshot\n"
                              "VBoxManage: error: Code NS_ERROR_ABORT (0x80004004) - Operation aborted "
                              "(extended info not available)\n"
                              "VBoxManage: error: Context: \"RTEXITCODE handleSnapshot(HandlerArg*)\" at line 495 "
                              "of file VBoxManageSnapshot.cpp\n")
        self.assertFalse(os.path.exists("/proc/%d" % pid) and proc_state(pid) not in ("Z", "X"))
        self.assertEqual(self.state(name), "aborted")
        log = self.read_log(name)
        self.assertTrue(log.rstrip("\n").endswith("Changing the VM state from 'SUSPENDED' to 'SAVING'"), log)
        rc, out, _ = self.vbm("snapshot", name, "list")
        self.assertIn("does not have any snapshots", out)
        disks = self.ok("list", "hdds").split("\n\n")
        self.assertEqual(len(disks), 2)
        base = re.search(r"^UUID: +(\S+)", disks[0], re.M).group(1)
        self.assertIn("Parent UUID:    %s\nState:          created\nType:           normal (differencing)\n" % base,
                      disks[1])
        child = re.search(r"^Location: +(\S+)", disks[1], re.M).group(1)
        self.assertEqual(os.path.dirname(child), os.path.join(self.slot, name, "Snapshots"))
        self.assertTrue(os.path.isfile(child))
        # Taken again, on the dead VM, the snapshot is an offline one.
        self.ok("snapshot", name, "take", "norla_9")
        with open(os.path.join(self.slot, name, name + ".vbox")) as f:
            self.assertNotIn("stateFile=", f.read())

    def test_rule_skips_then_fires_then_stops(self):
        self.configure({"faults": [{"match": "^--version", "skip": 2, "times": 1, "preset": "rpc_unavailable"}]})
        results = [self.vbm("--version")[0] for _ in range(4)]
        self.assertEqual(results, [0, 0, 1, 0])

    def test_hang_then_run(self):
        self.configure({"faults": [{"match": "^--version", "hang": 1, "times": 1}]})
        t0 = time.time()
        out = self.ok("--version")
        self.assertGreaterEqual(time.time() - t0, 1.0)
        self.assertRegex(out, r"^\d+\.\d+\.\d+r\d+\n$")

    def test_rule_armed_by_another_command(self):
        self.configure({"faults": [{"match": "^--version", "after": "^list hostinfo", "times": 1,
                                    "preset": "rpc_unavailable"}]})
        self.assertEqual(self.vbm("--version")[0], 0)  # not armed yet
        self.assertEqual(self.vbm("list", "hostinfo")[0], 0)
        self.assertEqual([self.vbm("--version")[0] for _ in range(2)], [1, 0])

    def test_closed_output_while_the_command_goes_on(self):
        self.configure({"faults": [{"match": "^--version", "close_output": True, "hang": 1, "times": 1}]})
        p = subprocess.Popen([VBOXMANAGE, "-q", "--version"], env=self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
        self.assertEqual(p.stdout.read(), b"")  # the end of the output comes first
        self.assertIsNone(p.poll())  # while the command still runs
        self.assertEqual(p.wait(timeout=30), 0)

    def test_kill_caller_before_or_after_the_command(self):
        for when, runs in (("before", False), ("after", True)):
            with self.subTest(when=when):
                self.configure({"faults": [{"match": "^createvm ", "times": 1, "kill_caller": when}]})
                # The caller: a shell that runs the command and then says so.
                p = subprocess.run(["sh", "-c", '"$0" -q createvm --name "vm_%s" --basefolder "$1" --register; '
                                    'echo survived' % when, VBOXMANAGE, self.slot], env=self.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
                self.assertEqual(p.returncode, -signal.SIGKILL)
                self.assertNotIn("survived", p.stdout)
                self.assertEqual('"vm_%s"' % when in self.ok("list", "vms"), runs)

    def test_kill_caller_with_the_vms(self):
        name = self.create()
        self.start(name)
        pid = self.log_pid(name)
        self.configure({"faults": [{"match": "^controlvm ", "times": 1, "kill_caller": "before",
                                    "kill_vms": True}]})
        p = subprocess.run(["sh", "-c", '"$0" -q controlvm norla_test poweroff; echo survived', VBOXMANAGE],
                           env=self.env, stdout=subprocess.PIPE, universal_newlines=True, timeout=60)
        self.assertEqual(p.returncode, -signal.SIGKILL)
        for _ in range(50):
            if self.state(name) == "aborted":
                break
            time.sleep(0.1)
        self.assertEqual(self.state(name), "aborted")
        self.assertFalse(os.path.exists("/proc/%d" % pid) and proc_state(pid) not in ("Z", "X"))

    def test_service_killed_under_running_and_paused_vms(self):
        for paused in (False, True):
            with self.subTest(paused=paused):
                name = self.create("norla_svc_%d" % paused)
                self.start(name)
                pid = self.log_pid(name)
                if paused:
                    self.ok("controlvm", name, "pause")
                # A rule of its own each time: a rule's firings are counted for good.
                self.configure({"faults": [{"match": "^list hostinfo" + ("$" if paused else ""), "times": 1,
                                            "kill_service": True}]})
                self.ok("list", "hostinfo")
                # The new service knows the VM only from its settings; its
                # process runs on, controlled by nobody, and logs no end.
                self.assertEqual(self.state(name), "poweroff")
                time.sleep(1.5)
                self.assertTrue(os.path.exists("/proc/%d" % pid) and proc_state(pid) not in ("Z", "X"))
                self.assertNotIn("Machine state changed to 'Aborted'", self.read_log(name))
                # A pause is refused alike, with no result code in the text
                # (a caller that reads only the text sees no failure).
                for command in ("poweroff", "pause"):
                    rc, _, err = self.vbm("controlvm", name, command)
                    self.assertEqual(rc, 1)
                    self.assertEqual(err, "VBoxManage: error: Machine '%s' is not currently running.\n" % name)
                self.assertTrue(os.path.exists(os.path.join(self.home, "VBoxSVC.log.1")))
                os.kill(pid, signal.SIGKILL)
                self.configure({})
                self.ok("unregistervm", name)

    def test_vm_process_leaves_at_its_service_check(self):
        # The real timing is 15 s, then every 30 s; shortened here.
        self.configure({"vm": {"service_check": [0.5, 1]}})
        name = self.create()
        self.start(name)
        pid = self.log_pid(name)
        time.sleep(1.0)
        self.assertTrue(os.path.exists("/proc/%d" % pid) and proc_state(pid) not in ("Z", "X"),
                        "left with its service alive")
        self.configure({"vm": {"service_check": [0.5, 1]},
                        "faults": [{"match": "^list hostinfo", "times": 1, "kill_service": True}]})
        self.ok("list", "hostinfo")
        self.assertTrue(wait_for(lambda: "VBoxHeadless: exiting" in self.read_log(name), 10))
        log = self.read_log(name)
        lines = ["VirtualBoxClient: detected unresponsive VBoxSVC (hrc=NS_ERROR_CALL_FAILED)",
                 "VBoxHeadless: VBoxSVC became unavailable, exiting.",
                 "Console::powerDown(): A request to power off the VM has been issued (mMachineState=Running, "
                 "InUninit=1)",
                 "Changing the VM state from 'RUNNING' to 'POWERING_OFF'",
                 "Changing the VM state from 'DESTROYING' to 'TERMINATED'",
                 "VBoxHeadless: exiting"]
        at = [log.find(line) for line in lines]
        self.assertNotIn(-1, at, log[-2000:])
        self.assertEqual(at, sorted(at))
        # The console, uninitialised, reports no end state.
        self.assertNotIn("Machine state changed to 'PoweredOff'", log)
        self.assertTrue(wait_for(lambda: not os.path.exists("/proc/%d" % pid) or
                                 proc_state(pid) in ("Z", "X"), 10))
        self.assertEqual(self.state(name), "poweroff")

    def test_second_service_when_the_ipc_directory_is_gone(self):
        ipc = "/tmp/.vbox-vbstub_test_%d-ipc" % os.getpid()
        self.env["VBOX_IPC_SOCKETID"] = "vbstub_test_%d" % os.getpid()
        self.addCleanup(shutil.rmtree, ipc, True)
        self.configure({"vm": {"service_check": [0.5, 1]}})
        name = self.create()
        self.start(name)
        self.assertTrue(stat.S_ISSOCK(os.stat(os.path.join(ipc, "ipcd")).st_mode))
        pid = self.log_pid(name)
        shutil.rmtree(ipc)
        # The next client starts a second daemon and service: they know the
        # VM from its settings only, while the first pair still runs it.
        self.assertEqual(self.state(name), "poweroff")
        self.assertTrue(os.path.exists(os.path.join(ipc, "ipcd")))
        time.sleep(2.0)
        self.assertTrue(os.path.exists("/proc/%d" % pid) and proc_state(pid) not in ("Z", "X"))
        self.assertNotIn("VBoxSVC became unavailable", self.read_log(name))
        rc, out, err = self.vbm("controlvm", name, "pause")
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err, "VBoxManage: error: Machine '%s' is not currently running.\n" % name)
        os.kill(pid, signal.SIGKILL)

    def test_log_gains_error_names_and_guest_lines(self):
        self.configure({"vm": {"log_events": [{"at": 0.3, "text": "ERROR: VERR_SVM_DISABLED here"}],
                               "guest_log": [{"at": 0.1, "text": "hello"}, {"at": 0.5, "text": "EXIT_OUT_OF_MEMORY"}]}})
        self.create()
        self.start()
        self.assertTrue(wait_for(lambda: "EXIT_OUT_OF_MEMORY" in self.read_log()))
        log = self.read_log()
        self.assertRegex(log, r"(?m)^\d\d:\d\d:\d\d\.\d{6} VMMDev: Guest Log: hello$")
        self.assertRegex(log, r"(?m)^\d\d:\d\d:\d\d\.\d{6} ERROR: VERR_SVM_DISABLED here$")
        self.assertLess(log.index("Guest Log: hello"), log.index("VERR_SVM_DISABLED"))
        self.assertNotIn("BIOS: Booting", log)  # the configured lines replace the defaults

    def test_vm_ends_as_configured(self):
        for end, state in (("aborted", "aborted"), ("gurumeditation", "gurumeditation")):
            with self.subTest(end=end):
                self.configure({"vm": {"lifetime": 0.3, "end": end}})
                name = "norla_" + end
                self.ok("createvm", "--name", name, "--basefolder", self.slot, "--register")
                self.start(name)
                self.assertEqual(wait_for(lambda: self.state(name) == state and state), state)
                if end == "gurumeditation":
                    self.assertIn("Guru Meditation", self.read_log(name))
                    self.ok("controlvm", name, "poweroff")
                    self.assertEqual(self.state(name), "poweroff")

    def test_log_without_process_id(self):
        self.configure({"vm": {"no_pid": True}})
        self.create()
        self.start()
        self.assertIn("Console: Machine state changed to 'Running'", self.read_log())
        self.assertNotIn("Process ID:", self.read_log())
        self.ok("controlvm", "norla_test", "poweroff")

    def test_start_error(self):
        self.configure({"vm": {"start_error": "VERR_VMX_NO_VMX"}})
        self.create()
        rc, out, err = self.vbm("startvm", "norla_test", "--type", "headless")
        self.assertEqual(rc, 1)
        self.assertIn('Waiting for VM "norla_test" to power on...', out)
        self.assertIn("VBoxManage: error: VT-x is not available (VERR_VMX_NO_VMX)", err)
        self.assertIn("(0x80004005)", err)
        self.assertIn("VERR_VMX_NO_VMX", self.read_log())
        self.assertEqual(self.state(), "poweroff")

    def test_lifetime_and_cpu_share_from_environment(self):
        self.create()
        self.env["VBOXSTUB_LIFETIME"] = "0.3"
        self.env["VBOXSTUB_CPU_SHARE"] = "0"
        self.start()
        self.assertEqual(wait_for(lambda: self.state() == "poweroff" and "poweroff"), "poweroff")


class SpoiledVmTest(StubCase):
    """What VirtualBox does with a VM whose files it can no longer use as
    they were."""

    def test_snapshot_cut_short_holds_its_child_until_the_service_restarts(self):
        # The take itself: test_vm_process_killed_while_a_snapshot_saves.
        name = self.create()
        self.start()
        self.configure({"faults": [{"match": "^snapshot \\S+ take ", "times": 1, "kill_vm_saving": True}]})
        rc, _, _ = self.vbm("snapshot", name, "take", "norla_600")
        self.assertEqual(rc, 1)
        listing = self.ok("list", "hdds")
        base, child = re.findall(r"^UUID: +(\S+)", listing, re.M)
        self.assertIn("Child UUIDs:    %s\n" % child, self.ok("showhdinfo", self.image))
        # The disk cannot be deleted with the VM; the VM goes all the same.
        rc, _, err = self.vbm("unregistervm", name, "--delete")
        self.assertEqual(rc, 1)
        self.assertIn("Machine delete failed\nVBoxManage: error: Cannot close medium '%s' because it has 1 "
                      "child media" % self.image, err)
        self.assertNotIn('"%s"' % name, self.ok("list", "vms"))
        self.assertTrue(os.path.exists(os.path.join(self.slot, name, name + ".vbox")))
        # The service that saw the cut holds the child for the VM.
        rc, _, err = self.vbm("closemedium", "disk", child, "--delete")
        self.assertEqual(rc, 1)
        self.assertIn("is still attached to the following 1 virtual machine(s): ", err)
        rc, _, err = self.vbm("closemedium", "disk", self.image, "--delete")
        self.assertEqual(rc, 1)
        self.assertEqual(err.count("because it has 1 child media"), 2)
        # Its successor lets go: child first, then the disk.
        self.ok("--vboxstub-restart-service")
        self.ok("closemedium", "disk", child, "--delete")
        self.ok("closemedium", "disk", self.image, "--delete")
        self.assertEqual(self.ok("list", "hdds"), "")
        self.assertFalse(os.path.exists(self.image))

    def test_emptied_settings_make_the_vm_inaccessible_after_a_restart(self):
        name = self.create()
        cfg = os.path.join(self.slot, name, name + ".vbox")
        for path in (cfg, cfg + "-prev"):
            open(path, "w").close()
        self.assertIn('"%s" {' % name, self.ok("list", "vms"))
        self.ok("--vboxstub-restart-service")
        listing = self.ok("list", "vms")
        uuid = re.search(r'^"<inaccessible>" \{(\S+)\}$', listing, re.M).group(1)
        rc, out, err = self.vbm("list", "vms", "--long")
        self.assertEqual(rc, 0)
        self.assertIn("VBoxManage: error: Document is empty.\nVBoxManage: error: Location: '%s', line 1 (0), "
                      "column 1.\n" % cfg, err)
        self.assertIn("Config file:     %s\n" % cfg, out)
        rc, _, err = self.vbm("registervm", cfg)
        self.assertEqual(rc, 1)
        self.assertIn("VBoxManage: error: Document is empty.", err)
        self.assertIn("(0x80004005)", err)
        self.ok("unregistervm", uuid)
        self.assertEqual(self.ok("list", "vms"), "")

    def test_settings_file_back_is_read_again_when_listed(self):
        name = self.create()
        cfg = os.path.join(self.slot, name, name + ".vbox")
        os.rename(cfg, cfg + ".away")
        self.ok("--vboxstub-restart-service")
        self.assertIn('"<inaccessible>" {', self.ok("list", "vms"))
        os.rename(cfg + ".away", cfg)
        self.assertIn('"%s" {' % name, self.ok("list", "vms"))
        self.assertEqual(self.state(), "poweroff")
        self.assertIn("In use by VMs:  %s (UUID: " % name, self.ok("showhdinfo", self.image))

    def test_refused_saved_state_and_its_discard(self):
        name = self.create()
        self.start()
        self.ok("controlvm", name, "pause")
        self.ok("snapshot", name, "take", "norla_600")
        self.ok("controlvm", name, "poweroff")
        sav = [f for f in os.listdir(os.path.join(self.slot, name, "Snapshots")) if f.endswith(".sav")]
        self.assertEqual(len(sav), 1)
        sav = os.path.join(self.slot, name, "Snapshots", sav[0])
        for cut, code, text in ((True, "VERR_SSM_INTEGRITY_FOOTER",
                                 "The VM session was closed before any attempt to power it on"),
                                (False, "VERR_SSM_INTEGRITY_DECOMPRESSION",
                                 "Failed to load unit 'pgm' (VERR_SSM_INTEGRITY_DECOMPRESSION)")):
            with open(sav, "rb") as f:
                data = bytearray(f.read())
            if cut:
                spoiled = data[:len(data) // 2]
            else:
                spoiled = bytearray(data)
                spoiled[len(data) // 2] ^= 0x5a
            with open(sav, "wb") as f:
                f.write(spoiled)
            self.ok("snapshot", name, "restorecurrent")
            self.assertEqual(self.state(), "saved")
            rc, out, err = self.vbm("startvm", name, "--type", "headless")
            self.assertEqual(rc, 1)
            self.assertIn("VBoxManage: error: " + text, err)
            self.assertIn(code, self.read_log())
            self.assertEqual(self.state(), "saved")
            with open(sav, "wb") as f:
                f.write(data)
        self.ok("discardstate", name)
        self.assertEqual(self.state(), "poweroff")
        rc, _, err = self.vbm("discardstate", name)
        self.assertEqual(rc, 1)
        self.assertIn("(0x80bb0002)", err)
        self.start()
        self.assertNotIn("SSM: Successfully restored the saved state", self.read_log())


def run_classes_in_parallel():
    """Each test class in its own interpreter, all at once: the cases spend
    their time waiting for tool processes, not computing."""
    classes = [name for name, obj in sorted(globals().items())
               if isinstance(obj, type) and issubclass(obj, StubCase) and obj is not StubCase]
    procs = [(name, subprocess.Popen([sys.executable, os.path.abspath(__file__), name], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, universal_newlines=True)) for name in classes]
    failed = False
    for name, p in procs:
        text, _ = p.communicate()
        sys.stdout.write(text)
        failed = failed or p.returncode != 0
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) == 1:
        sys.exit(run_classes_in_parallel())
    unittest.main(verbosity=2)
