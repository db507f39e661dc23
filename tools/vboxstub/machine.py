"""Commands that change a machine's settings or its registration: createvm,
modifyvm, storagectl, storageattach, bandwidthctl, sharedfolder, registervm
and unregistervm."""

import contextlib
import os
import re
import time

from . import config
from .config import version_tuple
from .texts import Fail, com_error, ctx, err, out, plain_error, progress, svc_log, syntax_error
from .options import Opts, fold_option, need_int, on_off, write_locked_error
from .vmstate import LIVE_STATES, net_fold, net_resume
from .registry import (
    find_vm, new_uuid, read_settings_file, settings_fault, transaction, vm_folder, vm_or_fail,
    write_settings_file)
from .media import find_medium, forget_medium, medium_children, medium_users, norm_path, open_medium


def new_vm_record(name, uuid, ostype, basefolder, cfgfile):
    return {
        "uuid": uuid, "name": name, "ostype": ostype, "basefolder": basefolder, "cfgfile": cfgfile,
        "description": "", "memory": 128, "cpus": 1, "settings": {}, "storage": [],
        "nics": {"1": {"type": "nat", "cable": "on", "nictype": "82540EM", "natpf": [], "speed": 0}},
        "bandwidth": [], "sharedfolders": [], "snapshots": {}, "current_snapshot": None,
        "state": "poweroff", "state_time": time.time(), "pid": 0, "pid_start": None,
        "cpucap": 100, "net": {"rx": 0.0, "tx": 0.0, "since": None},
    }


def cmd_createvm(args):
    o = Opts(args)
    name = basefolder = None
    ostype = "Other"
    register = False
    want_uuid = None
    while o.more():
        a = o.next()
        f = fold_option(a)
        if f == "--name":
            name = o.value(a)
        elif f == "--basefolder":
            basefolder = o.value(a)
        elif f == "--ostype":
            ostype = o.value(a)
        elif f == "--register":
            register = True
        elif f == "--uuid":
            want_uuid = o.value(a).strip("{}")
        elif f in ("--groups", "--default", "--platformarchitecture", "--ciphertype", "--passwordid", "--password"):
            if f != "--default":
                o.value(a)
        else:
            syntax_error("Unknown option: %s" % a)
    if not name:
        syntax_error("Parameter --name is required")
    if basefolder is None:
        basefolder = os.path.join(os.environ.get("HOME", "/tmp"), "VirtualBox VMs")
    basefolder = norm_path(basefolder)
    cfgfile = os.path.join(basefolder, name, name + ".vbox")
    with transaction() as st:
        if os.path.exists(cfgfile):
            if version_tuple() >= (7, 1, 0):
                create_ctx = ctx("CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), platformArch, "
                                 "ComSafeArrayAsInParam(groups), bstrOsTypeId.raw(), createFlags.raw(), "
                                 "bstrCipher.raw(), bstrPasswordId.raw(), Bstr(strPassword).raw(), "
                                 "machine.asOutParam())", 429, "VBoxManageMisc.cpp")
            else:
                create_ctx = ctx("CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), ComSafeArrayAsInParam(groups), "
                                 "bstrOsTypeId.raw(), createFlags.raw(), machine.asOutParam())", 274,
                                 "VBoxManageMisc.cpp")
            com_error("Machine settings file '%s' already exists" % cfgfile, "VBOX_E_FILE_ERROR", "MachineWrap",
                      "IMachine", create_ctx)
        if register and find_vm(st, name) is not None:
            com_error("A machine named '%s' already exists" % name, "VBOX_E_OBJECT_IN_USE", "VirtualBoxWrap",
                      "IVirtualBox", ctx("RegisterMachine(machine)", 295, "VBoxManageMisc.cpp"))
        vm = new_vm_record(name, want_uuid or new_uuid(), ostype, basefolder, cfgfile)
        os.makedirs(os.path.join(basefolder, name, "Logs"), exist_ok=True)
        write_settings_file(vm, st)
        if register:
            st["vms"][vm["uuid"]] = vm
            svc_log("Registered machine '%s' {%s}" % (name, vm["uuid"]))
    out("Virtual machine '%s' is created%s." % (name, " and registered" if register else ""))
    out("UUID: " + vm["uuid"])
    out("Settings file: '%s'" % cfgfile)


