"""A machine's state as it follows its VM process: whether the process is
still the one started (pid and start time), state changes with their time
stamps, the network counters that grow while it runs, lines appended to its
VBox.log, and signals to it."""

import contextlib
import os
import time

from .texts import stamp


# Live machine states: a VM process should exist behind them.
LIVE_STATES = ("starting", "running", "paused", "stopping", "saving",
               "gurumeditation", "livesnapshotting")


def proc_start_time(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            data = f.read()
        fields = data[data.rindex(")") + 2:].split()
        return fields[0], fields[19]
    except (OSError, ValueError, IndexError):
        return None, None


def pid_alive(pid, start=None):
    if not pid or pid <= 0:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    st, started = proc_start_time(pid)
    if st == "Z" or st == "X":
        return False
    if start and started and started != start:
        return False  # the id was reused by another process
    return True


def vm_alive(vm):
    return pid_alive(vm.get("pid", 0), vm.get("pid_start"))


def settle(vm, cfg):
    """Brings a VM's recorded state in line with its process: the VM process is
    not our child, so its death is noticed only by looking for it."""
    state = vm["state"]
    if state == "starting" and not vm.get("pid") and time.time() - vm.get("state_time", 0) < 60:
        return  # startvm is still waiting for its VM process
    if state in LIVE_STATES and not vm_alive(vm):
        if state == "stopping":
            set_state(vm, "poweroff", cfg)
        elif state == "saving":
            set_state(vm, "saved", cfg)
        else:
            set_state(vm, "aborted", cfg)
        vm["pid"] = 0


def set_state(vm, state, cfg):
    now = time.time()
    net_fold(vm, now, cfg)
    vm["state"] = state
    vm["state_time"] = now
    net_resume(vm, now)


def net_accruing(vm):
    return vm["state"] == "running" and vm["nics"].get("1", {}).get("cable", "off") == "on"


def net_fold(vm, now, cfg):
    net = vm.setdefault("net", {"rx": 0.0, "tx": 0.0, "since": None})
    if net.get("since"):
        dt = max(0.0, now - net["since"])
        net["rx"] += dt * float(cfg.get("net_rx_rate", 2000))
        net["tx"] += dt * float(cfg.get("net_tx_rate", 1000))
        net["since"] = None


def net_resume(vm, now):
    net = vm.setdefault("net", {"rx": 0.0, "tx": 0.0, "since": None})
    net["since"] = now if net_accruing(vm) else None


def net_now(vm, cfg):
    net = dict(vm.get("net", {"rx": 0.0, "tx": 0.0, "since": None}))
    rx, tx = net.get("rx", 0.0), net.get("tx", 0.0)
    if net.get("since"):
        dt = max(0.0, time.time() - net["since"])
        rx += dt * float(cfg.get("net_rx_rate", 2000))
        tx += dt * float(cfg.get("net_tx_rate", 1000))
    return int(rx), int(tx)


def vm_log_line(vm, text):
    """Appends a line to a running VM's log as its VM process would, for the
    state changes another VBoxManage carries out on it (pause, resume); the
    stamp is the time since the VM process started."""
    path, t0 = vm.get("log_path"), vm.get("log_t0")
    if not path or t0 is None:
        return
    with contextlib.suppress(OSError):
        with open(path, "a") as f:
            f.write("%s %s\n" % (stamp(max(0.0, time.monotonic() - t0)), text))


def signal_vm(pid, sig):
    """Signals a VM process; never a pid of 0 or below, which would reach a
    whole process group (the caller's among them)."""
    if not pid or pid <= 0:
        return
    with contextlib.suppress(OSError):
        os.kill(pid, sig)


def wait_gone(vm, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if not vm_alive(vm):
            return True
        time.sleep(0.01)
    return not vm_alive(vm)
