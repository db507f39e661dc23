// The VM's log "VBox.log" as the controller reads it: copied into the slot
// as it grows, its tail searched for failures, its process id and the
// guest's own lines taken out.
#include <string>
#include <sys/stat.h>

#include "fuzz_slot.h"
#include "vbox.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_scratch_slot();
    mkdir("vm", 0755);
    mkdir("vm/Logs", 0755);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unlink("VBox.log");
    VBOX_VM vm;
    vm.vm_base_name = "vm";
    // The log is seen twice, half written and whole, as successive polls
    // see a growing log.
    std::string log;
    fuzz::put("vm/Logs/VBox.log", data, size / 2);
    vm.get_vm_log(log, true);
    fuzz::put("vm/Logs/VBox.log", data, size);
    vm.get_vm_log(log, true);
    if (log.size() > 8192) fuzz::broken("tail longer than 8 KB");
    vm.vm_log_tail = log;
    vm.dumpvmguestlogentries();
    vm.is_logged_failure_vm_extensions_disabled();
    vm.is_logged_failure_vm_extensions_in_use();
    vm.is_logged_failure_vm_extensions_not_supported();
    vm.is_logged_failure_host_out_of_memory();
    vm.is_logged_failure_guest_job_out_of_memory();
    vm.get_vm_process_id();
    std::string whole;
    vm.get_vm_log(whole, false);
    if (whole != std::string((const char*)data, size).c_str()) fuzz::broken("slot copy of the log");
    return 0;
}
