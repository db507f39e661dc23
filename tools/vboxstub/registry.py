"""The service's registry: the state file (vboxstub-state.json, replaced by
rename), the lock every read-modify-write holds (transaction()), the readable
copy VirtualBox.xml, lookups of registered machines, a service restart, and
each VM's settings file (<basefolder>/<name>/<name>.vbox)."""

import contextlib
import fcntl
import json
import os
import re
import time
import uuid as uuidlib

from . import config
from .texts import CTX_FIND, com_error, ctx
from .vmstate import settle


UUID_RE = re.compile(r"^\{?[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\}?$")


def state_path():
    return os.path.join(config.HOME, "vboxstub-state.json")


def empty_state():
    return {"svc_start": time.time(), "vms": {}, "media": {}, "fault_counts": {}}


def read_state():
    try:
        with open(state_path()) as f:
            st = json.load(f)
        if isinstance(st, dict) and "vms" in st:
            return st
    except (OSError, ValueError):
        pass
    return empty_state()


def write_state(st):
    tmp = state_path() + ".tmp.%d" % os.getpid()
    with open(tmp, "w") as f:
        json.dump(st, f, indent=1, sort_keys=True)
    os.replace(tmp, state_path())
    write_registry_xml(st)


@contextlib.contextmanager
def locked():
    """Holds the home's lock: two wrappers may share one VBOX_USER_HOME."""
    os.makedirs(config.HOME, exist_ok=True)
    fd = os.open(os.path.join(config.HOME, "vboxstub.lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


@contextlib.contextmanager
def transaction():
    """Loads the state under the lock and writes it back when the block ends
    normally; a failed command changes nothing, as the real tool saves
    settings only after all of a command's changes were accepted."""
    with locked():
        st = read_state()
        before = json.dumps(st, sort_keys=True)
        yield st
        if json.dumps(st, sort_keys=True) != before:
            write_state(st)


def xml_attr(s):
    return (str(s).replace("&", "&amp;").replace("\"", "&quot;")
            .replace("<", "&lt;").replace(">", "&gt;"))


def write_registry_xml(st):
    lines = ['<?xml version="1.0"?>',
             '<VirtualBox xmlns="http://www.virtualbox.org/" version="1.19-linux">',
             '  <Global>', '    <MachineRegistry>']
    for vm in st["vms"].values():
        lines.append('      <MachineEntry uuid="{%s}" src="%s"/>' % (vm["uuid"], xml_attr(vm["cfgfile"])))
    lines.append('    </MachineRegistry>')
    lines.append('    <MediaRegistry>')
    for m in st["media"].values():
        tag = {"hdd": "HardDisk", "floppy": "FloppyImage", "dvd": "DVDImage"}.get(m["type"], "HardDisk")
        lines.append('      <%s uuid="{%s}" location="%s" format="%s" type="Normal"/>'
                     % (tag, m["uuid"], xml_attr(m["path"]), m.get("format", "VDI")))
    lines += ['    </MediaRegistry>', '  </Global>', '</VirtualBox>']
    tmp = os.path.join(config.HOME, "VirtualBox.xml.tmp.%d" % os.getpid())
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, os.path.join(config.HOME, "VirtualBox.xml"))


def new_uuid():
    return str(uuidlib.uuid4())


def find_vm(st, key):
    k = key.strip("{}")
    if k in st["vms"]:
        return st["vms"][k]
    for vm in st["vms"].values():
        # An inaccessible VM's name is in the settings file it lacks.
        if vm["name"] == key and not vm.get("inaccessible"):
            return vm
    return None


def vm_or_fail(st, key, context=CTX_FIND, inaccessible_ok=False):
    vm = find_vm(st, key)
    if vm is None:
        if UUID_RE.match(key):
            msg = "Could not find a registered machine with UUID {%s}" % key.strip("{}")
        else:
            msg = "Could not find a registered machine named '%s'" % key
        com_error(msg, "VBOX_E_OBJECT_NOT_FOUND", "VirtualBoxWrap", "IVirtualBox", context)
    if vm.get("inaccessible"):
        if inaccessible_ok:
            return vm
        com_error("The object functionality is limited", "E_ACCESSDENIED", "MachineWrap", "IMachine",
                  ctx("LockMachine(a->session, LockType_Shared)", 3328, "VBoxManageInfo.cpp"))
    settle(vm, config.CONFIG)
    return vm


def ipc_directory():
    """VirtualBox's IPC directory, as its clients name it: the socket id the
    environment gives, else the user's name."""
    name = os.environ.get("VBOX_IPC_SOCKETID")
    if not name:
        try:
            import pwd
            name = pwd.getpwuid(os.getuid()).pw_name
        except (ImportError, KeyError):
            name = os.environ.get("LOGNAME") or os.environ.get("USER") or "nobody"
    return "/tmp/.vbox-%s-ipc" % name


def settings_fault(path):
    """Why the service cannot read a settings file, as its XML reader says
    it ("Document is empty." for an empty file), or None when it can."""
    if not os.path.exists(path):
        return None
    try:
        if os.path.getsize(path) == 0:
            return "Document is empty."
        read_settings_file(path)
    except (OSError, ValueError, KeyError):
        return "Premature end of data in tag VirtualBox line 1."
    except Exception:  # the XML parser's own error
        return "Premature end of data in tag VirtualBox line 1."
    return None


def forget_stale_holders(st):
    """A new service reads the media registry from disk: the machine that a
    snapshot cut short left holding its differencing image (in memory only)
    holds it no longer."""
    for m in st["media"].values():
        m.pop("holder", None)


def reload_inaccessible(st, vm):
    """An inaccessible VM whose settings file can be read again becomes
    accessible, with the settings and media the file holds."""
    if not os.path.exists(vm["cfgfile"]) or settings_fault(vm["cfgfile"]):
        return
    try:
        rec = read_settings_file(vm["cfgfile"])
    except Exception:
        return
    for m in rec.pop("media", {}).values():
        if m["uuid"] not in st["media"]:
            st["media"][m["uuid"]] = m
    rec["cfgfile"] = vm["cfgfile"]
    rec["basefolder"] = vm.get("basefolder", os.path.dirname(os.path.dirname(vm["cfgfile"])))
    rec["state"] = "saved" if rec.get("state") == "saved" else "poweroff"
    rec["state_time"] = time.time()
    rec["pid"], rec["pid_start"] = 0, None
    rec["net"] = {"rx": 0.0, "tx": 0.0, "since": None}
    vm.clear()
    vm.update(rec)


def restart_service():
    """The service starts again and reads the registry: a VM whose settings
    file is gone, or cannot be read (emptied, cut short), is inaccessible
    from now on, and the media that were registered in that file are no
    longer known."""
    with transaction() as st:
        forget_stale_holders(st)
        for vm in st["vms"].values():
            if vm.get("inaccessible"):
                continue
            fault = settings_fault(vm["cfgfile"])
            if os.path.exists(vm["cfgfile"]) and fault is None:
                continue
            vm["inaccessible"] = True
            if fault:
                vm["access_error"] = fault
            vm["state"], vm["pid"] = "poweroff", 0
            for ctl in vm["storage"]:
                for a in ctl["attachments"]:
                    st["media"].pop(a.get("medium") or "", None)
            vm["storage"] = []


def vm_folder(vm):
    return os.path.dirname(vm["cfgfile"])


def snapshot_config(vm):
    keep = ("ostype", "description", "memory", "cpus", "settings", "storage", "nics",
            "bandwidth", "sharedfolders", "cpucap")
    return json.loads(json.dumps({k: vm[k] for k in keep if k in vm}))


def snapshot_state_path(vm, snap):
    return os.path.join(vm_folder(vm), snap["state_file"])


def snapshot_lines(vm, snap, indent):
    """A snapshot's element as VirtualBox nests them: stateFile (relative to
    the VM's folder) only for one taken while the VM ran."""
    snaps = vm["snapshots"]
    attrs = 'uuid="{%s}" name="%s" timeStamp="%s"' % (
        snap["uuid"], xml_attr(snap["name"]), time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(snap["time"])))
    if snap.get("state_file"):
        attrs += ' stateFile="%s"' % xml_attr(snap["state_file"])
    children = [snaps[c] for c in snap["children"] if c in snaps]
    if not children:
        return [indent + "<Snapshot %s/>" % attrs]
    lines = [indent + "<Snapshot %s>" % attrs, indent + "  <Snapshots>"]
    for c in children:
        lines += snapshot_lines(vm, c, indent + "    ")
    return lines + [indent + "  </Snapshots>", indent + "</Snapshot>"]


