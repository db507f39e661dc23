"""The command line: global options, the fault check, and the dispatch of
each command to its cmd_* function. main() is what tools/VBoxManage runs;
with --vboxstub-vm-process it becomes the VM process instead."""

import os

from . import config, faults
from .config import load_config, vbox_home
from .texts import Fail, banner, out, syntax_error, vboxdrv_warning
from .registry import restart_service
from .media import cmd_closemedium, cmd_createhd, cmd_showhdinfo
from .faults import apply_faults, kill_caller, reach_service
from .vmprocess import vm_process
from .showinfo import cmd_showvminfo
from .machine import (
    cmd_bandwidthctl, cmd_createvm, cmd_modifyvm, cmd_registervm, cmd_sharedfolder, cmd_storageattach,
    cmd_storagectl, cmd_unregistervm)
from .snapshots import cmd_snapshot
from .listing import cmd_list, cmd_version
from .control import cmd_controlvm, cmd_debugvm, cmd_discardstate, cmd_startvm


COMMANDS = {
    "list": cmd_list, "createvm": cmd_createvm, "modifyvm": cmd_modifyvm, "storagectl": cmd_storagectl,
    "storageattach": cmd_storageattach, "bandwidthctl": cmd_bandwidthctl, "sharedfolder": cmd_sharedfolder,
    "registervm": cmd_registervm, "unregistervm": cmd_unregistervm, "closemedium": cmd_closemedium,
    "createhd": cmd_createhd, "createmedium": cmd_createhd, "createvdi": cmd_createhd,
    "showhdinfo": cmd_showhdinfo, "showmediuminfo": cmd_showhdinfo, "showvminfo": cmd_showvminfo,
    "snapshot": cmd_snapshot, "startvm": cmd_startvm, "controlvm": cmd_controlvm, "debugvm": cmd_debugvm,
    "discardstate": cmd_discardstate,
}


def main(argv):
    if len(argv) >= 4 and argv[0] == "--vboxstub-vm-process":
        return vm_process(argv[1], argv[2], argv[3])
    config.HOME = vbox_home()
    config.CONFIG = load_config(config.HOME)
    args = list(argv)
    show_version = False
    while args and args[0].startswith("-"):
        a = args.pop(0)
        if a in ("-q", "--nologo"):
            config.QUIET = True
        elif a in ("--version", "-v", "-V"):
            show_version = True
        elif a == "--vboxstub-restart-service":
            restart_service()
            return 0
        elif a == "--settingspw" or a == "--settingspwfile":
            if args:
                args.pop(0)
        else:
            args.insert(0, a)
            break
    if config.CONFIG.get("vboxdrv_warning"):
        vboxdrv_warning()
    try:
        os.makedirs(config.HOME, exist_ok=True)
        apply_faults((["--version"] if show_version else []) + args)
        reach_service()
        if show_version:
            cmd_version([])
            return 0
        if not args:
            out(banner())
            out("")
            out("Usage: VBoxManage [<general option>] <command>")
            return 0
        cmd = args[0]
        if cmd not in COMMANDS:
            syntax_error("Invalid command '%s'" % cmd)
        COMMANDS[cmd](args[1:])
        return 0
    except Fail as f:
        return f.status
    except BrokenPipeError:
        return 1
    finally:
        if faults.KILL_AFTER is not None:
            kill_caller(faults.KILL_AFTER)
