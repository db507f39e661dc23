"""Commands on a running machine: startvm (with its frontend and driver
checks), controlvm and debugvm statistics."""

import fnmatch
import os
import re
import signal
import time

from . import config
from .config import driver_unusable
from .texts import (
    Fail, STATE_WORDS, com_error, ctx, err, out, plain_error, progress, start_error_text, svc_log,
    syntax_error)
from .options import Opts, fold_option, need_int, not_running_error, on_off
from .vmstate import (
    LIVE_STATES, net_fold, net_now, net_resume, pid_alive, set_state, signal_vm, vm_log_line, wait_gone)
from .registry import new_uuid, read_state, transaction, vm_or_fail, write_settings_file
from .vmprocess import spawn_vm_process
from .machine import modify_natpf
from .savedstate import remove_saved_state, saved_state_fault, startvm_error_lines


NIC_DEVICES = {"82540EM": "e1000", "82543GC": "e1000", "82545EM": "e1000",
               "Am79C970A": "pcnet", "Am79C973": "pcnet", "virtio": "virtio-net"}


def cmd_startvm(args):
    if not args:
        out("Usage: VBoxManage startvm <uuid|vmname>... [--type gui|sdl|headless|separate]")
        raise Fail(1)
    o = Opts(args[1:])
    session_type = None
    while o.more():
        a = o.next()
        f = fold_option(a)
        if f == "--type":
            t = o.value(a)
            if t not in ("gui", "sdl", "headless", "separate"):
                plain_error("Invalid session type '%s'" % t)
            session_type = t
        elif f == "--putenv" or f == "-e":
            o.value(a)
        else:
            syntax_error("Unknown option: %s" % a)
    with transaction() as st:
        vm = vm_or_fail(st, args[0], ctx("FindMachine(Bstr(VMName).raw(), machine.asOutParam())", 1049,
                                         "VBoxManageMisc.cpp"))
        name = vm["name"]
        # The real tool's standard output is buffered: on a failure its error
        # lines come first, the "Waiting" line when it exits.
        waiting = 'Waiting for VM "%s" to power on...' % name
        if driver_unusable() and vm["state"] not in LIVE_STATES:
            # The VM process ends at once: it cannot open the driver.
            err("VBoxManage: error: The virtual machine '%s' has terminated unexpectedly during startup with "
                "exit code 1 (0x1)" % name)
            err("VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, "
                "interface IMachine")
            out(waiting)
            raise Fail(1)
        out(waiting)
        if vm["state"] in LIVE_STATES:
            com_error("The machine '%s' is already locked by a session (or being locked or unlocked)" % name,
                      "VBOX_E_INVALID_OBJECT_STATE", "MachineWrap", "IMachine",
                      ctx("LaunchVMProcess(a->session, sessionType.raw(), ComSafeArrayAsInParam(aBstrEnv), "
                          "progress.asOutParam())", 881, "VBoxManageMisc.cpp"))
        check_frontend(name, session_type)
        for ctl in vm["storage"]:
            for a in ctl["attachments"]:
                m = st["media"].get(a.get("medium") or "")
                if m and not os.path.isfile(m["path"]):
                    com_error("Could not open the medium '%s'.\nVBoxManage: error: VD: error VERR_FILE_NOT_FOUND "
                              "opening image file '%s' (VERR_FILE_NOT_FOUND)" % (m["path"], m["path"]),
                              "NS_ERROR_FAILURE", "MediumWrap", "IMedium", None, callee=False)
        token = new_uuid()
        vm["start_token"] = token
        vm["resumed_from_saved"] = vm["state"] == "saved"
        vm.pop("ssm_failed", None)
        vm.pop("ssm_fault", None)
        if vm["state"] == "saved" and vm.get("state_file"):
            fault = saved_state_fault(vm["state_file"])
            if fault:
                vm["ssm_fault"] = fault
        set_state(vm, "starting", config.CONFIG)
        vm["pid"] = 0
        vm["pid_start"] = None
        vm_uuid = vm["uuid"]
    child = spawn_vm_process(vm_uuid, token, name)
    # The VM process marks the machine running once its log is open.
    deadline = time.time() + 30
    while True:
        time.sleep(0.02)
        st = read_state()
        vm = st["vms"].get(vm_uuid)
        if vm is None or vm.get("start_token") != token:
            break
        if vm["state"] != "starting":
            break
        if time.time() > deadline or not pid_alive(child):
            time.sleep(0.05)  # it may have claimed the machine just before ending
            break
    with transaction() as st:
        vm = st["vms"].get(vm_uuid)
        if vm is not None and vm.get("start_token") == token and vm["state"] == "starting":
            set_state(vm, "poweroff", config.CONFIG)
            vm["pid"] = 0
        started = vm is not None and vm.get("started_token") == token
        start_error = vm.get("start_error") if vm else None
        ssm_failed = vm.pop("ssm_failed", None) if vm else None
        if started and vm.get("resumed_from_saved"):
            # Loaded: the machine's copy of the saved state is used up.
            remove_saved_state(vm.pop("state_file", None))
    if ssm_failed:
        for line in startvm_error_lines(ssm_failed):
            err(line)
        raise Fail(1)
    if started:
        svc_log("Launched VM process for machine '%s' {%s}" % (name, vm_uuid))
        out('VM "%s" has been successfully started.' % name)
        return
    if start_error:
        err("VBoxManage: error: %s" % start_error_text(start_error))
        err("VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, "
            "interface IConsole")
        svc_log("ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) aText={%s}" % start_error_text(start_error))
        raise Fail(1)
    err("VBoxManage: error: The virtual machine '%s' has terminated unexpectedly during startup with exit "
        "code 1 (0x1)" % name)
    err("VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, interface IMachine")
    raise Fail(1)


