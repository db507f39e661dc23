"""snapshot take|delete|restore|restorecurrent|list and the snapshot tree."""

import contextlib
import json
import os
import signal
import time

from . import config
from .texts import Fail, STATE_WORDS, com_error, ctx, err, out, progress, svc_log, syntax_error
from .options import Opts, fold_option
from .vmstate import LIVE_STATES, set_state, signal_vm, vm_log_line, wait_gone
from .registry import (
    new_uuid, snapshot_config, snapshot_state_path, transaction, vm_folder, vm_or_fail, write_settings_file)
from .showinfo import emit_snapshot_keys, q
from .media import differencing_child
from .savedstate import copy_saved_state, remove_saved_state, write_saved_state


def snapshot_by(vm, key):
    k = key.strip("{}")
    if k in vm["snapshots"]:
        return vm["snapshots"][k]
    for s in vm["snapshots"].values():
        if s["name"] == key:
            return s
    return None


def no_snapshots():
    out("This machine does not have any snapshots")
    raise Fail(1)


def save_snapshot_state(vm, snap):
    """An online snapshot keeps the guest's memory in a file of its own,
    which the settings file names (stateFile); an offline one has none."""
    name = time.strftime("%Y-%m-%dT%H-%M-%S", time.gmtime(snap["time"])) + "-%09dZ.sav" % (
        int(snap["time"] * 1e9) % 1000000000)
    snap["state_file"] = "Snapshots/" + name
    write_saved_state(snapshot_state_path(vm, snap))


def take_cut_short(args):
    """The VM process is killed while VirtualBox saves its state for a
    snapshot: the take fails with NS_ERROR_ABORT, the VM is aborted, no
    snapshot is made, and the differencing image that the take had made for
    the disk stays registered as a child of the disk's image (nothing
    attaches it), held by the machine while this service lives. As
    VirtualBox 7.0.14 does."""
    with transaction() as st:
        vm = vm_or_fail(st, args[0], ctx("FindMachine(Bstr(a->argv[0]).raw(), pMachine.asOutParam())", 423,
                                         "VBoxManageSnapshot.cpp"))
        if vm["state"] not in ("running", "paused"):
            return False
        vm_log_line(vm, "Console: Machine state changed to 'OnlineSnapshotting'")
        if vm["state"] == "running":
            vm_log_line(vm, "Changing the VM state from 'RUNNING' to 'SUSPENDING'")
            vm_log_line(vm, "Changing the VM state from 'SUSPENDING' to 'SUSPENDED'")
        vm_log_line(vm, "Saving state of VM, reason 'Snapshot'")
        vm_log_line(vm, "Changing the VM state from 'SUSPENDED' to 'SAVING'")
        signal_vm(vm["pid"], signal.SIGKILL)
        wait_gone(vm, 5)
        set_state(vm, "aborted", config.CONFIG)
        vm["pid"] = 0
        for ctl in vm["storage"]:
            for a in ctl["attachments"]:
                parent = st["media"].get(a.get("medium") or "")
                if parent and parent["type"] == "hdd":
                    differencing_child(st, parent, vm["uuid"], os.path.join(vm_folder(vm), "Snapshots"))
        write_settings_file(vm, st)
    for _ in range(3):
        svc_log("TakeSnap ERROR [COM]: aRC=E_ACCESSDENIED (0x80070005) aIID={300763af-5d6b-46e6-aa96-273eac15538a} "
                "aComponent={SessionMachine} aText={The object is not ready}, preserve=false aResultDetail=0")
    err("0%...10%...20%...30%...NS_ERROR_ABORT")
    err("VBoxManage: error: Failed to take snapshot")
    err("VBoxManage: error: Code NS_ERROR_ABORT (0x80004004) - Operation aborted (extended info not available)")
    err("VBoxManage: error: Context: " + ctx("RTEXITCODE handleSnapshot(HandlerArg*)", 495, "VBoxManageSnapshot.cpp"))
    raise Fail(1)


