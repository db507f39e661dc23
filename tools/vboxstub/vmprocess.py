"""The detached VM process: spawn_vm_process() starts it (double fork, new
session, no inherited descriptors) by running this tool's entry script with
--vboxstub-vm-process; vm_process() then plays the VM: it writes VBox.log
(rotating older logs), burns its CPU share, follows the guest's lifetime and
how it ends, and writes the guest's progress file."""

import contextlib
import os
import platform
import signal
import sys
import time

from . import config
from .config import load_config, version_tuple
from .savedstate import vm_log_lines
from .texts import iso_now, stamp, start_error_text, version_number, version_revision
from .vmstate import proc_start_time, set_state
from .registry import locked, read_state, vm_folder, write_state
from .host import host_memory_mb


def spawn_vm_process(vm_uuid, token, name=""):
    """Starts the VM process detached: a double fork with a new session, so it
    is not the caller's child and keeps none of the caller's descriptors (the
    caller reads our output through a pipe until every writer has closed it)."""
    script = os.path.abspath(sys.argv[0])  # the entry script, tools/VBoxManage
    rfd, wfd = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(rfd)
            os.setsid()
            grandchild = os.fork()
            if grandchild != 0:
                os.write(wfd, b"%d" % grandchild)
                os._exit(0)
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            os.closerange(3, min(65536, os.sysconf("SC_OPEN_MAX")))
            os.chdir("/")
            # "--comment NAME" as the real VM process carries the VM's name.
            os.execv(sys.executable, [sys.executable, script, "--vboxstub-vm-process", config.HOME, vm_uuid, token,
                                      "--comment", name])
        finally:
            os._exit(127)
    os.close(wfd)
    data = b""
    while True:
        chunk = os.read(rfd, 64)
        if not chunk:
            break
        data += chunk
    os.close(rfd)
    os.waitpid(pid, 0)
    return int(data) if data.strip() else 0


class VmLog:
    def __init__(self, path, t0):
        self.t0 = t0
        self.path = path
        self.f = open(path, "a", buffering=1)

    def line(self, text):
        try:
            self.f.write("%s %s\n" % (stamp(time.monotonic() - self.t0), text))
        except (OSError, ValueError):
            pass


def log_statistics(log):
    log.line("************************* Statistics *************************")
    for i in range(1500):
        log.line("/Devices/stub/Counter%04d                %10d times" % (i, i * 7))
    log.line("********************* End of statistics **********************")


def log_vm_process_end(log):
    """What the VM process logs as it ends after a power-off: the state
    changes around the block of statistics (about 120 KB in the real log)."""
    log.line("Changing the VM state from 'POWERING_OFF' to 'OFF'")
    log.line("Console: Machine state changed to 'Stopping'")
    log.line("Changing the VM state from 'OFF' to 'DESTROYING'")
    log_statistics(log)
    log.line("Changing the VM state from 'DESTROYING' to 'TERMINATED'")
    log.line("Console: Machine state changed to 'PoweredOff'")


# The VM process asks its service whether it lives this many seconds after
# its start, and then every so many seconds (7.0.14 and 7.2).
SERVICE_CHECK_FIRST = 15.0
SERVICE_CHECK_EVERY = 30.0


def log_exit_for_lost_service(log):
    """What the real VM process logs when its check finds the service gone:
    it leaves and powers the VM off itself; the console, uninitialised,
    reports no end state."""
    log.line("VirtualBoxClient: detected unresponsive VBoxSVC (hrc=NS_ERROR_CALL_FAILED)")
    log.line("VBoxHeadless: VBoxSVC became unavailable, exiting.")
    log.line("VBoxHeadless: processEventQueue: VERR_INTERRUPTED, termination requested")
    log.line("Console::powerDown(): A request to power off the VM has been issued "
             "(mMachineState=Running, InUninit=1)")
    log.line("Console: Machine state changed to 'Stopping'")
    log.line("Changing the VM state from 'RUNNING' to 'POWERING_OFF'")
    log_statistics(log)
    log.line("Changing the VM state from 'POWERING_OFF' to 'OFF'")
    log.line("Changing the VM state from 'OFF' to 'DESTROYING'")
    log.line("Changing the VM state from 'DESTROYING' to 'TERMINATED'")
    log.line("VBoxHeadless: exiting")


