"""What the real tool prints: output on stdout and stderr, the progress line,
the COM status codes, the three-line error blocks (raised as Fail once
printed), the version and banner, the VBoxSVC.log lines with their time
stamps, the kernel driver warnings and the VM start errors."""

import os
import platform
import re
import sys
import time

from . import config
from .config import version_text


PROGRESS = "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%"

CODES = {
    "VBOX_E_OBJECT_NOT_FOUND": 0x80BB0001,
    "VBOX_E_INVALID_VM_STATE": 0x80BB0002,
    "VBOX_E_VM_ERROR": 0x80BB0003,
    "VBOX_E_FILE_ERROR": 0x80BB0004,
    "VBOX_E_IPRT_ERROR": 0x80BB0005,
    "VBOX_E_PDM_ERROR": 0x80BB0006,
    "VBOX_E_INVALID_OBJECT_STATE": 0x80BB0007,
    "VBOX_E_HOST_ERROR": 0x80BB0008,
    "VBOX_E_NOT_SUPPORTED": 0x80BB0009,
    "VBOX_E_XML_ERROR": 0x80BB000A,
    "VBOX_E_INVALID_SESSION_STATE": 0x80BB000B,
    "VBOX_E_OBJECT_IN_USE": 0x80BB000C,
    "NS_ERROR_FAILURE": 0x80004005,
    "E_FAIL": 0x80004005,
    "NS_ERROR_INVALID_ARG": 0x80070057,
    "E_INVALIDARG": 0x80070057,
    "E_ACCESSDENIED": 0x80070005,
    "CO_E_SERVER_EXEC_FAILURE": 0x80080005,
    "RPC_S_SERVER_UNAVAILABLE": 0x800706BA,
    "RPC_S_CALL_FAILED": 0x800706BE,
}


class Fail(Exception):
    """A command ends with this exit status; its texts are already printed."""

    def __init__(self, status=1):
        Exception.__init__(self, status)
        self.status = status


def out(text=""):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def err(text):
    sys.stdout.flush()
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def progress():
    err(PROGRESS)


def code_value(code):
    if isinstance(code, int):
        return code & 0xFFFFFFFF
    if code in CODES:
        return CODES[code]
    return int(code, 16) & 0xFFFFFFFF


def code_name(value):
    for name, v in CODES.items():
        if v == value:
            return name
    return "NS_ERROR_FAILURE"


def com_error(message, code, component, interface, context=None, callee=True):
    """The three-line COM error block (without its message line when
    message is None: the caller printed its own); raises Fail(1)."""
    value = code_value(code)
    name = code if isinstance(code, str) and code in CODES else code_name(value)
    if message is not None:
        err("VBoxManage: error: " + message)
    details = "VBoxManage: error: Details: code %s (0x%08x), component %s, interface %s" % (
        name, value, component, interface)
    if callee:
        details += ", callee nsISupports"
    err(details)
    if context:
        err("VBoxManage: error: Context: %s" % context)
    svc_log("ERROR [COM]: aRC=%s (0x%08x) aIID={%s} aComponent={%s} aText={%s}, preserve=false aResultDetail=0"
            % (name, value, "00000000-0000-0000-0000-000000000000", component, message))
    raise Fail(1)


def plain_error(message, status=1):
    err("VBoxManage: error: " + message)
    raise Fail(status)


def syntax_error(message):
    if not config.QUIET:
        err(banner())
        err("")
    err("VBoxManage: error: " + message)
    raise Fail(2)


def version_number():
    m = re.match(r"[0-9.]+", version_text())
    return m.group(0) if m else "7.0.14"


def version_revision():
    m = re.search(r"r(\d+)\s*$", version_text())
    return m.group(1) if m else "161095"


def banner():
    ver = version_number()
    return ("Oracle VM VirtualBox Command Line Management Interface Version %s\n"
            "Copyright (C) 2005-2024 Oracle and/or its affiliates" % ver)


def ctx(call, line, filename):
    return '"%s" at line %d of file %s' % (call, line, filename)


CTX_FIND = ctx("FindMachine(Bstr(VMNameOrUuid).raw(), machine.asOutParam())", 2719, "VBoxManageInfo.cpp")