def cmd_discardstate(args):
    if not args:
        out("Usage: VBoxManage discardstate <uuid|vmname>")
        raise Fail(1)
    with transaction() as st:
        vm = vm_or_fail(st, args[0], ctx("FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", 1337,
                                         "VBoxManageMisc.cpp"))
        if vm["state"] != "saved":
            com_error("Cannot discard the saved state as the machine is not in the saved state (machine state: %s)"
                      % STATE_WORDS.get(vm["state"], vm["state"]).title().replace(" ", ""),
                      "VBOX_E_INVALID_VM_STATE", "SessionMachine", "IMachine",
                      ctx("DiscardSavedState(true /* fDeleteFile */)", 1355, "VBoxManageMisc.cpp"))
        remove_saved_state(vm.pop("state_file", None))
        set_state(vm, "poweroff", config.CONFIG)
        write_settings_file(vm, st)
        svc_log("Discarded the saved state of machine '%s' {%s}" % (vm["name"], vm["uuid"]))


def check_frontend(name, session_type):
    """A start with a window on a VirtualBox that cannot show one fails in
    LaunchVMProcess, before any VM process exists."""
    gui = config.CONFIG.get("gui_frontend", True)
    if gui is True or session_type == "headless":
        return
    launch = ctx("LaunchVMProcess(a->session, sessionType.raw(), ComSafeArrayAsInParam(aBstrEnv), "
                 "progress.asOutParam())", 880, "VBoxManageMisc.cpp")
    if gui == "missing":
        com_error("Could not launch the VM process for the machine '%s' (VERR_FILE_NOT_FOUND)" % name,
                  "VBOX_E_IPRT_ERROR", "MachineWrap", "IMachine", launch)
    com_error("Invalid frontend name: '%s'" % (session_type or "GUI/Qt"), "NS_ERROR_INVALID_ARG",
              "MachineWrap", "IMachine", launch)