# modifyvm options that take one value and are only stored.
MODIFY_PLAIN = {
    "--acpi": "onoff", "--ioapic": "onoff", "--pae": "onoff", "--longmode": "onoff", "--hpet": "onoff",
    "--hwvirtex": "onoff", "--nestedpaging": "onoff", "--largepages": "onoff", "--vtxvpid": "onoff",
    "--vtxux": "onoff", "--nestedhwvirt": "onoff", "--rtcuseutc": "onoff", "--usb": "onoff",
    "--usbohci": "onoff", "--usbehci": "onoff", "--usbxhci": "onoff", "--vrde": "onoff",
    "--biosapic": None, "--firmware": None, "--chipset": None, "--vram": "int", "--graphicscontroller": None,
    "--accelerate3d": "onoff", "--audio": None, "--audiodriver": None, "--audioenabled": "onoff",
    "--audiocontroller": None, "--audioin": "onoff", "--audioout": "onoff",
    "--clipboard": None, "--clipboardmode": None, "--draganddrop": None,
    "--vrdeextpack": None, "--vrdeauthlibrary": None, "--vrdeauthtype": None, "--vrdeport": None,
    "--vrdeaddress": None, "--vrdemulticon": "onoff", "--vrdereusecon": "onoff", "--vrdeproperty": None,
    "--paravirtprovider": None, "--mouse": None, "--keyboard": None, "--groups": None, "--triplefaultreset": "onoff",
    "--cpuhotplug": "onoff", "--x2apic": "onoff", "--spectrlctrl": "onoff", "--ibpbonvmexit": "onoff",
    "--ibpbonvmentry": "onoff", "--nestedpaging2": "onoff", "--monitorcount": "int", "--snapshotfolder": None,
    "--autostartenabled": "onoff", "--defaultfrontend": None, "--iconfile": None, "--teleporter": "onoff",
    "--tracingenabled": "onoff", "--usbcardreader": "onoff", "--biosbootmenu": None, "--biospxedebug": "onoff",
    "--biosbootorder": None,
}