def svc_log(text):
    """One line of VBoxSVC.log, with the service's elapsed-time prefix."""
    try:
        path = os.path.join(config.HOME, "VBoxSVC.log")
        fresh = not os.path.exists(path)
        start_file = os.path.join(config.HOME, "vboxstub-svc-start")
        if fresh or not os.path.exists(start_file):
            with open(start_file, "w") as f:
                f.write("%f\n" % (time.time() - 0.01))
        with open(start_file) as f:
            start = float(f.read().strip() or time.time())
        with open(path, "a") as f:
            if fresh:
                f.write("%s main     VirtualBox XPCOM Server %s r%s %s.amd64 (Jan 15 2024 15:37:12) release log\n"
                        % (stamp(0.003456), version_number(), version_revision(), sys.platform))
                f.write("%s main     Log opened %s\n" % (stamp(0.003470), iso_now()))
            f.write("%s main     %s\n" % (stamp(max(0.0, time.time() - start)), text))
    except (OSError, ValueError):
        pass


def stamp(seconds):
    us = int(round(seconds * 1000000))
    h, rest = divmod(us, 3600 * 1000000)
    m, rest = divmod(rest, 60 * 1000000)
    s, frac = divmod(rest, 1000000)
    return "%02d:%02d:%02d.%06d" % (h, m, s, frac)


def iso_now(t=None, z=True):
    t = time.time() if t is None else t
    frac = int((t - int(t)) * 1000000000)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + (".%09d" % frac) + ("Z" if z else "")


STATE_WORDS = {"poweroff": "powered off", "running": "running", "paused": "paused", "saved": "saved",
               "aborted": "aborted", "gurumeditation": "guru meditation", "starting": "starting",
               "stopping": "stopping", "saving": "saving", "restoring": "restoring"}

START_ERRORS = {
    "VERR_VMX_NO_VMX": "VT-x is not available (VERR_VMX_NO_VMX)",
    "VERR_SVM_NO_SVM": "AMD-V is not available (VERR_SVM_NO_SVM)",
    "VERR_SVM_DISABLED": "AMD-V is disabled in the BIOS (or by the host OS) (VERR_SVM_DISABLED)",
    "VERR_VMX_MSR_ALL_VMX_DISABLED": "VT-x is disabled in the BIOS for all CPU modes (VERR_VMX_MSR_ALL_VMX_DISABLED)",
    "VERR_VMX_IN_VMX_ROOT_MODE": "VT-x is being used by another hypervisor (VERR_VMX_IN_VMX_ROOT_MODE)",
    "VERR_SVM_IN_USE": "AMD-V is being used by another hypervisor (VERR_SVM_IN_USE)",
    # Hyper-V holding VT-x on a Windows host, as users' logs show it.
    "VERR_SUPDRV_NO_RAW_MODE_HYPER_V_ROOT": "Raw-mode is unavailable courtesy of Hyper-V. "
                                            "(VERR_SUPDRV_NO_RAW_MODE_HYPER_V_ROOT)",
    "VERR_NEM_NOT_AVAILABLE": "WHvCapabilityCodeHypervisorPresent is FALSE! Make sure you have enabled the "
                              "'Windows Hypervisor Platform' feature. (VERR_NEM_NOT_AVAILABLE).\n"
                              "VT-x is not available (VERR_VMX_NO_VMX)",
    "VERR_NO_MEMORY": "Failed to allocate memory for the guest (VERR_NO_MEMORY)",
    "VERR_EM_NO_MEMORY": "Unable to allocate and lock memory. The virtual machine will be paused. "
                         "Please close applications to free up memory or close the VM (VERR_EM_NO_MEMORY)",
}


def start_error_text(name):
    return START_ERRORS.get(name, "Power up failed (%s)" % name)


def vboxdrv_warning():
    if config.CONFIG.get("vboxdrv_warning") == "debian":
        # Debian's launcher names the kernel flavour: the third field of uname -r.
        release = platform.release()
        fields = release.split("-")
        flavour = release if len(fields) == 1 else (fields[2] if len(fields) > 2 else "")
        out("WARNING: The character device /dev/vboxdrv does not exist.")
        out("\t Please install the virtualbox-dkms package and the appropriate")
        out("\t headers, most likely linux-headers-%s." % flavour)
        out("")
        out("\t You will not be able to start VMs until this problem is fixed.")
        return
    out("WARNING: The vboxdrv kernel module is not loaded. Either there is no module")
    out("         available for the current kernel (%s) or it failed to" % platform.release())
    out("         load. Please recompile the kernel module and install it by")
    out("")
    out("           sudo /sbin/vboxconfig")
    out("")
    out("         You will not be able to start VMs until this problem is fixed.")
