"""Command-line parsing shared by the commands: options with or without
"=value", on/off and integer values, and the errors for a VM whose settings
are locked or that does not run."""


from .config import version_tuple
from .texts import com_error, ctx, plain_error, syntax_error


class Opts:
    """Walks "--option value" pairs; 7.x hyphenated spellings are folded into
    the older ones (--cable-connected1 reads as --cableconnected1)."""

    def __init__(self, args):
        self.args = list(args)
        self.i = 0

    def more(self):
        return self.i < len(self.args)

    def next(self):
        a = self.args[self.i]
        self.i += 1
        return a

    def value(self, opt):
        if self.i >= len(self.args):
            syntax_error("Missing argument to '%s'" % opt)
        return self.next()


def fold_option(opt):
    if opt.startswith("--"):
        body = opt[2:]
        if "=" in body:
            body = body.split("=", 1)[0]
        return "--" + body.replace("-", "").lower()
    return opt


def on_off(opt, v):
    if v not in ("on", "off"):
        plain_error("Invalid %s argument '%s'" % (opt, v))
    return v


def need_int(opt, v, low=None, high=None):
    try:
        n = int(v, 16) if v.lower().startswith("0x") else int(v)
    except ValueError:
        plain_error("Invalid %s argument '%s'" % (opt, v))
    if (low is not None and n < low) or (high is not None and n > high):
        plain_error("Invalid %s argument '%s'" % (opt, v))
    return n


def write_locked_error(vm, filename="VBoxManageModifyVM.cpp", line=462):
    com_error("The machine '%s' is already locked for a session (or being unlocked)" % vm["name"],
              "VBOX_E_INVALID_OBJECT_STATE", "MachineWrap", "IMachine",
              ctx("LockMachine(a->session, LockType_Write)", line, filename))


def not_running_error(vm):
    plain_error("Machine '%s' is not currently running%s" % (vm["name"], "." if version_tuple() >= (7, 0, 0) else ""))