def cmd_modifyvm(args):
    if not args:
        out("Usage: VBoxManage modifyvm <uuid|vmname> [options]")
        raise Fail(1)
    with transaction() as st:
        vm = vm_or_fail(st, args[0],
                        ctx("FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", 572, "VBoxManageModifyVM.cpp"))
        live = vm["state"] in LIVE_STATES
        o = Opts(args[1:])
        changes = []
        while o.more():
            a = o.next()
            f = fold_option(a)
            m = re.match(r"^--(nic|nictype|cableconnected|natdnsproxy|natdnshostresolver|natpf|nicspeed|"
                         r"bridgeadapter|hostonlyadapter|intnet|macaddress|nicbootprio|nicpromisc|"
                         r"nicbandwidthgroup|nicproperty|natnet|nattftpprefix|natsettings|natlocalhostreachable)(\d)$", f)
            u = re.match(r"^--(uart|lpt|uartmode|uarttype)(\d)$", f)
            if m:
                v = o.value(a)
                if m.group(1) == "natpf" and v == "delete":
                    v = "delete " + o.value(a)
                changes.append(("nic", m.group(1), m.group(2), a, v))
            elif u:
                v = o.value(a)
                if u.group(1) in ("uart", "lpt") and v != "off":
                    v = v + " " + o.value(a)  # I/O base and IRQ
                changes.append(("set", f, v))
            elif f == "--boot1" or f == "--boot2" or f == "--boot3" or f == "--boot4":
                v = o.value(a)
                if v not in ("none", "floppy", "dvd", "disk", "net"):
                    plain_error("Invalid boot device '%s'" % v)
                changes.append(("set", f, v))
            elif f == "--name":
                changes.append(("name", o.value(a)))
            elif f == "--description":
                changes.append(("description", o.value(a)))
            elif f == "--ostype":
                changes.append(("ostype", o.value(a)))
            elif f == "--cpus":
                changes.append(("cpus", need_int(a, o.value(a), 1, 64)))
            elif f == "--memory":
                changes.append(("memory", need_int(a, o.value(a), 4, 2097152)))
            elif f == "--cpuexecutioncap":
                changes.append(("cpucap", need_int(a, o.value(a), 1, 100)))
            elif f in MODIFY_PLAIN:
                v = o.value(a)
                if f == "--audio" and version_tuple() >= (7, 0, 0):
                    err("Warning: --audio is deprecated and will be removed soon. Use --audio-driver instead!")
                if MODIFY_PLAIN[f] == "onoff":
                    on_off(a, v)
                elif MODIFY_PLAIN[f] == "int":
                    need_int(a, v)
                changes.append(("set", f, v))
            else:
                syntax_error("Unknown option: %s" % a)
        # A running machine's settings are locked by its VM process: nothing
        # changes while it runs (controlvm changes what a running VM can).
        if live:
            write_locked_error(vm, line=644)
        for c in changes:
            if c[0] == "set":
                vm["settings"][c[1]] = c[2]
            elif c[0] == "name":
                vm["name"] = c[1]
            elif c[0] in ("description", "ostype", "cpus", "memory", "cpucap"):
                vm[c[0]] = c[1]
            elif c[0] == "nic":
                _, what, n, opt, v = c
                nic = vm["nics"].setdefault(n, {"type": "none", "cable": "on", "nictype": "82540EM",
                                                "natpf": [], "speed": 0})
                if what == "nic":
                    if v not in ("none", "null", "nat", "bridged", "intnet", "hostonly", "generic", "natnetwork"):
                        plain_error("Invalid type '%s' specfied for NIC %s" % (v, n))
                    nic["type"] = v
                elif what == "cableconnected":
                    nic["cable"] = on_off(opt, v)
                elif what == "natpf":
                    modify_natpf(vm, nic, v)
                elif what == "nicspeed":
                    nic["speed"] = need_int(opt, v, 0)
                elif what == "nictype":
                    nic["nictype"] = v
                else:
                    nic[what] = v
        net_fold(vm, time.time(), config.CONFIG)
        net_resume(vm, time.time())
        write_settings_file(vm, st)


def modify_natpf(vm, nic, v):
    if v.startswith("delete"):
        parts = v.split(None, 1) if " " in v else [v]
        target = parts[1] if len(parts) > 1 else ""
        for r in nic["natpf"]:
            if r.split(",")[0] == target:
                nic["natpf"].remove(r)
                return
        err("VBoxManage: error: Code NS_ERROR_INVALID_ARG (0x80070057) - Invalid argument value "
            "(extended info not available)")
        err("VBoxManage: error: Context: " + ctx("RemoveRedirect(Bstr(ValueUnion.psz).raw())", 1980,
                                                 "VBoxManageModifyVM.cpp"))
        raise Fail(1)
    fields = v.split(",")
    if len(fields) != 6 or fields[1] not in ("tcp", "udp"):
        plain_error("Invalid NAT port-forwarding rule '%s'" % v)
    for r in nic["natpf"]:
        if r.split(",")[0] == fields[0]:
            com_error("A NAT rule of this name already exists", "NS_ERROR_INVALID_ARG", "NATEngineWrap",
                      "INATEngine", ctx("AddRedirect(Bstr(strName).raw(), proto, Bstr(strHostIp).raw(), "
                                        "RTStrToUInt16(strHostPort), Bstr(strGuestIp).raw(), "
                                        "RTStrToUInt16(strGuestPort))", 1958, "VBoxManageModifyVM.cpp"))
    nic["natpf"].append(v)


