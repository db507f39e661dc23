// Drives the controller's own operations against whatever VBoxManage is on
// the PATH, for tests that run inside the VirtualBox root. Run in the slot
// with VBOX_USER_HOME set; every result goes to standard error between the
// controller's own log lines, as "== <step>: <result>".
//
// Usage: vbox_driver snapshots VM   checkpoints of a powered-off VM: none
//                                   is taken; of two offline snapshots (no
//                                   saved state) the stale one is deleted,
//                                   the current restored, all removed
//        vbox_driver remove VM      the ending's removal of the VM with its
//                                   media (the slot's vm_image.vdi)
#include <cstdio>
#include <cstring>
#include <string>

#include "vbox.h"

namespace {

void no_sleep(double) {}

void result(const char* step, int value) {
    fprintf(stderr, "== %s: %d\n", step, value);
}

void snapshot_list(VBOX_VM& vm) {
    VBOX_COMMAND command;
    command << "snapshot \"" << vm.vm_name << "\" list ";
    std::string output;
    int rc = vm.vbm_popen(command, output, "list", false, false, false);
    fprintf(stderr, "== snapshot list: %d\n%s== end of list\n", rc, output.c_str());
}

void take(VBOX_VM& vm, const char* name) {
    VBOX_COMMAND command;
    command << "snapshot \"" << vm.vm_name << "\" take " << name;
    std::string output;
    result(name, vm.vbm_popen(command, output, "take", false, false, false));
}

int snapshots(VBOX_VM& vm) {
    result("createsnapshot 600", vm.createsnapshot(600));
    snapshot_list(vm);
    take(vm, "norla_600");
    take(vm, "norla_1234");
    result("saved state of the current snapshot", vm.snapshot_has_saved_state("") ? 1 : 0);
    result("cleanupsnapshots stale", vm.cleanupsnapshots(false));
    snapshot_list(vm);
    result("restoresnapshot", vm.restoresnapshot());
    result("cleanupsnapshots all", vm.cleanupsnapshots(true));
    snapshot_list(vm);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool remove = argc == 3 && strcmp(argv[1], "remove") == 0;
    if (argc != 3 || (!remove && strcmp(argv[1], "snapshots") != 0)) {
        fprintf(stderr, "usage: vbox_driver snapshots|remove VM\n");
        return 2;
    }
    // A powered-off VM refuses pause and resume: retrying them only costs time.
    vbox_retry_sleep = no_sleep;
    vbox_wait_sleep = no_sleep;
    VBOX_VM vm;
    result("initialize", vm.initialize());
    vm.vm_base_name = argv[2];
    vm.vm_name = argv[2];
    if (remove) {
        vm.image_filename = "vm_image.vdi";
        vm.cleanup();
        result("cleanup", 0);
        return 0;
    }
    return snapshots(vm);
}
