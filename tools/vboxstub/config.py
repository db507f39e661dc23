"""What one run of the stand-in works with: its home (VBOX_USER_HOME), the
configuration read from stub.json and the environment, the global options
(-q), and flags a fault sets for the rest of the command. main() and the VM
process fill HOME and CONFIG first; other modules read them as config.HOME,
config.CONFIG, since they are set after import."""

import json
import os
import re
import sys


DEFAULT_VERSION = "7.0.14r161095"

QUIET = False
HOME = None
CONFIG = {}
LEAK_MEDIA = False
KILL_VM_SAVING = False


def vbox_home():
    h = os.environ.get("VBOX_USER_HOME")
    if h:
        return os.path.abspath(h)
    return os.path.join(os.environ.get("HOME", "/tmp"), ".VirtualBox")


def load_config(home):
    path = os.environ.get("VBOXSTUB_CONFIG") or os.path.join(home, "stub.json")
    cfg = {}
    try:
        with open(path) as f:
            cfg = json.load(f)
    except FileNotFoundError:
        pass
    except (OSError, ValueError) as e:
        sys.stderr.write("VBoxManage stand-in: cannot read %s: %s\n" % (path, e))
    if not isinstance(cfg, dict):
        cfg = {}
    vm = cfg.get("vm")
    if not isinstance(vm, dict):
        vm = {}
        cfg["vm"] = vm
    life = os.environ.get("VBOXSTUB_LIFETIME")
    if life is not None:
        vm["lifetime"] = None if life in ("", "0", "never") else float(life)
    share = os.environ.get("VBOXSTUB_CPU_SHARE")
    if share:
        vm["cpu_share"] = float(share)
    ver = os.environ.get("VBOXSTUB_VERSION")
    if ver:
        cfg["version"] = ver
    return cfg


def version_text():
    return str(CONFIG.get("version", DEFAULT_VERSION))


def version_tuple():
    m = re.match(r"(\d+)\.(\d+)\.(\d+)", version_text())
    return tuple(int(x) for x in m.groups()) if m else (7, 0, 14)


def driver_unusable():
    return bool(CONFIG.get("vboxdrv_warning")) or bool(CONFIG.get("vboxdrv_unusable"))