BUSES = {"ide": ("IDE", ("PIIX3", "PIIX4", "ICH6")), "sata": ("SATA", ("IntelAhci",)),
         "scsi": ("SCSI", ("LsiLogic", "BusLogic")), "floppy": ("Floppy", ("I82078",)),
         "sas": ("SAS", ("LSILogicSAS",)), "usb": ("USB", ("USB",)), "pcie": ("PCIe", ("NVMe",)),
         "virtio": ("VirtioSCSI", ("VirtIO",)), "virtio-scsi": ("VirtioSCSI", ("VirtIO",))}


def cmd_storagectl(args):
    if not args:
        out("Usage: VBoxManage storagectl <uuid|vmname> --name <name> [options]")
        raise Fail(1)
    o = Opts(args[1:])
    name = bus = model = None
    remove = False
    extra = {}
    while o.more():
        a = o.next()
        f = fold_option(a)
        if f == "--name":
            name = o.value(a)
        elif f == "--add":
            bus = o.value(a)
        elif f == "--controller":
            model = o.value(a)
        elif f == "--remove":
            remove = True
        elif f in ("--hostiocache", "--bootable"):
            extra[f] = on_off(a, o.value(a))
        elif f in ("--sataportcount", "--portcount"):
            extra["--portcount"] = need_int(a, o.value(a), 1, 30)
        elif f == "--rename":
            extra["--rename"] = o.value(a)
        else:
            syntax_error("Unknown option: %s" % a)
    if not name:
        syntax_error("Storage controller name not specified")
    with transaction() as st:
        vm = vm_or_fail(st, args[0], ctx("FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", 1090,
                                         "VBoxManageStorageController.cpp"))
        if vm["state"] in LIVE_STATES:
            write_locked_error(vm, "VBoxManageStorageController.cpp", 1098)
        existing = [c for c in vm["storage"] if c["name"] == name]
        if remove:
            if not existing:
                com_error("Could not find a storage controller named '%s'" % name, "VBOX_E_OBJECT_NOT_FOUND",
                          "SessionMachine", "IMachine",
                          ctx("RemoveStorageController(Bstr(pszCtl).raw())", 1114, "VBoxManageStorageController.cpp"))
            vm["storage"].remove(existing[0])
        elif bus is not None:
            key = bus.lower()
            if key not in BUSES:
                plain_error("Invalid --add argument '%s'" % bus)
            if existing:
                com_error("Storage controller named '%s' already exists" % name, "VBOX_E_OBJECT_IN_USE",
                          "SessionMachine", "IMachine",
                          ctx("AddStorageController(Bstr(pszCtl).raw(), StorageBus_%s, ctl.asOutParam())"
                              % BUSES[key][0], 1154, "VBoxManageStorageController.cpp"))
            models = BUSES[key][1]
            if model is None:
                model = "PIIX4" if key == "ide" else models[0]
            match = [mm for mm in models if mm.lower() == model.lower()]
            if not match:
                plain_error("Invalid --type argument '%s'" % model)
            ctl = {"name": name, "bus": BUSES[key][0], "model": match[0], "hostiocache": "on",
                   "portcount": 2 if key in ("ide", "floppy") else 1, "bootable": "on", "attachments": []}
            if "--hostiocache" in extra:
                ctl["hostiocache"] = extra["--hostiocache"]
            if "--portcount" in extra:
                ctl["portcount"] = extra["--portcount"]
            vm["storage"].append(ctl)
        else:
            if not existing:
                com_error("Could not find a storage controller named '%s'" % name, "VBOX_E_OBJECT_NOT_FOUND",
                          "SessionMachine", "IMachine",
                          ctx("GetStorageControllerByName(Bstr(pszCtl).raw(), ctl.asOutParam())", 1187,
                              "VBoxManageStorageController.cpp"))
            ctl = existing[0]
            for k, v in extra.items():
                ctl[{"--hostiocache": "hostiocache", "--bootable": "bootable", "--portcount": "portcount",
                     "--rename": "name"}[k]] = v
        write_settings_file(vm, st)