def write_settings_file(vm, st):
    """The machine's .vbox file: a readable XML form plus, as extra data, the
    whole record so that registervm can bring the machine back."""
    record = {k: v for k, v in vm.items() if k not in ("pid", "pid_start", "net")}
    media = {}
    for ctl in vm["storage"]:
        for a in ctl["attachments"]:
            m = st["media"].get(a.get("medium") or "")
            if m:
                media[m["uuid"]] = m
    for snap in vm["snapshots"].values():
        for ctl in snap["config"].get("storage", []):
            for a in ctl["attachments"]:
                m = st["media"].get(a.get("medium") or "")
                if m:
                    media[m["uuid"]] = m
    record["media"] = media
    lines = ['<?xml version="1.0"?>',
             '<!-- Machine settings, written by VirtualBox; do not edit while it runs. -->',
             '<VirtualBox xmlns="http://www.virtualbox.org/" version="1.19-linux">',
             '  <Machine uuid="{%s}" name="%s" OSType="%s" snapshotFolder="Snapshots"%s>'
             % (vm["uuid"], xml_attr(vm["name"]), xml_attr(vm["ostype"]),
                (' currentSnapshot="{%s}"' % vm["current_snapshot"]) if vm.get("current_snapshot") else ""),
             '    <Description>%s</Description>' % xml_attr(vm.get("description", "")),
             '    <Hardware>',
             '      <CPU count="%s"/>' % vm["cpus"],
             '      <Memory RAMSize="%s"/>' % vm["memory"],
             '    </Hardware>',
             '    <StorageControllers>']
    for ctl in vm["storage"]:
        lines.append('      <StorageController name="%s" type="%s"/>' % (xml_attr(ctl["name"]), ctl["model"]))
    lines.append('    </StorageControllers>')
    for root in sorted([x for x in vm["snapshots"].values() if not x.get("parent")], key=lambda x: x["time"]):
        lines += snapshot_lines(vm, root, "    ")
    lines += ['    <ExtraData>',
              '      <ExtraDataItem name="vboxstub/record" value="%s"/>' % xml_attr(json.dumps(record, sort_keys=True)),
              '    </ExtraData>',
              '  </Machine>',
              '</VirtualBox>']
    folder = vm_folder(vm)
    os.makedirs(folder, exist_ok=True)
    tmp = vm["cfgfile"] + "-tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    if os.path.exists(vm["cfgfile"]):
        try:
            os.replace(vm["cfgfile"], vm["cfgfile"] + "-prev")
        except OSError:
            pass
    os.replace(tmp, vm["cfgfile"])


def read_settings_file(path):
    import xml.etree.ElementTree as ET
    tree = ET.parse(path)
    for item in tree.iter():
        if item.tag.endswith("ExtraDataItem") and item.get("name") == "vboxstub/record":
            return json.loads(item.get("value"))
    raise ValueError("no machine record")
