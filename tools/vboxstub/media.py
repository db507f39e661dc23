"""Media: the media registry's lookups (by UUID or path), opening a medium on
attach or lookup, forgetting one, and the commands closemedium, createhd
(createmedium) and showhdinfo (showmediuminfo)."""

import contextlib
import os

from . import config
from .texts import Fail, com_error, ctx, err, out, progress, syntax_error
from .options import Opts, fold_option, need_int
from .registry import UUID_RE, new_uuid, transaction


def norm_path(p):
    return os.path.normpath(os.path.abspath(p))


def find_medium(st, key, mtype=None):
    k = key.strip("{}")
    if k in st["media"]:
        return st["media"][k]
    p = norm_path(key)
    for m in st["media"].values():
        # A leaked entry is not found by its path while its file is gone.
        if m.get("leaked") and not os.path.exists(p):
            continue
        if m["path"] == p and (mtype is None or m["type"] == mtype):
            return m
    return None


def forget_medium(st, m):
    """Closes a medium; under a "leak_media" rule it stays registered."""
    if config.LEAK_MEDIA:
        m["leaked"] = True
    else:
        st["media"].pop(m["uuid"], None)


def registry_mismatch_text(m):
    return ("UUID {%s} of the medium '%s' does not match the value {%s} stored in the media registry ('%s')"
            % (new_uuid(), m["path"], m["uuid"], os.path.join(config.HOME, "VirtualBox.xml")))


def medium_accessible(m):
    return os.path.exists(m["path"]) and not m.get("leaked")


def medium_users(st, m):
    users = []
    for vm in st["vms"].values():
        for ctl in vm["storage"]:
            for a in ctl["attachments"]:
                if a.get("medium") == m["uuid"] and vm not in users:
                    users.append(vm)
    return users


def medium_children(st, m):
    return [c for c in st["media"].values() if c.get("parent") == m["uuid"]]


def in_use_error(st, m, delete):
    """closemedium of a medium that VirtualBox will not let go: one with
    differencing children, or one a machine still holds (a snapshot cut
    short leaves its image held by the machine until the service ends).
    With --delete the deletion fails first, then the close."""
    children = medium_children(st, m)
    if children:
        text = "Cannot close medium '%s' because it has %d child media" % (m["path"], len(children))
        close_text = text
    else:
        text = ("Cannot delete storage: medium '%s' is still attached to the following 1 virtual machine(s): %s"
                % (m["path"], m["holder"]))
        close_text = "Medium '%s' cannot be closed because it is still attached to 1 virtual machines" % m["path"]
    details = ("VBoxManage: error: Details: code VBOX_E_OBJECT_IN_USE (0x80bb000c), component MediumWrap, "
               "interface IMedium, callee nsISupports")
    if delete:
        err("VBoxManage: error: " + text)
        err(details)
        err("VBoxManage: error: Context: " + ctx("DeleteStorage(pProgress.asOutParam())", 1866, "VBoxManageDisk.cpp"))
        err("VBoxManage: error: Failed to delete medium. Error code VBOX_E_OBJECT_IN_USE")
    err("VBoxManage: error: " + close_text)
    err(details)
    err("VBoxManage: error: Context: " + ctx("Close()", 1875, "VBoxManageDisk.cpp"))
    raise Fail(1)


def differencing_child(st, m, holder, folder):
    """A differencing image of m in folder ("{uuid}.vdi"), registered as its
    child, as a snapshot's take makes one; held by the machine `holder`."""
    uuid = new_uuid()
    path = os.path.join(folder, "{%s}.vdi" % uuid)
    os.makedirs(folder, exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"<<< Oracle VM VirtualBox Disk Image >>>\n".ljust(512, b"\0"))
    c = {"uuid": uuid, "path": path, "type": "hdd", "format": "VDI", "capacity_mb": m.get("capacity_mb", 1),
         "parent": m["uuid"], "holder": holder}
    st["media"][uuid] = c
    return c


def missing_file_error(path, mtype="disk"):
    com_error("Could not find file for the medium '%s' (VERR_FILE_NOT_FOUND)" % path,
              "VBOX_E_FILE_ERROR", "MediumWrap", "IMedium",
              ctx("OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
                  "fForceNewUuidOnOpen, pMedium.asOutParam())", 187, "VBoxManageDisk.cpp"))