def cmd_storageattach(args):
    if not args:
        out("Usage: VBoxManage storageattach <uuid|vmname> --storagectl <name> [options]")
        raise Fail(1)
    o = Opts(args[1:])
    ctlname = mtype = medium = None
    port = device = 0
    setuuid = None
    while o.more():
        a = o.next()
        f = fold_option(a)
        if f == "--storagectl":
            ctlname = o.value(a)
        elif f == "--port":
            port = need_int(a, o.value(a), 0)
        elif f == "--device":
            device = need_int(a, o.value(a), 0)
        elif f == "--type":
            mtype = o.value(a)
        elif f == "--medium":
            medium = o.value(a)
        elif f == "--setuuid":
            setuuid = o.value(a)
        elif f in ("--mtype", "--nonrotational", "--discard", "--hotpluggable", "--passthrough",
                   "--tempeject", "--comment", "--bandwidthgroup", "--forceunmount", "--setparentuuid"):
            if f != "--forceunmount":
                o.value(a)
        else:
            syntax_error("Unknown option: %s" % a)
    if ctlname is None:
        syntax_error("Storage controller name not specified")
    with transaction() as st:
        vm = vm_or_fail(st, args[0], ctx("FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", 238,
                                         "VBoxManageStorageController.cpp"))
        if vm["state"] in LIVE_STATES:
            write_locked_error(vm, "VBoxManageStorageController.cpp", 248)
        ctls = [c for c in vm["storage"] if c["name"] == ctlname]
        if not ctls:
            com_error("Could not find a storage controller named '%s'" % ctlname, "VBOX_E_OBJECT_NOT_FOUND",
                      "SessionMachine", "IMachine",
                      ctx("GetStorageControllerByName(Bstr(pszCtl).raw(), storageCtl.asOutParam())", 317,
                          "VBoxManageStorageController.cpp"))
        ctl = ctls[0]
        current = [x for x in ctl["attachments"] if x["port"] == port and x["device"] == device]
        if medium is None:
            syntax_error("Missing --medium argument")
        if medium in ("none", "emptydrive"):
            if current and medium == "none":
                ctl["attachments"].remove(current[0])
            elif current:
                current[0]["medium"] = None
            write_settings_file(vm, st)
            return
        if mtype is None:
            if ctl["bus"] == "Floppy":
                mtype = "fdd"
            elif current:
                mtype = current[0]["type"]
            else:
                plain_error("Argument --type must be specified")
        if mtype not in ("hdd", "dvddrive", "fdd"):
            plain_error("Invalid --type argument '%s'" % mtype)
        kind = {"hdd": "hdd", "dvddrive": "dvd", "fdd": "floppy"}[mtype]
        m = open_medium(st, medium, kind, new_uuid_flag=(setuuid is not None and kind == "hdd"))
        if kind == "hdd":
            for other in medium_users(st, m):
                if other["uuid"] != vm["uuid"]:
                    com_error("Cannot attach medium '%s' {%s}: medium is already associated with the current "
                              "state of machine uuid {%s}!" % (m["path"], m["uuid"], other["uuid"]),
                              "VBOX_E_OBJECT_IN_USE", "SessionMachine", "IMachine",
                              ctx("AttachDevice(Bstr(pszCtl).raw(), port, device, DeviceType_HardDisk, "
                                  "pMedium2Mount)", 776, "VBoxManageStorageController.cpp"))
        if current:
            ctl["attachments"].remove(current[0])
        ctl["attachments"].append({"port": port, "device": device, "type": mtype, "medium": m["uuid"]})
        write_settings_file(vm, st)


def parse_limit(v):
    m = re.match(r"^(\d+)([kKmMgG]?)$", v)
    if not m:
        plain_error("Invalid unit suffix '%s' specified for --limit" % v)
    return v


