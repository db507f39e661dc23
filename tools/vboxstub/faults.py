"""Injected faults: the "faults" rules of stub.json, matched against each
command line before it runs (counted in the state file), and their effects:
hangs, closed output, error blocks, raw texts, leaked media, a VM process
killed while it saves, and killing the caller (KILL_AFTER holds a rule that waits for the command's end)."""

import contextlib
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import sys
import time

from . import config
from .texts import CODES, Fail, code_name, code_value, ctx, err, out
from .vmstate import LIVE_STATES, set_state, vm_alive
from .registry import forget_stale_holders, ipc_directory, locked, new_uuid, read_state, write_state


def command_line_text(args):
    return " ".join(args)


def machine_arg(args):
    if args and args[0] == "createvm":
        for i, a in enumerate(args):
            if a == "--name" and i + 1 < len(args):
                return args[i + 1]
        return ""
    if args and args[0] in ("closemedium", "showhdinfo", "registervm", "createhd", "createmedium", "list"):
        return ""
    return args[1] if len(args) > 1 else ""


KILL_AFTER = None  # the rule whose kill_caller waits for the command's end


def kill_caller(rule):
    """SIGKILLs the process that ran us (and, with kill_vms, every running VM
    process of this home): a wrapper dying at an exact moment of its job."""
    sys.stdout.flush()
    sys.stderr.flush()
    if rule.get("kill_vms"):
        with locked():
            st = read_state()
        for vm in st.get("vms", {}).values():
            if vm_alive(vm):
                try:
                    os.kill(vm["pid"], signal.SIGKILL)
                except OSError:
                    pass
    try:
        os.kill(os.getppid(), signal.SIGKILL)
    except OSError:
        pass


def lose_service(service_alive=False):
    """The service dies under its VMs: their processes run on, orphaned, and
    leave at their next service check; the next service knows each VM only
    from its settings, powered off. With service_alive the old service still
    runs them (a second service answers in its place): they run on."""
    with locked():
        st = read_state()
        for vm in st.get("vms", {}).values():
            if vm["state"] in LIVE_STATES and vm_alive(vm):
                vm["orphan_pid"] = vm["pid"]
                vm["orphan_pid_start"] = vm.get("pid_start")
                vm["orphan_service_alive"] = service_alive
            if vm["state"] in LIVE_STATES or vm["state"] == "aborted":
                set_state(vm, "poweroff", config.CONFIG)
                vm["pid"] = 0
                vm["pid_start"] = None
        forget_stale_holders(st)
        write_state(st)
    path = os.path.join(config.HOME, "VBoxSVC.log")
    with contextlib.suppress(OSError):
        os.replace(path, path + ".1")
    with contextlib.suppress(OSError):
        os.unlink(os.path.join(config.HOME, "vboxstub-svc-start"))


def reach_service():
    """Every client reaches the user's service through the IPC daemon's
    socket. Where it is gone (a cleaner emptied /tmp), the client starts a
    second daemon and service, which know the VMs only from their settings
    while the first pair still runs them."""
    path = os.path.join(ipc_directory(), "ipcd")
    if os.path.exists(path):
        return
    try:
        os.makedirs(ipc_directory(), mode=0o700, exist_ok=True)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.bind(path)
        finally:
            sock.close()
    except OSError:
        return  # another client made it first
    lose_service(service_alive=True)