def service_check_times(vmcfg):
    """The first check and the period, as vm.service_check [first, every]
    gives them (the real timing by default)."""
    try:
        first, every = (float(x) for x in vmcfg.get("service_check") or ())
        if first > 0 and every > 0:
            return first, every
    except (TypeError, ValueError):
        pass
    return SERVICE_CHECK_FIRST, SERVICE_CHECK_EVERY


def rotate_logs(logs):
    base = os.path.join(logs, "VBox.log")
    for i in (3, 2, 1):
        src = base + ("" if i == 1 else ".%d" % (i - 1))
        if os.path.exists(src):
            with contextlib.suppress(OSError):
                os.replace(src, base + ".%d" % i)


def start_watchdog(home, folder):
    """A small child that ends the VM process when its home or folder is
    removed (a test cleaned up around it), even while it is stopped by a
    pause and cannot look for itself."""
    vm_pid = os.getpid()
    if os.fork() != 0:
        return
    try:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        while True:
            time.sleep(1.0)
            if os.getppid() != vm_pid:
                break
            if not os.path.isdir(home) or not os.path.isdir(folder):
                with contextlib.suppress(OSError):
                    os.kill(vm_pid, signal.SIGKILL)
                break
    finally:
        os._exit(0)


def write_progress(path, fraction):
    tmp = path + ".tmp"
    try:
        with open(tmp, "w") as f:
            f.write("%f\n" % fraction)
        os.replace(tmp, path)
    except OSError:
        pass


def failed_start(vm_uuid, token, state, key, value):
    """The VM process gives up its start: the machine is left in `state`,
    without a process, and startvm finds why under `key`."""
    with locked():
        st = read_state()
        vm = st["vms"].get(vm_uuid)
        if vm is not None and vm.get("start_token") == token:
            set_state(vm, state, config.CONFIG)
            vm["pid"] = 0
            vm.pop("ssm_fault", None)
            vm[key] = value
            write_state(st)