def cmd_bandwidthctl(args):
    if len(args) < 2:
        out("Usage: VBoxManage bandwidthctl <uuid|vmname> add|set|remove|list")
        raise Fail(1)
    sub = args[1]
    with transaction() as st:
        vm = vm_or_fail(st, args[0], ctx("FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", 242,
                                         "VBoxManageBandwidthControl.cpp"))
        if sub == "list":
            for g in vm["bandwidth"]:
                out("Name: '%s', Type: %s, Limit: %s" % (g["name"], g["type"].capitalize(), g["limit"]))
            return
        if len(args) < 3:
            syntax_error("Missing bandwidth group name")
        gname = args[2]
        o = Opts(args[3:])
        gtype = limit = None
        while o.more():
            a = o.next()
            f = fold_option(a)
            if f == "--type":
                gtype = o.value(a)
            elif f == "--limit":
                limit = parse_limit(o.value(a))
            else:
                syntax_error("Unknown option: %s" % a)
        found = [g for g in vm["bandwidth"] if g["name"] == gname]
        if sub == "add":
            if gtype not in ("disk", "network"):
                syntax_error("Invalid bandwidth group type '%s'" % gtype)
            if limit is None:
                syntax_error("Missing --limit argument")
            if vm["state"] in LIVE_STATES:
                write_locked_error(vm, "VBoxManageBandwidthControl.cpp", 250)
            if found:
                com_error("Bandwidth group named '%s' already exists" % gname, "VBOX_E_OBJECT_IN_USE",
                          "BandwidthControlWrap", "IBandwidthControl",
                          ctx("CreateBandwidthGroup(name.raw(), enmType, (LONG64)cMaxBytesPerSec)", 128,
                              "VBoxManageBandwidthControl.cpp"))
            vm["bandwidth"].append({"name": gname, "type": gtype, "limit": limit})
        elif sub in ("set", "remove"):
            if not found:
                com_error("Could not find a bandwidth group named '%s'" % gname, "VBOX_E_OBJECT_NOT_FOUND",
                          "BandwidthControlWrap", "IBandwidthControl",
                          ctx("GetBandwidthGroup(name.raw(), bwGroup.asOutParam())", 167,
                              "VBoxManageBandwidthControl.cpp"))
            if sub == "set":
                if limit is None:
                    syntax_error("Missing --limit argument")
                found[0]["limit"] = limit
            else:
                if vm["state"] in LIVE_STATES:
                    write_locked_error(vm, "VBoxManageBandwidthControl.cpp", 250)
                vm["bandwidth"].remove(found[0])
        else:
            syntax_error("Invalid parameter '%s'" % sub)
        write_settings_file(vm, st)


def cmd_sharedfolder(args):
    if len(args) < 2 or args[0] not in ("add", "remove"):
        out("Usage: VBoxManage sharedfolder add|remove <uuid|vmname> --name <name> ...")
        raise Fail(1)
    sub, key = args[0], args[1]
    o = Opts(args[2:])
    name = hostpath = None
    flags = {"readonly": False, "automount": False, "transient": False}
    while o.more():
        a = o.next()
        f = fold_option(a)
        if f == "--name":
            name = o.value(a)
        elif f == "--hostpath":
            hostpath = o.value(a)
        elif f in ("--readonly", "--automount", "--transient"):
            flags[f[2:]] = True
        elif f in ("--automountpoint", "--autoMountPoint"):
            o.value(a)
        else:
            syntax_error("Unknown option: %s" % a)
    if not name:
        syntax_error("Shared folder name (--name) is required")
    with transaction() as st:
        vm = vm_or_fail(st, key, ctx("FindMachine(Bstr(pszMachineName).raw(), machine.asOutParam())", 1085,
                                     "VBoxManageMisc.cpp"))
        if vm["state"] in LIVE_STATES and not flags["transient"]:
            write_locked_error(vm, "VBoxManageMisc.cpp", 1092)
        found = [s for s in vm["sharedfolders"] if s["name"] == name]
        if sub == "add":
            if not hostpath:
                syntax_error("Shared folder path (--hostpath) is required")
            if not os.path.isabs(hostpath):
                com_error("Shared folder path '%s' is not absolute" % hostpath, "E_INVALIDARG", "SessionMachine",
                          "IMachine")
            if not os.path.isdir(hostpath):
                com_error("Shared folder path '%s' does not exist on the host" % hostpath, "VBOX_E_FILE_ERROR",
                          "SessionMachine", "IMachine",
                          ctx("CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), fWritable, fAutoMount, "
                              "Bstr(strAutoMountPoint).raw())", 1104, "VBoxManageMisc.cpp"))
            if found:
                com_error("Shared folder named '%s' already exists" % name, "VBOX_E_OBJECT_IN_USE",
                          "SessionMachine", "IMachine")
            vm["sharedfolders"].append({"name": name, "hostpath": hostpath, "readonly": flags["readonly"],
                                        "automount": flags["automount"]})
        else:
            if not found:
                com_error("Could not find a shared folder named '%s'." % name, "VBOX_E_OBJECT_NOT_FOUND",
                          "SessionMachine", "IMachine")
            vm["sharedfolders"].remove(found[0])
        write_settings_file(vm, st)