def cmd_snapshot(args):
    if len(args) < 2:
        out("Usage: VBoxManage snapshot <uuid|vmname> take|delete|restore|restorecurrent|list|edit|showvminfo")
        raise Fail(1)
    sub = args[1]
    rest = args[2:]
    if sub == "take" and config.KILL_VM_SAVING:
        take_cut_short(args)
    with transaction() as st:
        vm = vm_or_fail(st, args[0], ctx("FindMachine(Bstr(a->argv[0]).raw(), pMachine.asOutParam())", 423,
                                         "VBoxManageSnapshot.cpp"))
        snaps = vm["snapshots"]
        if sub == "list":
            details = any(fold_option(a) == "--details" for a in rest)
            machine = any(fold_option(a) == "--machinereadable" for a in rest)
            if not snaps:
                no_snapshots()
            if machine:
                for r in sorted([x for x in snaps.values() if not x.get("parent")], key=lambda x: x["time"]):
                    emit_snapshot_keys(vm, r, "", snaps)
                cur = vm.get("current_snapshot")
                if cur in snaps:
                    out("CurrentSnapshotName=%s" % q(snaps[cur]["name"]))
                    out("CurrentSnapshotUUID=%s" % q(cur))
                    out("CurrentSnapshotNode=%s" % q(snaps[cur].get("node", "SnapshotName")))
                return
            for r in sorted([x for x in snaps.values() if not x.get("parent")], key=lambda x: x["time"]):
                print_snapshot_tree(vm, r, "   ", snaps, details)
            return
        if sub == "take":
            if not rest:
                syntax_error("Missing snapshot name")
            name = rest[0]
            o = Opts(rest[1:])
            desc = ""
            while o.more():
                a = o.next()
                f = fold_option(a)
                if f == "--description":
                    desc = o.value(a)
                elif f in ("--live", "--pause"):
                    pass
                elif f == "--uniquename":
                    o.value(a)
                else:
                    syntax_error("Unknown option: %s" % a)
            sid = new_uuid()
            parent = vm.get("current_snapshot")
            snap = {"uuid": sid, "name": name, "description": desc, "parent": parent, "children": [],
                    "time": time.time(), "online": vm["state"] in ("running", "paused"),
                    "config": snapshot_config(vm)}
            snaps[sid] = snap
            if vm["state"] in ("running", "paused"):
                # The VM process suspends itself for the online snapshot and
                # runs on (or stays paused) after it.
                vm_log_line(vm, "Console: Machine state changed to 'OnlineSnapshotting'")
                if vm["state"] == "running":
                    vm_log_line(vm, "Changing the VM state from 'RUNNING' to 'SUSPENDING'")
                    vm_log_line(vm, "Changing the VM state from 'SUSPENDING' to 'SUSPENDED'")
                vm_log_line(vm, "Changing the VM state from 'SUSPENDED' to 'SAVING'")
                vm_log_line(vm, "Changing the VM state from 'SAVING' to 'SUSPENDED'")
                if vm["state"] == "running":
                    vm_log_line(vm, "Changing the VM state from 'SUSPENDED' to 'RESUMING'")
                    vm_log_line(vm, "Changing the VM state from 'RESUMING' to 'RUNNING'")
                    vm_log_line(vm, "Console: Machine state changed to 'Running'")
                else:
                    vm_log_line(vm, "Console: Machine state changed to 'Paused'")
            if parent and parent in snaps:
                snaps[parent]["children"].append(sid)
            vm["current_snapshot"] = sid
            os.makedirs(os.path.join(vm_folder(vm), "Snapshots"), exist_ok=True)
            if snap["online"]:
                save_snapshot_state(vm, snap)
            write_settings_file(vm, st)
            progress()
            out("Snapshot taken. UUID: " + sid)
            return
        if sub == "delete":
            if not rest:
                syntax_error("Missing snapshot name")
            snap = snapshot_by(vm, rest[0])
            if snap is None:
                com_error("Could not find a snapshot named '%s'" % rest[0], "VBOX_E_OBJECT_NOT_FOUND",
                          "MachineWrap", "IMachine",
                          ctx("FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())", 561,
                              "VBoxManageSnapshot.cpp"))
            if len(snap["children"]) > 1:
                out("Deleting snapshot '%s' (%s)" % (snap["name"], snap["uuid"]))
                err("0%...VBOX_E_INVALID_OBJECT_STATE")
                err("VBoxManage: error: Snapshot operation failed")
                com_error("Snapshot '%s' of the machine '%s' has more than one child snapshot (%d)"
                          % (snap["name"], vm["name"], len(snap["children"])), "VBOX_E_INVALID_OBJECT_STATE",
                          "SnapshotWrap", "ISnapshot", None, callee=False)
            out("Deleting snapshot '%s' (%s)" % (snap["name"], snap["uuid"]))
            parent = snap.get("parent")
            for c in snap["children"]:
                snaps[c]["parent"] = parent
                if parent and parent in snaps:
                    snaps[parent]["children"].append(c)
            if parent and parent in snaps:
                snaps[parent]["children"].remove(snap["uuid"])
            if vm.get("current_snapshot") == snap["uuid"]:
                vm["current_snapshot"] = parent
            if snap.get("state_file"):
                with contextlib.suppress(OSError):
                    os.unlink(snapshot_state_path(vm, snap))
            del snaps[snap["uuid"]]
            write_settings_file(vm, st)
            progress()
            return
        if sub in ("restore", "restorecurrent"):
            if sub == "restore":
                if not rest:
                    syntax_error("Missing snapshot name")
                snap = snapshot_by(vm, rest[0])
                if snap is None:
                    com_error("Could not find a snapshot named '%s'" % rest[0], "VBOX_E_OBJECT_NOT_FOUND",
                              "MachineWrap", "IMachine",
                              ctx("FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())", 589,
                                  "VBoxManageSnapshot.cpp"))
            else:
                if not snaps or not vm.get("current_snapshot") in snaps:
                    no_snapshots()
                snap = snaps[vm["current_snapshot"]]
            if vm["state"] in LIVE_STATES:
                com_error("Cannot delete the current state of the running machine (machine state: %s)"
                          % STATE_WORDS.get(vm["state"], vm["state"]).title().replace(" ", ""),
                          "VBOX_E_INVALID_VM_STATE", "SessionMachine", "IMachine",
                          ctx("RestoreSnapshot(pSnapshot, pProgress.asOutParam())", 612, "VBoxManageSnapshot.cpp"))
            out("Restoring snapshot '%s' (%s)" % (snap["name"], snap["uuid"]))
            for k, v in json.loads(json.dumps(snap["config"])).items():
                vm[k] = v
            vm["current_snapshot"] = snap["uuid"]
            remove_saved_state(vm.pop("state_file", None))
            if snap.get("state_file"):
                vm["state_file"] = copy_saved_state(snapshot_state_path(vm, snap),
                                                    os.path.join(vm_folder(vm), "Snapshots"))
            set_state(vm, "saved" if snap.get("online") else "poweroff", config.CONFIG)
            write_settings_file(vm, st)
            progress()
            return
        if sub == "edit":
            return
        syntax_error("Invalid parameter '%s'" % sub)


def print_snapshot_tree(vm, snap, prefix, snaps, details):
    mark = " *" if vm.get("current_snapshot") == snap["uuid"] else ""
    out("%sName: %s (UUID: %s)%s" % (prefix, snap["name"], snap["uuid"], mark))
    if snap.get("description"):
        out("%sDescription:" % prefix)
        out(snap["description"])
    for c in snap["children"]:
        if c in snaps:
            print_snapshot_tree(vm, snaps[c], prefix + "   ", snaps, details)
