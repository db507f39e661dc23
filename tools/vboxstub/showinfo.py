"""showvminfo: the machine-readable key="value" form and the human form."""

import os

from .config import version_tuple
from .texts import Fail, STATE_WORDS, err, iso_now, out, syntax_error
from .options import fold_option
from .vmstate import LIVE_STATES
from .registry import transaction, vm_folder, vm_or_fail


def cmd_showvminfo(args):
    if not args:
        out("Usage: VBoxManage showvminfo <uuid|vmname> [--machinereadable]")
        raise Fail(1)
    machine = False
    for a in args[1:]:
        f = fold_option(a)
        if f == "--machinereadable":
            machine = True
        elif f in ("--details", "--statistics"):
            pass
        elif f == "--log":
            pass
        else:
            syntax_error("Unknown option: %s" % a)
    with transaction() as st:
        vm = vm_or_fail(st, args[0])
        media = dict(st["media"])
    (print_machinereadable if machine else print_human)(vm, media)


def q(v):
    return '"%s"' % str(v).replace("\\", "\\\\").replace("\"", "\\\"")


def print_machinereadable(vm, media):
    s = vm["settings"]
    rows = [("name", q(vm["name"])), ("groups", q(s.get("--groups", "/"))), ("ostype", q(vm["ostype"])),
            ("UUID", q(vm["uuid"])), ("CfgFile", q(vm["cfgfile"])),
            ("SnapFldr", q(os.path.join(vm_folder(vm), "Snapshots"))),
            ("LogFldr", q(os.path.join(vm_folder(vm), "Logs"))),
            ("description", q(vm.get("description", ""))),
            ("memory", str(vm["memory"])), ("vram", s.get("--vram", "8")),
            ("cpus", str(vm["cpus"])), ("cpuexecutioncap", str(vm.get("cpucap", 100))),
            ("acpi", q(s.get("--acpi", "on"))), ("ioapic", q(s.get("--ioapic", "on"))),
            ("hwvirtex", q(s.get("--hwvirtex", "on"))),
            ("chipset", q(s.get("--chipset", "piix3"))), ("firmware", q(s.get("--firmware", "BIOS")))]
    for i in range(1, 5):
        rows.append(("boot%d" % i, q(s.get("--boot%d" % i, {1: "floppy", 2: "dvd", 3: "disk", 4: "none"}[i]))))
    rows += [("VMState", q(vm["state"])), ("VMStateChangeTime", q(iso_now(vm["state_time"], z=False)))]
    if vm["state"] == "saved":
        rows.append(("VMStateFile", q(vm.get("state_file") or
                                      os.path.join(vm_folder(vm), "Snapshots", "{%s}.sav" % vm["uuid"]))))
    for ctl_i, ctl in enumerate(vm["storage"]):
        rows += [("storagecontrollername%d" % ctl_i, q(ctl["name"])),
                 ("storagecontrollertype%d" % ctl_i, q(ctl["model"])),
                 ("storagecontrollerinstance%d" % ctl_i, q(0)),
                 ("storagecontrollermaxportcount%d" % ctl_i, q(ctl["portcount"])),
                 ("storagecontrollerportcount%d" % ctl_i, q(ctl["portcount"])),
                 ("storagecontrollerbootable%d" % ctl_i, q(ctl["bootable"]))]
    for ctl in vm["storage"]:
        for a in sorted(ctl["attachments"], key=lambda x: (x["port"], x["device"])):
            m = media.get(a.get("medium") or "")
            rows.append(('"%s-%d-%d"' % (ctl["name"], a["port"], a["device"]), q(m["path"] if m else "emptydrive")))
            if m:
                rows.append(('"%s-ImageUUID-%d-%d"' % (ctl["name"], a["port"], a["device"]), q(m["uuid"])))
    for n in sorted(vm["nics"]):
        nic = vm["nics"][n]
        rows.append(("nic" + n, q(nic["type"])))
        if nic["type"] != "none":
            rows += [("nictype" + n, q(nic.get("nictype", "82540EM"))), ("nicspeed" + n, q(nic.get("speed", 0))),
                     ("cableconnected" + n, q(nic["cable"]))]
        for j, r in enumerate(nic.get("natpf", [])):
            rows.append(("Forwarding(%d)" % j, q(r)))
    rows += [("usb", q(s.get("--usb", "off"))), ("audio", q(s.get("--audio", "none"))),
             ("clipboard", q(s.get("--clipboard", "disabled"))),
             ("draganddrop", q(s.get("--draganddrop", "disabled"))),
             ("vrde", q(s.get("--vrde", "off")))]
    if s.get("--vrde") == "on":
        # "vrdeport" is the port the running VM's server listens on (-1 while
        # none runs), "vrdeports" the setting.
        running = vm["state"] in LIVE_STATES
        rows += [("vrdeport", s.get("--vrdeport", "3389") if running else "-1"),
                 ("vrdeports", q(s.get("--vrdeport", "3389"))),
                 ("vrdeaddress", q("")), ("vrdeauthtype", q(s.get("--vrdeauthtype", "null"))),
                 ("vrdeauthlibrary", q(s.get("--vrdeauthlibrary", "default")))]
    for j, g in enumerate(vm["bandwidth"]):
        rows.append(("BandwidthGroup%d" % j, q("%s,%s,%s" % (g["name"], g["type"], g["limit"]))))
    for j, sf in enumerate(vm["sharedfolders"], 1):
        rows += [("SharedFolderNameMachineMapping%d" % j, q(sf["name"])),
                 ("SharedFolderPathMachineMapping%d" % j, q(sf["hostpath"]))]
    for k, v in rows:
        out("%s=%s" % (k, v))
    snaps = vm["snapshots"]
    roots = [x for x in snaps.values() if not x.get("parent")]
    for r in sorted(roots, key=lambda x: x["time"]):
        emit_snapshot_keys(vm, r, "", snaps)
    cur = vm.get("current_snapshot")
    if cur and cur in snaps:
        out("CurrentSnapshotName=%s" % q(snaps[cur]["name"]))
        out("CurrentSnapshotUUID=%s" % q(cur))
        out("CurrentSnapshotNode=%s" % q(snaps[cur].get("node", "SnapshotName")))


