// The host checks: VirtualBox's home directory and version, whether its
// service answers, and which extension packs serve remote desktop.
#include "vbox_host.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app_ipc.h"
#include "filesys.h"
#include "norla_api.h"
#include "vbox.h"
#include "vmcorral.h"

// Settles which VirtualBox home directory is used, records the installed version, and judges from
// VBoxManage's printed text whether the host can run a VM and serve remote desktop. The version is
// kept as text in vbox_version and parsed anew at each comparison, so a comparison made before
// initialize has stored it finds no number and answers false. The readiness and extension pack
// queries run their own command on each call and keep nothing between calls.
int VBOX_VM::initialize() {
    char buf[256];
    APP_INIT_DATA aidc;
    norla_get_init_data_p(&aidc);

    const char* user_home = getenv("VBOX_USER_HOME");
    const char* home = getenv("HOME");
    if (user_home) {
        vbox_home_directory = user_home;
    } else if (home) {
        vbox_home_directory = std::string(home) + "/.VirtualBox";
    }
    // This overrides both choices above, even a VBOX_USER_HOME that was already set. With a
    // project_dir of /data/projects/a the home becomes /data/projects/a/../virtualbox, a sibling
    // of the project directory.
    if (aidc.using_sandbox || !home) {
        vbox_home_directory = std::string(aidc.project_dir) + "/../virtualbox";
        norla_mkdir(vbox_home_directory.c_str());
        // Exported before the first command below, so that a VBoxManage started from here inherits
        // the same home directory.
        if (setenv("VBOX_USER_HOME", vbox_home_directory.c_str(), 1) != 0) {
            fprintf(stderr, "%s Failed to modify the VBOX_USER_HOME path.\n",
                    vmcorral_msg_prefix(buf, sizeof(buf)));
        }
    }

    VBOX_COMMAND command("--version ");
    std::string output;
    int retval = vbm_popen(command, output, "version check", true, true, true);
    // Parsed even when the command failed; vbox_version may then hold message text, which the
    // comparisons treat as an unknown version.
    vbox_version = vbox_version_from_output(output);
    return retval;
}

// A line that is nothing but a version: digits.digits.digits, then a suffix
// without blanks ("r175245", "_Debianr175245", "_OSEr110317").
static bool is_version_line(const std::string& line) {
    size_t p = 0;
    for (int field = 0; field < 3; field++) {
        size_t start = p;
        while (p < line.size() && isdigit((unsigned char)line[p])) p++;
        // Each field needs at least one digit, so "7..2" is refused here.
        if (p == start) return false;
        if (field < 2) {
            if (p >= line.size() || line[p] != '.') return false;
            p++;
        }
    }
    // An empty suffix passes, as in "7.1.4", while a sentence such as "7.1.4 is installed" fails
    // at its first blank.
    for (; p < line.size(); p++) {
        if (isspace((unsigned char)line[p])) return false;
    }
    return true;
}

std::string vbox_version_from_output(const std::string& output) {
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (is_version_line(line)) return line;
        // When the last line has no line feed, end is the output's size, and this step past it
        // ends the loop.
        start = end + 1;
    }
    std::string whole;
    for (char c : output) {
        if (c != '\r' && c != '\n') whole += c;
    }
    return whole;
}

// -1, 0 or 1 as the installed version is older than, equal to or newer than
// major.minor.release; 0 with ok false when vbox_version starts with no
// version.
static int compare_version(const std::string& version, int major, int minor, int release,
                           bool& ok) {
    int vmajor = 0, vminor = 0, vrelease = 0;
    // The fields are compared as numbers and the suffix is ignored: "7.2.22_Debianr175245" gives
    // 7, 2 and 22, which is newer than 7.2.6 although it would sort before it as text.
    ok = sscanf(version.c_str(), "%d.%d.%d", &vmajor, &vminor, &vrelease) == 3;
    if (!ok) return 0;
    if (vmajor != major) return vmajor > major ? 1 : -1;
    if (vminor != minor) return vminor > minor ? 1 : -1;
    if (vrelease != release) return vrelease > release ? 1 : -1;
    return 0;
}

bool VBOX_VM::is_virtualbox_version_newer(int major, int minor, int release) {
    bool ok;
    int order = compare_version(vbox_version, major, minor, release, ok);
    return ok && order > 0;
}

// An unknown version counts as too old, so features gated on a minimum release stay off.
bool VBOX_VM::is_virtualbox_version_at_least(int major, int minor, int release) {
    bool ok;
    int order = compare_version(vbox_version, major, minor, release, ok);
    return ok && order >= 0;
}

bool VBOX_VM::is_system_ready(std::string& message) {
    char buf[256];
    VBOX_COMMAND command("list hostinfo ");
    std::string output;
    bool ready = vbm_popen(command, output, "host info", true, true, true) == 0;

    if (output.empty()) {
        fprintf(stderr,
                "%s WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n",
                vmcorral_msg_prefix(buf, sizeof(buf)));
        message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
        ready = false;
    }
    if (output.find("Processor count:") == std::string::npos) {
        fprintf(stderr, "%s WARNING: Communication with VM Hypervisor failed.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)));
        message = "Communication with VM Hypervisor failed.";
        ready = false;
    }
    // The launcher's warning of a missing kernel driver: Oracle's package
    // and the Debian/Ubuntu one word it differently.
    if (output.find("WARNING: The vboxdrv kernel module is not loaded.") != std::string::npos ||
        output.find("WARNING: The character device /dev/vboxdrv does not exist.") !=
            std::string::npos) {
        // Both prefixes are arguments of one fprintf, so each needs its own buffer or one would
        // overwrite the other.
        char buf2[256];
        fprintf(stderr,
                "%s WARNING: The vboxdrv kernel module is not loaded.\n%s WARNING: Please "
                "update/recompile VirtualBox kernel drivers.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)), vmcorral_msg_prefix(buf2, sizeof(buf2)));
        message = "Please update/recompile VirtualBox kernel drivers.";
        ready = false;
    }
    return ready;
}

// Oracle's pack with its RDP server in a "list extpacks" output; the pack
// lost the "VM" from its name in 7.1.
static bool lists_oracle_rdp_pack(const std::string& output) {
    bool named = output.find("Oracle VM VirtualBox Extension Pack") != std::string::npos ||
                 output.find("Oracle VirtualBox Extension Pack") != std::string::npos;
    return named && output.find("VBoxVRDP") != std::string::npos;
}

static int list_extpacks(VBOX_VM& vm, std::string& output) {
    VBOX_COMMAND command("list extpacks");
    return vm.vbm_popen(command, output, "extpack detection", false, false, true);
}

bool VBOX_VM::is_extpack_installed() {
    std::string output;
    // A failed listing is reported the same way as a missing pack.
    if (list_extpacks(*this, output) != 0) return false;
    return lists_oracle_rdp_pack(output);
}

bool VBOX_VM::get_remote_desktop_server(std::string& extpack) {
    std::string output;
    // A failure here is not final, because the version alone can still settle the answer below.
    bool listed = list_extpacks(*this, output) == 0;
    // Set before the first return, so the caller gets a defined name even when the result is
    // false.
    extpack = "default";
    if (listed && lists_oracle_rdp_pack(output)) return true;
    // From 7.2.6 the RDP server ships in the base package.
    if (!is_virtualbox_version_at_least(7, 2, 6)) return false;
    // With 7.2.22 and VBoxVNC listed but no Oracle pack, the built-in server is named explicitly;
    // without VBoxVNC the name stays "default".
    if (listed && output.find("VBoxVNC") != std::string::npos) extpack = "Built-in-VBoxVRDP";
    return true;
}