def open_medium(st, path, mtype, new_uuid_flag=False):
    """Finds or registers the medium at path; fails like the real tool when the
    file does not exist."""
    m = find_medium(st, path, mtype)
    if m is not None and m.get("leaked"):
        # The file there now is not the one the registry remembers.
        err("VBoxManage: error: Medium '%s' is not accessible. %s" % (m["path"], registry_mismatch_text(m)))
        err("VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component MediumWrap, "
            "interface IMedium, callee nsISupports")
        err("VBoxManage: error: Context: " + ctx("SetIds(fSetNewUuid, bstrNewUuid.raw(), fSetNewParentUuid, "
                                                 "bstrNewParentUuid.raw())", 703, "VBoxManageStorageController.cpp"))
        err("VBoxManage: error: Failed to set the medium/parent medium UUID")
        raise Fail(1)
    if m is None:
        m2 = find_medium(st, path)
        if m2 is not None and m2["type"] != mtype:
            com_error("Cannot open the medium '%s' as a %s: it is registered as a %s"
                      % (m2["path"], mtype, m2["type"]),
                      "VBOX_E_OBJECT_IN_USE", "VirtualBoxWrap", "IVirtualBox")
    if m is None:
        p = norm_path(path)
        if not os.path.isfile(p):
            missing_file_error(p)
        m = {"uuid": new_uuid(), "path": p, "type": mtype, "format": medium_format(p),
             "capacity_mb": max(1, os.path.getsize(p) // (1024 * 1024))}
        st["media"][m["uuid"]] = m
    elif new_uuid_flag:
        old = m["uuid"]
        del st["media"][old]
        m["uuid"] = new_uuid()
        st["media"][m["uuid"]] = m
        for vm in st["vms"].values():
            for ctl in vm["storage"]:
                for a in ctl["attachments"]:
                    if a.get("medium") == old:
                        a["medium"] = m["uuid"]
    return m


def medium_type_text(m):
    return "normal (differencing)" if m.get("parent") else "normal (base)"


def medium_format(p):
    ext = os.path.splitext(p)[1].lower()
    return {".vdi": "VDI", ".vmdk": "VMDK", ".vhd": "VHD", ".img": "RAW", ".iso": "RAW"}.get(ext, "VDI")


def cmd_closemedium(args):
    mtype = "disk"
    rest = list(args)
    if rest and rest[0] in ("disk", "dvd", "floppy"):
        mtype = rest.pop(0)
    delete = False
    targets = []
    for a in rest:
        if fold_option(a) == "--delete":
            delete = True
        else:
            targets.append(a)
    if len(targets) != 1:
        syntax_error("Invalid parameter" if targets else "Missing medium argument")
    kind = {"disk": "hdd", "dvd": "dvd", "floppy": "floppy"}[mtype]
    with transaction() as st:
        m = find_medium(st, targets[0], kind)
        if m is None and UUID_RE.match(targets[0]):
            medium_not_found(targets[0])
        if m is None:
            p = norm_path(targets[0])
            if not os.path.isfile(p):
                missing_file_error(p)
            m = {"uuid": new_uuid(), "path": p, "type": kind}  # opened just to be closed
        users = medium_users(st, m)
        if users:
            com_error("Medium '%s' cannot be closed because it is still attached to %d virtual machines"
                      % (m["path"], len(users)), "VBOX_E_OBJECT_IN_USE", "MediumWrap", "IMedium",
                      ctx("Close()", 1799, "VBoxManageDisk.cpp"))
        if medium_children(st, m) or m.get("holder"):
            in_use_error(st, m, delete)
        if delete:
            with contextlib.suppress(OSError):
                os.unlink(m["path"])
            progress()
        if m.get("leaked"):
            st["media"].pop(m["uuid"], None)
        else:
            forget_medium(st, m)


def cmd_createhd(args):
    o = Opts(args)
    filename = None
    size = None
    fmt = "VDI"
    variant = "Standard"
    diffparent = None
    while o.more():
        a = o.next()
        f = fold_option(a)
        if f == "--filename":
            filename = o.value(a)
        elif f == "--size":
            size = need_int(a, o.value(a), 1)
        elif f == "--sizebyte":
            size = max(1, need_int(a, o.value(a), 1) // (1024 * 1024))
        elif f == "--format":
            fmt = o.value(a).upper()
        elif f == "--variant":
            variant = o.value(a)
        elif a in ("disk", "dvd", "floppy"):
            continue
        elif f == "--diffparent":
            diffparent = o.value(a)
        else:
            syntax_error("Unknown option: %s" % a)
    if not filename or (size is None and diffparent is None):
        syntax_error("Parameters --filename and --size are required")
    if not os.path.splitext(filename)[1]:
        filename += "." + fmt.lower()
    p = norm_path(filename)
    with transaction() as st:
        parent = None
        if diffparent is not None:
            # An image that is not registered is opened (and registered).
            parent = find_medium(st, diffparent, "hdd") or open_medium(st, diffparent, "hdd")
            users = medium_users(st, parent)
            if users:
                err("VBoxManage: error: Medium '%s' is attached to a virtual machine with UUID {%s}. No "
                    "differencing media based on it may be created until it is detached"
                    % (parent["path"], users[0]["uuid"]))
                com_error(None, "VBOX_E_INVALID_OBJECT_STATE", "MediumWrap", "IMedium",
                          ctx("CreateDiffStorage(pMedium, ComSafeArrayAsInParam(l_variants), "
                              "pProgress.asOutParam())", 626, "VBoxManageDisk.cpp"))
            size = parent.get("capacity_mb", 1)
        if os.path.exists(p) or find_medium(st, p) is not None:
            com_error("Failed to create medium storage unit '%s' (VERR_ALREADY_EXISTS)" % p, "VBOX_E_FILE_ERROR",
                      "MediumWrap", "IMedium", None, callee=False)
        try:
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(b"<<< Oracle VM VirtualBox Disk Image >>>\n".ljust(512, b"\0"))
        except OSError as e:
            com_error("Could not create the medium storage unit '%s' (%s)" % (p, e.strerror),
                      "VBOX_E_FILE_ERROR", "MediumWrap", "IMedium", None, callee=False)
        m = {"uuid": new_uuid(), "path": p, "type": "hdd", "format": fmt, "capacity_mb": size, "variant": variant}
        if parent is not None:
            m["parent"] = parent["uuid"]
        st["media"][m["uuid"]] = m
    progress()
    out("Medium created. UUID: " + m["uuid"])


def medium_not_found(key):
    com_error("Could not find an open hard disk with UUID {%s}" % key.strip("{}"), "VBOX_E_OBJECT_NOT_FOUND",
              "VirtualBoxWrap", "IVirtualBox",
              ctx("OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, fForceNewUuidOnOpen, "
                  "pMedium.asOutParam())", 187, "VBoxManageDisk.cpp"))


def cmd_showhdinfo(args):
    if not args:
        out("Usage: VBoxManage showhdinfo <uuid|filename>")
        raise Fail(1)
    key = args[-1]
    with transaction() as st:
        m = find_medium(st, key, "hdd")
        if m is None and UUID_RE.match(key):
            medium_not_found(key)
        if m is None:
            p = norm_path(key)
            if not os.path.isfile(p):
                missing_file_error(p)
            m = {"uuid": new_uuid(), "path": p, "type": "hdd", "format": medium_format(p),
                 "capacity_mb": max(1, os.path.getsize(p) // (1024 * 1024))}
        users = medium_users(st, m)
        children = medium_children(st, m)
    size_mb = 0
    with contextlib.suppress(OSError):
        size_mb = os.path.getsize(m["path"]) // (1024 * 1024)
    rows = [("UUID:", m["uuid"]), ("Parent UUID:", m.get("parent") or "base"),
            ("State:", "created" if medium_accessible(m) else "inaccessible")]
    if m.get("leaked"):
        rows.append(("Access Error:", registry_mismatch_text(m)))
    rows += [("Type:", medium_type_text(m)), ("Location:", m["path"]), ("Storage format:", m.get("format", "VDI")),
            ("Format variant:", "dynamic default"), ("Capacity:", "%d MBytes" % m.get("capacity_mb", 1)),
            ("Size on disk:", "%d MBytes" % size_mb), ("Encryption:", "disabled")]
    for label, value in rows:
        out(label.ljust(16) + value)
    for i, vm in enumerate(users):
        out(("In use by VMs:" if i == 0 else "").ljust(16) + "%s (UUID: %s)" % (vm["name"], vm["uuid"]))
    for i, c in enumerate(children):
        out(("Child UUIDs:" if i == 0 else "").ljust(16) + c["uuid"])
