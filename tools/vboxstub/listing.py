"""--version and list (hostinfo, extpacks, vms, runningvms, hdds, floppies)."""

import os
import platform

from . import config
from .config import version_text, version_tuple
from .texts import iso_now, out, syntax_error, version_revision
from .options import fold_option
from .vmstate import settle
from .registry import locked, read_state, reload_inaccessible, transaction
from .media import medium_accessible, medium_type_text
from .host import cpu_model, host_memory_mb
from .showinfo import print_human, print_inaccessible_long


def cmd_version(args):
    out(version_text())


def media_tree_order(media):
    """The media as VirtualBox lists them: each differencing image after its
    parent."""
    ordered = []

    def add(parent):
        for m in media.values():
            if m.get("parent") == parent:
                ordered.append(m)
                add(m["uuid"])

    add(None)
    # Children whose parent is no longer registered.
    ordered += [m for m in media.values() if m not in ordered]
    return ordered


def cmd_list(args):
    if not args:
        syntax_error("Missing argument for 'list'")
    what = args[0]
    if what == "hostinfo":
        mode = config.CONFIG.get("hostinfo", "full")
        if mode == "empty":
            return
        n = config.CONFIG.get("processor_count") or os.cpu_count() or 1
        total, avail = host_memory_mb()
        out("Host Information:")
        out("")
        out("Host time: " + iso_now())
        out("Processor online count: %d" % n)
        if mode != "no_processor_count":
            out("Processor count: %d" % n)
        out("Processor online core count: %d" % n)
        out("Processor core count: %d" % n)
        for feat in ("HW virtualization", "PAE", "long mode", "nested paging", "unrestricted guest",
                     "nested HW virtualization"):
            out("Processor supports %s: yes" % feat)
        model = cpu_model()
        for i in range(n):
            out("Processor#%d speed: unknown" % i)
            out("Processor#%d description: %s" % (i, model))
        out("Memory size: %d MByte" % total)
        out("Memory available: %d MByte" % avail)
        out("Operating system: %s" % platform.system())
        out("Operating system version: %s" % platform.release())
    elif what == "extpacks":
        if not config.CONFIG.get("extpack", True):
            out("Extension Packs: 0")
            return
        v = version_tuple()
        ver = "%d.%d.%d" % v
        rev = version_revision()
        if config.CONFIG.get("extpack") == "vnc":
            # Distribution builds: a VNC server as the remote-desktop module.
            out("Extension Packs: 1")
            out("Pack no. 0:   VNC")
            for label, value in [("Version:", ver), ("Revision:", rev), ("Edition:", ""),
                                 ("Description:", "VNC plugin module"), ("VRDE Module:", "VBoxVNC"),
                                 ("Crypto Module:", ""), ("Usable:", "true"), ("Why unusable:", "")]:
                out(label.ljust(16) + value)
            return
        name = "Oracle VirtualBox Extension Pack" if v >= (7, 1, 0) else "Oracle VM VirtualBox Extension Pack"
        vrdp = "" if v >= (7, 2, 6) else "VBoxVRDP"
        out("Extension Packs: 1")
        out("Pack no. 0:   " + name)
        if v >= (7, 0, 0):
            w = 16
            rows = [("Version:", ver), ("Revision:", rev), ("Edition:", ""),
                    ("Description:", "Oracle Cloud Infrastructure integration, Host Webcam, VirtualBox RDP, "
                     "PXE ROM, Disk Encryption, NVMe, full VM encryption."),
                    ("VRDE Module:", vrdp), ("Crypto Module:", "" if v >= (7, 2, 6) else "VBoxPuelCrypto"),
                    ("Usable:", "true"), ("Why unusable:", "")]
        else:
            w = 14
            rows = [("Version:", ver), ("Revision:", rev), ("Edition:", ""),
                    ("Description:", "USB 2.0 and USB 3.0 Host Controller, Host Webcam, VirtualBox RDP, "
                     "PXE ROM, Disk Encryption, NVMe."),
                    ("VRDE Module:", vrdp), ("Usable:", "true"), ("Why unusable:", "")]
        for label, value in rows:
            out(label.ljust(w) + value)
    elif what in ("vms", "runningvms"):
        long_form = any(fold_option(a) in ("--long", "-l") for a in args[1:])
        with transaction() as st:
            for vm in st["vms"].values():
                if vm.get("inaccessible") and what == "vms":
                    # Asked whether it is accessible, the service reads its
                    # settings file again.
                    reload_inaccessible(st, vm)
                if vm.get("inaccessible"):
                    if what != "vms":
                        continue
                    if long_form:
                        print_inaccessible_long(vm)
                    else:
                        out('"<inaccessible>" {%s}' % vm["uuid"])
                    continue
                settle(vm, config.CONFIG)
                if what == "vms" or vm["state"] in ("running", "paused", "gurumeditation"):
                    if long_form:
                        print_human(vm, st["media"])
                        out("")
                    else:
                        out('"%s" {%s}' % (vm["name"], vm["uuid"]))
    elif what in ("hdds", "floppies", "dvds"):
        mtype = {"hdds": "hdd", "floppies": "floppy", "dvds": "dvd"}[what]
        # Under the lock, as the service answers between two changes: a
        # medium is never seen with its file deleted by a command that is
        # still removing it.
        with locked():
            st = read_state()
        first = True
        for m in media_tree_order(st["media"]):
            if m["type"] != mtype:
                continue
            if not first:
                out("")
            first = False
            out("UUID:           " + m["uuid"])
            # Images that cannot have children (floppies, DVDs) show no parent.
            if mtype == "hdd":
                out("Parent UUID:    " + (m.get("parent") or "base"))
            out("State:          created" if medium_accessible(m) else "State:          inaccessible")
            out("Type:           " + (medium_type_text(m) if mtype == "hdd" else "writethrough"))
            out("Location:       " + m["path"])
            out("Storage format: " + m.get("format", "VDI"))
            out("Capacity:       %d MBytes" % m.get("capacity_mb", 1))
            out("Encryption:     disabled")
    elif what == "ostypes":
        for t in ("Other", "Linux26", "Linux26_64", "Ubuntu", "Ubuntu_64", "Debian", "Debian_64"):
            out("ID:          " + t)
            out("Description: " + t)
            out("")
    else:
        syntax_error("Unknown subcommand '%s'" % what)