def apply_faults(args):
    global KILL_AFTER
    faults = config.CONFIG.get("faults") or []
    if not isinstance(faults, list) or not faults:
        return
    line = command_line_text(args)
    chosen = None
    changed = False
    with locked():
        st = read_state()
        counts = st.setdefault("fault_counts", {})
        arming = []
        for i, f in enumerate(faults):
            if not isinstance(f, dict):
                continue
            key = "%d:%s" % (i, hashlib.md5(json.dumps(f, sort_keys=True).encode()).hexdigest())
            count = counts.get(key)
            if not isinstance(count, dict):
                count = {"seen": 0, "fired": 0}
            if f.get("after") is not None and not count.get("armed"):
                try:
                    if re.search(str(f["after"]), line):
                        arming.append((key, count))
                except re.error:
                    pass
                continue
            try:
                if not re.search(str(f.get("match", "")), line):
                    continue
            except re.error:
                continue
            counts[key] = count
            count["seen"] += 1
            changed = True
            if count["seen"] <= int(f.get("skip", 0)):
                continue
            times = f.get("times")
            if times is not None and count["fired"] >= int(times):
                continue
            count["fired"] += 1
            chosen = f
            break
        # A command arms the rules that wait for it after the matching, so
        # that it is not itself taken for the command that comes after it.
        for key, count in arming:
            count["armed"] = True
            counts[key] = count
            changed = True
        if changed:
            write_state(st)
    if chosen is None:
        return
    if chosen.get("close_output"):
        sys.stdout.flush()
        sys.stderr.flush()
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        os.close(devnull)
    if chosen.get("kill_caller") == "before":
        kill_caller(chosen)
        raise Fail(1)
    if chosen.get("kill_caller") == "after":
        KILL_AFTER = chosen
    if chosen.get("kill_service"):
        lose_service()
    if chosen.get("remove_ipc_directory"):
        with contextlib.suppress(OSError):
            shutil.rmtree(ipc_directory())
    if chosen.get("hang"):
        time.sleep(float(chosen["hang"]))
    if chosen.get("leak_media"):
        config.LEAK_MEDIA = True
        return
    if chosen.get("kill_vm_saving"):
        config.KILL_VM_SAVING = True
        return
    status = int(chosen.get("exit", 1))
    name = machine_arg(args)
    preset = chosen.get("preset")
    if preset == "session_locked":
        # The text depends on the call that found the lock taken.
        if args and args[0] == "startvm":
            out('Waiting for VM "%s" to power on...' % name)
            err("VBoxManage: error: The machine '%s' is already locked by a session (or being locked or unlocked)"
                % name)
            context = ctx("LaunchVMProcess(a->session, sessionType.raw(), ComSafeArrayAsInParam(aBstrEnv), "
                          "progress.asOutParam())", 881, "VBoxManageMisc.cpp")
        elif args and args[0] == "unregistervm":
            err("VBoxManage: error: Cannot unregister the machine '%s' while it is locked" % name)
            context = ctx("Unregister(CleanupMode_DetachAllReturnHardDisksOnly, ComSafeArrayAsOutParam(aMedia))",
                          180, "VBoxManageMisc.cpp")
        else:
            err("VBoxManage: error: The machine '%s' is already locked for a session (or being unlocked)" % name)
            context = ctx("LockMachine(a->session, LockType_Write)", 462, "VBoxManageModifyVM.cpp")
        err("VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component MachineWrap, "
            "interface IMachine, callee nsISupports")
        err("VBoxManage: error: Context: " + context)
        raise Fail(status)
    if preset == "rpc_unavailable":
        err("VBoxManage: error: Code RPC_S_SERVER_UNAVAILABLE (0x800706ba) - The RPC server is unavailable. "
            "(extended info not available)")
        err("VBoxManage: error: Context: " + ctx("LockMachine(a->session, LockType_Shared)", 1149, "VBoxManageMisc.cpp"))
        raise Fail(status)
    if preset == "rpc_unavailable_progress":
        err("0%...RPC_S_SERVER_UNAVAILABLE")
        err("VBoxManage: error: Failed to assign the machine to the session (E_FAIL)")
        raise Fail(status)
    if preset == "service_unavailable":
        err("VBoxManage: error: Failed to create the VirtualBox object!")
        err("VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed "
            "(extended info not available)")
        err("VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed to start.")
        raise Fail(status)
    if preset == "uuid_mismatch":
        target = args[-1] if args else ""
        err("VBoxManage: error: UUID {%s} of the medium '%s' does not match the value {%s} stored in the "
            "media registry ('%s')" % (new_uuid(), target, new_uuid(), os.path.join(config.HOME, "VirtualBox.xml")))
        err("VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MediumWrap, interface IMedium, "
            "callee nsISupports")
        raise Fail(status)
    if "output" in chosen or "stdout" in chosen:
        if "stdout" in chosen:
            sys.stdout.write(str(chosen["stdout"]))
            sys.stdout.flush()
        if "output" in chosen:
            sys.stderr.write(str(chosen["output"]))
            sys.stderr.flush()
        raise Fail(int(chosen.get("exit", 1 if "output" in chosen else 0)))
    if "code" in chosen or "message" in chosen:
        code = chosen.get("code", "NS_ERROR_FAILURE")
        try:
            value = code_value(code)
        except ValueError:
            value = CODES["NS_ERROR_FAILURE"]
        cname = code if code in CODES else code_name(value)
        err("VBoxManage: error: " + str(chosen.get("message", "Injected failure")))
        err("VBoxManage: error: Details: code %s (0x%08x), component %s, interface %s, callee nsISupports"
            % (cname, value, chosen.get("component", "MachineWrap"), chosen.get("interface", "IMachine")))
        err("VBoxManage: error: Context: " + ctx("Injected()", 1, "VBoxManage.cpp"))
        raise Fail(status)
