// The host checks: what VirtualBox is installed and whether it can run a VM.
// VBOX_VM::initialize (home directory, version) comes first; the version
// comparisons, is_system_ready and the extension-pack queries of VBOX_VM
// (vbox_host.cpp) read its result and run VBoxManage through the runner.
#ifndef VMCORRAL_VBOX_HOST_H
#define VMCORRAL_VBOX_HOST_H

#include <string>

// The version text of a `VBoxManage --version` output: the first line that
// is a version ("7.2.22_Debianr175245": digits.digits.digits, then its
// suffix), so that warnings a launcher or a shell start-up prints before it
// are left out; the whole output without its line ends when no line is one.
std::string vbox_version_from_output(const std::string& output);

#endif