def emit_snapshot_keys(vm, snap, suffix, snaps):
    snap["node"] = "SnapshotName" + suffix
    out("SnapshotName%s=%s" % (suffix, q(snap["name"])))
    out("SnapshotUUID%s=%s" % (suffix, q(snap["uuid"])))
    if snap.get("description"):
        out("SnapshotDescription%s=%s" % (suffix, q(snap["description"])))
    for i, c in enumerate(snap["children"], 1):
        if c in snaps:
            emit_snapshot_keys(vm, snaps[c], "%s-%d" % (suffix, i), snaps)


def print_human(vm, media):
    rows = [("Name:", vm["name"]), ("Encryption:", "disabled"), ("Groups:", "/"), ("Guest OS:", vm["ostype"]),
            ("UUID:", vm["uuid"]), ("Config file:", vm["cfgfile"]),
            ("Snapshot folder:", os.path.join(vm_folder(vm), "Snapshots")),
            ("Log folder:", os.path.join(vm_folder(vm), "Logs")), ("Memory size:", "%sMB" % vm["memory"]),
            ("Number of CPUs:", str(vm["cpus"])), ("CPU exec cap:", "%d%%" % vm.get("cpucap", 100)),
            ("State:", "%s (since %s)" % (STATE_WORDS.get(vm["state"], vm["state"]),
                                          iso_now(vm["state_time"], z=False)))]
    for k, v in rows:
        out(k.ljust(29) + v)
    if not vm["storage"]:
        out("Storage Controllers:".ljust(29) + "<none>")
        return
    out("Storage Controllers:")
    for i, ctl in enumerate(vm["storage"]):
        out("#%d: '%s', Type: %s, Instance: 0, Ports: %s (max %s), %s"
            % (i, ctl["name"], ctl["model"], ctl["portcount"], ctl["portcount"],
               "Bootable" if ctl.get("bootable", "on") == "on" else "Not bootable"))
        for a in sorted(ctl["attachments"], key=lambda x: (x["port"], x["device"])):
            m = media.get(a.get("medium") or "")
            if m:
                out("  Port %d, Unit %d: UUID: %s" % (a["port"], a["device"], m["uuid"]))
                out('    Location: "%s"' % m["path"])


def print_inaccessible_long(vm):
    """list vms --long of a VM whose settings file could not be read."""
    if vm.get("access_error"):
        # The XML reader's complaint, with where it stopped.
        err("VBoxManage: error: " + vm["access_error"])
        err("VBoxManage: error: Location: '%s', line 1 (0), column 1." % vm["cfgfile"])
    else:
        err("VBoxManage: error: Runtime error opening '%s' for reading VERR_FILE_NOT_FOUND (File not found.)."
            % vm["cfgfile"])
    err("VBoxManage: error: /build/reproducible-path/virtualbox-%d.%d.%d-dfsg/src/VBox/Main/src-server/"
        "MachineImpl.cpp[999] (nsresult Machine::i_registeredInit())" % version_tuple())
    err("VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, interface IMachine")
    out("Name:".ljust(17) + "<inaccessible!>")
    out("UUID:".ljust(17) + vm["uuid"])
    out("Config file:".ljust(17) + vm["cfgfile"])
    out("Encryption:".ljust(16) + "disabled")
    out("Access error details:")
    out("")