def cmd_registervm(args):
    if not args:
        out("Usage: VBoxManage registervm <filename>")
        raise Fail(1)
    path = norm_path(args[0])
    with transaction() as st:
        if not os.path.isfile(path):
            com_error("Could not find file for the machine '%s' (VERR_FILE_NOT_FOUND)" % path, "VBOX_E_FILE_ERROR",
                      "MachineWrap", "IMachine",
                      ctx("OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", 152, "VBoxManageMisc.cpp"))
        fault = settings_fault(path)
        if fault:
            err("VBoxManage: error: " + fault)
            err("VBoxManage: error: Location: '%s', line 1 (0), column 1." % path)
            err("VBoxManage: error: /build/reproducible-path/virtualbox-%d.%d.%d-dfsg/src/VBox/Main/src-server/"
                "MachineImpl.cpp[706] (nsresult Machine::initFromSettings(VirtualBox*, const com::Utf8Str&, "
                "const com::Guid*, const com::Utf8Str&))" % version_tuple())
            com_error(None, "NS_ERROR_FAILURE", "MachineWrap", "IMachine",
                      ctx("OpenMachine(Bstr(a->argv[0]).raw(), Bstr(strPassword).raw(), machine.asOutParam()))",
                          159, "VBoxManageMisc.cpp"))
        rec = read_settings_file(path)
        if rec["uuid"] in st["vms"] or find_vm(st, rec["name"]) is not None:
            com_error("Trying to open a VM config '%s' which has the same UUID as an existing virtual machine"
                      % path, "NS_ERROR_FAILURE", "MachineWrap", "IMachine",
                      ctx("OpenMachine(Bstr(a->argv[0]).raw(), Bstr(strPassword).raw(), machine.asOutParam()))",
                          159, "VBoxManageMisc.cpp"))
        media = rec.pop("media", {})
        for m in media.values():
            if find_medium(st, m["uuid"]) is None and find_medium(st, m["path"], m["type"]) is None:
                st["media"][m["uuid"]] = m
        rec["cfgfile"] = path
        rec["basefolder"] = os.path.dirname(os.path.dirname(path))
        rec["state"] = "saved" if rec.get("state") == "saved" else "poweroff"
        rec["state_time"] = time.time()
        rec["pid"] = 0
        rec["pid_start"] = None
        rec["net"] = {"rx": 0.0, "tx": 0.0, "since": None}
        st["vms"][rec["uuid"]] = rec
        svc_log("Registered machine '%s' {%s} from '%s'" % (rec["name"], rec["uuid"], path))


def undeletable_disk(vm, st):
    """An attached hard disk that --delete cannot delete because it has
    differencing children: its path and how many, or None."""
    for ctl in vm["storage"]:
        for a in ctl["attachments"]:
            m = st["media"].get(a.get("medium") or "")
            if m and m["type"] == "hdd":
                children = medium_children(st, m)
                if children:
                    return {"path": m["path"], "children": len(children)}
    return None