def cmd_controlvm(args):
    if len(args) < 2:
        out("Usage: VBoxManage controlvm <uuid|vmname> pause|resume|reset|poweroff|savestate|...")
        raise Fail(1)
    sub = args[1]
    rest = args[2:]
    with transaction() as st:
        vm = vm_or_fail(st, args[0], ctx("FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", 252,
                                         "VBoxManageControlVM.cpp"))
        state = vm["state"]
        running = state in LIVE_STATES
        if not running:
            not_running_error(vm)
        pid = vm["pid"]
        if sub == "pause":
            if state == "running":
                vm_log_line(vm, "Changing the VM state from 'RUNNING' to 'SUSPENDING'")
                signal_vm(pid, signal.SIGSTOP)
                set_state(vm, "paused", config.CONFIG)
                vm_log_line(vm, "Changing the VM state from 'SUSPENDING' to 'SUSPENDED'")
                vm_log_line(vm, "Console: Machine state changed to 'Paused'")
            elif state == "paused":
                com_error("Already paused", "VBOX_E_INVALID_VM_STATE", "ConsoleWrap", "IConsole",
                          ctx("Pause()", 390, "VBoxManageControlVM.cpp"))
            else:
                com_error("Invalid machine state: %s" % STATE_WORDS.get(state, state).title().replace(" ", ""),
                          "VBOX_E_INVALID_VM_STATE", "ConsoleWrap", "IConsole",
                          ctx("Pause()", 420, "VBoxManageControlVM.cpp"))
            return
        if sub == "resume":
            if state != "paused":
                com_error("Cannot resume the machine as it is not paused (machine state: %s)"
                          % STATE_WORDS.get(state, state).title().replace(" ", ""),
                          "VBOX_E_INVALID_VM_STATE", "ConsoleWrap", "IConsole",
                          ctx("Resume()", 442, "VBoxManageControlVM.cpp"))
            signal_vm(pid, signal.SIGCONT)
            set_state(vm, "running", config.CONFIG)
            vm_log_line(vm, "Changing the VM state from 'SUSPENDED' to 'RESUMING'")
            vm_log_line(vm, "Changing the VM state from 'RESUMING' to 'RUNNING'")
            vm_log_line(vm, "Console: Machine state changed to 'Running'")
            return
        if sub == "cpuexecutioncap":
            if not rest:
                syntax_error("Missing argument to '%s'" % sub)
            vm["cpucap"] = need_int(sub, rest[0], 1, 100)
            write_settings_file(vm, st)
            return
        m = re.match(r"^(setlinkstate|nic|natpf|nicspeed|nictrace|nicproperty|nicpromisc)(\d)$", sub)
        if m:
            if not rest:
                syntax_error("Missing argument to '%s'" % sub)
            nic = vm["nics"].setdefault(m.group(2), {"type": "nat", "cable": "on", "nictype": "82540EM",
                                                     "natpf": [], "speed": 0})
            if m.group(1) == "setlinkstate":
                nic["cable"] = on_off(sub, rest[0])
            elif m.group(1) == "nic":
                nic["type"] = rest[0]
            elif m.group(1) == "natpf":
                modify_natpf(vm, nic, " ".join(rest))
            elif m.group(1) == "nicspeed":
                nic["speed"] = need_int(sub, rest[0], 0)
            net_fold(vm, time.time(), config.CONFIG)
            net_resume(vm, time.time())
            write_settings_file(vm, st)
            return
        if sub in ("poweroff", "savestate", "acpipowerbutton", "reset"):
            if sub == "reset":
                return
            if sub == "acpipowerbutton" and state != "running":
                com_error("Invalid machine state: %s" % STATE_WORDS.get(state, state).title(),
                          "VBOX_E_INVALID_VM_STATE", "ConsoleWrap", "IConsole",
                          ctx("PowerButton()", 503, "VBoxManageControlVM.cpp"))
            set_state(vm, "saving" if sub == "savestate" else "stopping", config.CONFIG)
            target = dict(vm)
            vm_uuid = vm["uuid"]
        elif sub in ("vrde", "vrdeport", "clipboard", "draganddrop", "usbattach", "usbdetach", "guestmemoryballoon",
                     "screenshotpng", "keyboardputscancode", "setvideomodehint"):
            return
        else:
            syntax_error("Invalid parameter '%s'" % sub)
    # Ends the VM process outside the lock: it may need the lock to finish.
    sig = signal.SIGUSR1 if sub == "savestate" else signal.SIGTERM
    signal_vm(target["pid"], sig)
    signal_vm(target["pid"], signal.SIGCONT)
    if not wait_gone(target, 10):
        signal_vm(target["pid"], signal.SIGKILL)
        wait_gone(target, 5)
    with transaction() as st:
        vm = st["vms"].get(vm_uuid)
        if vm is not None and vm["state"] in ("stopping", "saving"):
            set_state(vm, "saved" if sub == "savestate" else "poweroff", config.CONFIG)
            vm["pid"] = 0
    if sub != "acpipowerbutton":
        progress()


def cmd_debugvm(args):
    if len(args) < 2:
        out("Usage: VBoxManage debugvm <uuid|vmname> statistics|info|...")
        raise Fail(1)
    if args[1] != "statistics":
        syntax_error("Invalid parameter '%s'" % args[1])
    o = Opts(args[2:])
    pattern = None
    while o.more():
        a = o.next()
        f = fold_option(a)
        if f == "--pattern":
            pattern = o.value(a)
        elif f in ("--reset", "--descriptions"):
            pass
        else:
            syntax_error("Unknown option: %s" % a)
    with transaction() as st:
        vm = vm_or_fail(st, args[0], ctx("FindMachine(Bstr(a->argv[0]).raw(), ptrMachine.asOutParam())", 1243,
                                         "VBoxManageDebugVM.cpp"))
        if vm["state"] not in LIVE_STATES:
            not_running_error(vm)
        rx, tx = net_now(vm, config.CONFIG)
    counters = []
    for n in sorted(vm["nics"]):
        nic = vm["nics"][n]
        if nic["type"] in ("none", "null"):
            continue
        dev = "%s#%d" % (NIC_DEVICES.get(nic.get("nictype", "82540EM"), "e1000"), int(n) - 1)
        counters.append(("/Devices/%s/ReceiveBytes" % dev, rx if n == "1" else 0))
        counters.append(("/Devices/%s/TransmitBytes" % dev, tx if n == "1" else 0))
    pats = (pattern or "*").split("|")
    out('<?xml version="1.0" encoding="UTF-8" standalone="no"?>')
    out("<Statistics>")
    for name, value in counters:
        if any(fnmatch.fnmatchcase(name, p) for p in pats):
            out('<Counter c="%d" unit="bytes" name="%s"/>' % (value, name))
    out("</Statistics>")
    out("")