def vm_process(home, vm_uuid, token):
    config.HOME = home
    config.CONFIG = load_config(home)
    t0 = time.monotonic()
    start_wall = time.time()
    vmcfg = config.CONFIG.get("vm", {}) or {}
    st = read_state()
    vm = st["vms"].get(vm_uuid)
    if vm is None or vm.get("start_token") != token:
        return 1
    logs = os.path.join(vm_folder(vm), "Logs")
    os.makedirs(logs, exist_ok=True)
    rotate_logs(logs)
    log = VmLog(os.path.join(logs, "VBox.log"), t0)
    v = version_number()
    rev = version_revision()
    log.line("VirtualBox VM %s r%s %s.amd64 (Jan 15 2024 15:37:12) release log" % (v, rev, sys.platform))
    log.line("Log opened %s" % iso_now())
    log.line("Build Type: release")
    log.line("OS Product: %s" % platform.system())
    log.line("OS Release: %s" % platform.release())
    total, avail = host_memory_mb()
    log.line("Host RAM: %dMB (%.1fGB) total, %dMB (%.1fGB) available" % (total, total / 1024.0, avail, avail / 1024.0))
    log.line("Executable: /usr/lib/virtualbox/VBoxHeadless")
    if not vmcfg.get("no_pid"):
        log.line("Process ID: %d" % os.getpid())
    log.line("Package type: LINUX_64BITS_GENERIC")
    log.line("Installed Extension Packs:")
    if config.CONFIG.get("extpack") == "vnc":
        log.line("  VNC (Version: %s r%s; VRDE Module: VBoxVNC)" % (v, rev))
    elif config.CONFIG.get("extpack", True):
        log.line("  Oracle VM VirtualBox Extension Pack (Version: %s r%s; VRDE Module: VBoxVRDP)" % (v, rev))
    else:
        log.line("  None installed!")
    log.line("Firmware type: BIOS")
    log.line("CPUM: Logical host processors: %d present, %d max, %d online" % ((os.cpu_count() or 1,) * 3))
    log.line("NumCPUs <integer> = 0x%04x (%s)" % (int(vm["cpus"]), vm["cpus"]))
    log.line("RamSize <integer> = 0x%016x (%d, %d MB)" % (int(vm["memory"]) << 20, int(vm["memory"]) << 20,
                                                           int(vm["memory"])))
    for ctl in vm["storage"]:
        for a in ctl["attachments"]:
            m = st["media"].get(a.get("medium") or "")
            if m:
                log.line("VD: Opening the disk '%s'" % m["path"])
    ssm_fault = vm.get("ssm_fault")
    if ssm_fault:
        # The saved state it was to resume from does not load: the machine
        # stays saved.
        for line in vm_log_lines(ssm_fault, vm.get("state_file", "")):
            log.line(line)
        failed_start(vm_uuid, token, "saved", "ssm_failed", ssm_fault)
        return 1
    start_error = vmcfg.get("start_error")
    if start_error:
        text = start_error_text(start_error)
        log.line("ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) aIID={872da645-4a9b-1727-bee2-5585105b9eed} "
                 "aComponent={ConsoleWrap} aText={%s}, preserve=false aResultDetail=-4009" % text)
        log.line("Console: Machine state changed to 'PoweredOff'")
        log.line("Power up failed (vrc=%s, rc=NS_ERROR_FAILURE (0X80004005))" % start_error)
        failed_start(vm_uuid, token, "poweroff", "start_error", start_error)
        return 1
    # Claim the machine: startvm waits for this.
    with locked():
        st = read_state()
        vm = st["vms"].get(vm_uuid)
        if vm is None or vm.get("start_token") != token or vm["state"] != "starting":
            return 1
        vm["pid"] = os.getpid()
        vm["pid_start"] = proc_start_time(os.getpid())[1]
        vm.pop("start_error", None)
        vm["started_token"] = token
        vm["log_path"] = log.path
        vm["log_t0"] = t0
        set_state(vm, "running", config.CONFIG)
        write_state(st)
        # Logged with the lock held: whoever reads the line and then asks
        # for the state sees the new one.
        if vm.get("resumed_from_saved"):
            log.line("SSM: Successfully restored the saved state")
        log.line("Changing the VM state from 'POWERING_ON' to 'RUNNING'")
        log.line("Console: Machine state changed to 'Running'")
    folder = vm_folder(vm)
    start_watchdog(home, folder)

    ending = {"how": None}

    def on_term(signum, frame):
        ending["how"] = "savestate" if signum == signal.SIGUSR1 else "poweroff"

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGUSR1, on_term)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)

    events = []
    # Before 5.0 the guest's lines carried no device prefix.
    guest_prefix = "VMMDev: Guest Log: " if version_tuple() >= (5, 0, 0) else "Guest Log: "
    guest_log = vmcfg.get("guest_log")
    if guest_log is None:
        guest_log = [{"at": 0.2, "text": "BIOS: VirtualBox %s" % v},
                     {"at": 0.4, "text": "BIOS: Booting from Hard Disk..."},
                     {"at": 1.0, "text": "vmcorral guest: started"}]
    for e in guest_log:
        if isinstance(e, str):
            e = {"at": 0, "text": e}
        events.append((float(e.get("at", 0)), guest_prefix + str(e.get("text", ""))))
    for e in vmcfg.get("log_events") or []:
        if isinstance(e, str):
            e = {"at": 0, "text": e}
        events.append((float(e.get("at", 0)), str(e.get("text", ""))))
    events.sort(key=lambda x: x[0])
    try:
        lifetime = float(vmcfg.get("lifetime") or 0)
    except (TypeError, ValueError):
        lifetime = 0.0
    lifetime = lifetime if lifetime > 0 else None
    end_kind = vmcfg.get("end", "poweroff")
    share = max(0.0, min(1.0, float(vmcfg.get("cpu_share", 0.02))))
    max_wall = vmcfg.get("max_wall")
    every = float(vmcfg.get("guest_log_every") or 0)
    next_every = every
    progress_file = vmcfg.get("progress_file")
    if progress_file:
        progress_file = os.path.join(vm["basefolder"], progress_file)
    cpucap = int(vm.get("cpucap", 100))
    check_first, check_every = service_check_times(vmcfg)
    next_service_check = t0 + check_first
    guest = 0.0
    last = time.monotonic()
    next_check = last
    period = 0.1
    stuck = False
    while ending["how"] is None:
        now = time.monotonic()
        gap = now - last
        last = now
        # A long gap means we were stopped (paused): the guest did not run.
        if gap < 0.5 and not stuck:
            guest += gap
        while events and events[0][0] <= guest and not stuck:
            log.line(events.pop(0)[1])
        if every and guest >= next_every and not stuck:
            log.line(guest_prefix + "vmcorral guest: running for %d seconds" % int(next_every))
            next_every += every
        if now >= next_check:
            next_check = now + 1.0
            if not os.path.isdir(home) or not os.path.isdir(folder) or (
                    max_wall and time.time() - start_wall > float(max_wall)):
                return 0
            if progress_file and not stuck:
                write_progress(progress_file, min(1.0, guest / lifetime) if lifetime else 0.0)
            cur = read_state()["vms"].get(vm_uuid)
            orphaned = cur is not None and cur.get("orphan_pid") == os.getpid() and cur.get("pid") != os.getpid()
            if now >= next_service_check:
                next_service_check += check_every
                if orphaned and not cur.get("orphan_service_alive"):
                    log_exit_for_lost_service(log)
                    return 0
            if orphaned:
                # Its service died (or another one answers in its place): it
                # runs on, controlled by nobody, until its check finds out.
                continue
            if cur is None or cur.get("pid") != os.getpid():
                log.line("Console: Machine state changed to 'Aborted'")
                return 1
            cpucap = int(cur.get("cpucap", 100))
        if lifetime is not None and guest >= lifetime and not stuck:
            if end_kind == "aborted":
                log.line("!! The VM process terminated unexpectedly")
                os._exit(1)
            if end_kind == "gurumeditation":
                log.line("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!")
                log.line("!!")
                log.line("!!         VCPU0: Guru Meditation -2701 (VERR_VMM_RING0_ASSERTION)")
                log.line("!!")
                with locked():
                    st = read_state()
                    cur = st["vms"].get(vm_uuid)
                    if cur is not None and cur.get("pid") == os.getpid():
                        set_state(cur, "gurumeditation", config.CONFIG)
                        write_state(st)
                    log.line("Changing the VM state from 'RUNNING' to 'GURU_MEDITATION'")
                    log.line("Console: Machine state changed to 'Stuck'")
                stuck = True
                continue
            if progress_file:
                write_progress(progress_file, 1.0)
            log.line(guest_prefix + "vmcorral guest: work done, shutting down")
            log.line("ACPI: Entering S5 power state (power down)")
            with locked():
                st = read_state()
                cur = st["vms"].get(vm_uuid)
                if cur is not None and cur.get("pid") == os.getpid():
                    set_state(cur, "poweroff", config.CONFIG)
                    cur["pid"] = 0
                    write_state(st)
                log.line("Changing the VM state from 'RUNNING' to 'POWERING_OFF'")
                log_vm_process_end(log)
            return 0
        busy = 0.0 if stuck else period * share * cpucap / 100.0
        t_end = time.monotonic() + busy
        x = 0
        while time.monotonic() < t_end:
            x += 1
        time.sleep(max(0.0, period - busy))
    if ending["how"] == "savestate":
        log.line("Changing the VM state from 'RUNNING' to 'SAVING'")
        log.line("SSM: Successfully saved the VM state to '%s'" % os.path.join(vm_folder(vm), "Snapshots"))
        log.line("Console: Machine state changed to 'Saved'")
    else:
        log.line("Changing the VM state from 'RUNNING' to 'POWERING_OFF'")
        log_vm_process_end(log)
    return 0
