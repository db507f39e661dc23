// Host ports that the wrapper hands to its VMs (the port-forwarding rule's
// host side, the remote desktop), leased host-wide so that no two VMs get
// the same one. Every wrapper that shares a VirtualBox home shares one lease
// file there ("vmcorral_ports.txt"), read and rewritten under an fcntl lock
// on "vmcorral_ports.lock" that is held only around the pick and the lease:
// never across a VirtualBox command. A lease names its VM and the VM's
// settings file; it is dropped when the VM is removed (release_ports) or
// when that settings file is gone (VirtualBox's removal deletes it, and so
// does a client that clears the slot).
//
// Results: a port (1..65535), or a negative runtime code: -180 when no port
// could be bound, -108 when the lease file could not be locked or written.
#ifndef VMCORRAL_VBOX_PORTS_H
#define VMCORRAL_VBOX_PORTS_H

#include <string>
#include <vector>

// Lease kinds: the port-forwarding rule's host port, the remote desktop's.
#define PORT_KIND_FORWARD "forward"
#define PORT_KIND_DESKTOP "desktop"

struct PORT_LEASE {
    int port = 0;
    std::string kind;      // PORT_KIND_FORWARD or PORT_KIND_DESKTOP
    std::string vm;        // the VM's name
    std::string settings;  // the VM's settings file
};

// One lease a line, "PORT KIND VM SETTINGS" (the settings path last, so it
// may hold blanks); lines that do not read as one are skipped, so that a
// damaged file costs its damaged leases only.
std::vector<PORT_LEASE> parse_port_leases(const std::string& text);
std::string format_port_leases(const std::vector<PORT_LEASE>& leases);

// Binds 127.0.0.1:port (0: the system chooses) and lets go again; the port
// that was bound, or -180. A given port is bound as VirtualBox's listeners
// bind theirs (SO_REUSEADDR): one that only connections in TIME_WAIT hold
// counts as free; one that a listener holds, or a socket bound without
// SO_REUSEADDR, as taken.
int probe_port(int port);

// Leases a port of `kind` for `vm` in the home's lease file, replacing the
// VM's earlier lease of that kind. `wanted` (0: none) is kept when no other
// VM holds it and it can be bound on 127.0.0.1; otherwise the system picks
// a free port that no other VM holds.
int lease_port(const std::string& home, const std::string& vm, const std::string& settings,
               const char* kind, int wanted);

// The host ports a VM's settings hold, as "showvminfo --machinereadable"
// shows them: the host port of its forwarding rule named "vmcorral" and the
// remote desktop's port (0 for none), and whether the remote desktop is on.
struct VM_PORT_SETTINGS {
    int forward = 0;
    int desktop = 0;
    bool desktop_on = false;
};
VM_PORT_SETTINGS parse_vm_port_settings(const std::string& machinereadable);

// Drops every lease of `vm`; 0, or -108 when the file could not be locked
// or written.
int release_ports(const std::string& home, const std::string& vm);

// The leases in force in the home (for tests and reports).
std::vector<PORT_LEASE> read_port_leases(const std::string& home);

#endif