def remove_vm_files(vm, st, delete):
    """unregistervm --delete: the settings file, logs, snapshot folder, hard
    disks still attached, and the folder if it is then empty."""
    if not delete:
        return
    for ctl in vm["storage"]:
        for a in ctl["attachments"]:
            m = st["media"].get(a.get("medium") or "")
            if m and m["type"] == "hdd" and not [o for o in medium_users(st, m) if o["uuid"] != vm["uuid"]]:
                with contextlib.suppress(OSError):
                    os.unlink(m["path"])
                forget_medium(st, m)
    folder = vm_folder(vm)
    for p in (vm["cfgfile"], vm["cfgfile"] + "-prev", vm["cfgfile"] + "-tmp"):
        with contextlib.suppress(OSError):
            os.unlink(p)
    for sub in ("Logs", "Snapshots"):
        d = os.path.join(folder, sub)
        if os.path.isdir(d):
            for fn in os.listdir(d):
                with contextlib.suppress(OSError):
                    os.unlink(os.path.join(d, fn))
            with contextlib.suppress(OSError):
                os.rmdir(d)
    with contextlib.suppress(OSError):
        os.rmdir(folder)


def cmd_unregistervm(args):
    if not args:
        out("Usage: VBoxManage unregistervm <uuid|vmname> [--delete]")
        raise Fail(1)
    delete = False
    for a in args[1:]:
        f = fold_option(a)
        if f == "--delete":
            delete = True
        elif f == "--deleteall":
            delete = True
        else:
            syntax_error("Unknown option: %s" % a)
    with transaction() as st:
        vm = vm_or_fail(st, args[0], ctx("FindMachine(Bstr(VMName).raw(), machine.asOutParam())", 228,
                                         "VBoxManageMisc.cpp"), inaccessible_ok=True)
        if vm["state"] in LIVE_STATES:
            com_error("Cannot unregister the machine '%s' while it is locked" % vm["name"],
                      "VBOX_E_INVALID_OBJECT_STATE", "MachineWrap", "IMachine",
                      ctx("Unregister(CleanupMode_DetachAllReturnHardDisksOnly, ComSafeArrayAsOutParam(aMedia))",
                          180, "VBoxManageMisc.cpp"))
        blocked = delete and undeletable_disk(vm, st)
        if blocked:
            # The machine is unregistered first; deleting its files then
            # stops at the disk that has a child, and leaves them all.
            pass
        else:
            remove_vm_files(vm, st, delete)
        if not delete:
            # Its hard disks were registered in its settings: they go with
            # it (floppies stay, detached).
            for ctl in vm["storage"]:
                for a in ctl["attachments"]:
                    m = st["media"].get(a.get("medium") or "")
                    if m and m["type"] == "hdd" and not [o for o in medium_users(st, m) if o["uuid"] != vm["uuid"]]:
                        st["media"].pop(m["uuid"], None)
        del st["vms"][vm["uuid"]]
        svc_log("Unregistered machine '%s' {%s}%s" % (vm["name"], vm["uuid"], " and deleted its files"
                                                         if delete and not blocked else ""))
    if blocked:
        err("0%...10%...20%...30%...VBOX_E_OBJECT_IN_USE")
        err("VBoxManage: error: Machine delete failed")
        err("VBoxManage: error: Cannot close medium '%s' because it has %d child media"
            % (blocked["path"], blocked["children"]))
        err("VBoxManage: error: Details: code VBOX_E_OBJECT_IN_USE (0x80bb000c), component MediumWrap, "
            "interface IMedium")
        err("VBoxManage: error: Context: " + ctx("RTEXITCODE handleUnregisterVM(HandlerArg*)", 244,
                                                 "VBoxManageMisc.cpp"))
        raise Fail(1)
    if delete:
        progress()
