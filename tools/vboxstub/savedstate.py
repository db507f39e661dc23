"""Saved-state files (".sav"): the one an online snapshot writes (named by
snapshots.py), the copy a restore gives the machine, and what a VM process
that loads one finds in it: a file cut short has no footer
(VERR_SSM_INTEGRITY_FOOTER), one damaged in its body does not decompress
(VERR_SSM_INTEGRITY_DECOMPRESSION)."""

import contextlib
import hashlib
import os
import shutil
import time

HEADER = b"\x7fVirtualBox SavedState V2.0\n"
FOOTER = b"\nSSMFOOTR"


def state_file_name(folder):
    """A new file in the snapshot folder, named after the time as the real
    tool names it (2027-01-04T01-22-17-572206000Z.sav)."""
    now = time.time()
    stamp = time.strftime("%Y-%m-%dT%H-%M-%S", time.gmtime(now)) + "-%09dZ" % int((now % 1) * 1e9)
    path = os.path.join(folder, stamp + ".sav")
    n = 0
    while os.path.exists(path):
        n += 1
        path = os.path.join(folder, "%s-%d.sav" % (stamp, n))
    return path


def write_saved_state(path):
    """Writes a whole saved state at path."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    body = HEADER + os.urandom(16384)
    with open(path, "wb") as f:
        f.write(body + FOOTER + hashlib.md5(body).hexdigest().encode())


def copy_saved_state(path, folder):
    """The machine's own copy of a snapshot's saved state, as a restore
    makes it; its path (where the snapshot's file is gone, that path too)."""
    copy = state_file_name(folder)
    try:
        shutil.copyfile(path, copy)
    except OSError:
        return path
    return copy


def saved_state_fault(path):
    """The status a VM process that loads the file fails with, None when it
    is whole (or not there: that is another failure)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    at = data.rfind(FOOTER)
    if at < 0 or len(data) != at + len(FOOTER) + 32:
        return "VERR_SSM_INTEGRITY_FOOTER"
    if hashlib.md5(data[:at]).hexdigest().encode() != data[at + len(FOOTER):]:
        return "VERR_SSM_INTEGRITY_DECOMPRESSION"
    return None


def remove_saved_state(path):
    if path:
        with contextlib.suppress(OSError):
            os.unlink(path)


def vm_log_lines(fault, path):
    """What the VM process logs when it refuses the file."""
    if fault == "VERR_SSM_INTEGRITY_FOOTER":
        return ["SSM: Bad footer magic: 89 d1 88 56 f2 20 64 03",
                "ERROR [COM]: aRC=VBOX_E_FILE_ERROR (0x80bb0004) aIID={6ac83d89-6ee7-4e33-8ae6-b257b2e81be8} "
                "aComponent={ConsoleWrap} aText={The saved state file '%s' is invalid (VERR_SSM_INTEGRITY_FOOTER). "
                "Delete the saved state and try again}, preserve=false aResultDetail=-1821" % path]
    return ["SSM: LoadExec failed for 'pgm' instance #1 (version 14, pass 0xffffffff): %s" % fault,
            "ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) aIID={6ac83d89-6ee7-4e33-8ae6-b257b2e81be8} "
            "aComponent={ConsoleWrap} aText={Failed to load unit 'pgm' (%s)}, preserve=false "
            "aResultDetail=-1825" % fault,
            "Power up failed (vrc=%s, hrc=NS_ERROR_FAILURE (0X80004005))" % fault]


def startvm_error_lines(fault):
    """What startvm prints of it: a file without its footer ends the VM
    process before it powers on; a body that does not load is named."""
    if fault == "VERR_SSM_INTEGRITY_FOOTER":
        return ["VBoxManage: error: The VM session was closed before any attempt to power it on",
                "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component SessionMachine, "
                "interface ISession"]
    return ["VBoxManage: error: Failed to load unit 'pgm' (%s)" % fault,
            "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, "
            "interface IConsole"]
