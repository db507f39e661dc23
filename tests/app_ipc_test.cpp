// The init data file: a client-written fixture read whole, written and read
// back unchanged, every prefix of it rejected cleanly, and the edge cases of
// the reader and the writer.

#include "app_ipc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "error_numbers.h"
#include "record_test_util.h"

namespace {

// The path is built from the source directory given at compile time, so the test does not depend
// on where it is run. A missing fixture gives an empty string, which SetUp turns into a readable
// failure.
std::string fixture_text() {
    FILE* f = fopen(VMC_SOURCE_DIR "/tests/fixtures/init_data.xml", "r");
    if (!f) return "";
    std::string s = file_text(f);
    fclose(f);
    return s;
}

// Runs the reader on text through a real FILE, the form it takes its input in. When no file can be
// made the result is 1, so a caller that expects success fails instead of looking at an unread
// record.
int parse_text(const std::string& text, APP_INIT_DATA& aid) {
    FILE* f = file_with(text);
    if (!f) return 1;
    int retval = parse_init_data_file(f, aid);
    fclose(f);
    return retval;
}

// The counterpart of parse_text: it captures what the writer produces as a string. An empty result
// means that no temporary file could be opened.
std::string write_text(APP_INIT_DATA& aid) {
    FILE* f = tmpfile();
    if (!f) return "";
    write_init_data_file(f, aid);
    std::string s = file_text(f);
    fclose(f);
    return s;
}

size_t count_of(const std::string& s, const std::string& part) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa", at 0 and at 1.
    for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) n++;
    return n;
}

// Both macros need the compared records to be called a and b. They use EXPECT, so one run lists
// all differing fields, and they print the field as written: inside a loop the message shows the
// index as the letter i, not its value.
#define SAME(f) EXPECT_EQ(a.f, b.f) << #f
#define SAME_STR(f) EXPECT_STREQ(a.f, b.f) << #f

// Records are compared member by member and not as raw memory, because padding and the bytes
// behind a string's terminator may differ between two equal records. A member added to a record
// needs its own line in these helpers, or the round-trip test will not notice when it is lost.
void expect_same_opencl(const OPENCL_DEVICE_PROP& a, const OPENCL_DEVICE_PROP& b) {
    SAME_STR(name);
    SAME_STR(vendor);
    SAME(vendor_id);
    SAME(available);
    SAME(half_fp_config);
    SAME(single_fp_config);
    SAME(double_fp_config);
    SAME(endian_little);
    SAME(execution_capabilities);
    SAME_STR(extensions);
    SAME(global_mem_size);
    SAME(local_mem_size);
    SAME(max_clock_frequency);
    SAME(max_compute_units);
    SAME_STR(opencl_platform_version);
    SAME_STR(opencl_device_version);
    SAME(opencl_device_version_int);
    SAME(opencl_driver_revision);
    SAME_STR(opencl_driver_version);
    SAME(device_num);
    SAME(peak_flops);
    SAME(is_used);
    SAME(opencl_available_ram);
    SAME(opencl_device_index);
}

void expect_same_coproc(const COPROC& a, const COPROC& b) {
    SAME_STR(type);
    SAME(count);
    SAME(peak_flops);
    SAME(have_cuda);
    SAME(have_cal);
    SAME(have_opencl);
    SAME(available_ram);
    SAME(req_secs);
    SAME(req_instances);
    SAME(estimated_delay);
    // Runs over the full array and not just the first `count` entries, so unused entries must hold
    // equal values on both sides as well.
    for (int i = 0; i < MAX_COPROC_INSTANCES; i++) {
        SAME(device_nums[i]);
        SAME(pci_infos[i].bus_id);
        SAME(pci_infos[i].device_id);
        SAME(pci_infos[i].domain_id);
    }
    expect_same_opencl(a.opencl_prop, b.opencl_prop);
}

void expect_same_coprocs(const COPROCS& a, const COPROCS& b) {
    SAME(rsc_count);
    // Covers the whole table beyond rsc_count, so a stray entry behind the used ones is noticed.
    for (int i = 0; i < MAX_RSC; i++) expect_same_coproc(a.coprocs[i], b.coprocs[i]);
    // Passing a vendor record as a COPROC compares the common part alone; the lines that follow
    // cover the fields which that vendor's record adds.
    expect_same_coproc(a.nvidia, b.nvidia);
    SAME(nvidia.cudaVersion);
    SAME(nvidia.drvVersion);
    SAME_STR(nvidia.name);
    SAME(nvidia.totalGlobalMem);
    SAME(nvidia.sharedMemPerBlock);
    SAME(nvidia.regsPerBlock);
    SAME(nvidia.warpSize);
    SAME(nvidia.memPitch);
    SAME(nvidia.maxThreadsPerBlock);
    for (int i = 0; i < 3; i++) {
        SAME(nvidia.maxThreadsDim[i]);
        SAME(nvidia.maxGridSize[i]);
    }
    SAME(nvidia.clockRate);
    SAME(nvidia.totalConstMem);
    SAME(nvidia.major);
    SAME(nvidia.minor);
    SAME(nvidia.textureAlignment);
    SAME(nvidia.deviceOverlap);
    SAME(nvidia.multiProcessorCount);
    expect_same_coproc(a.ati, b.ati);
    SAME_STR(ati.name);
    SAME_STR(ati.CALVersion);
    SAME(ati.cal_version_num);
    SAME(ati.atirt_detected);
    SAME(ati.amdrt_detected);
    SAME(ati.target);
    SAME(ati.localRAM);
    SAME(ati.uncachedRemoteRAM);
    SAME(ati.cachedRemoteRAM);
    SAME(ati.engineClock);
    SAME(ati.memoryClock);
    SAME(ati.wavefrontSize);
    SAME(ati.numberOfSIMD);
    SAME(ati.doublePrecision);
    SAME(ati.pitch_alignment);
    SAME(ati.surface_alignment);
    SAME(ati.maxResource1DWidth);
    SAME(ati.maxResource2DWidth);
    SAME(ati.maxResource2DHeight);
    expect_same_coproc(a.intel_gpu, b.intel_gpu);
    SAME_STR(intel_gpu.name);
    SAME_STR(intel_gpu.version);
}

void expect_same_host(const HOST_INFO& a, const HOST_INFO& b) {
    SAME(timezone);
    SAME_STR(domain_name);
    SAME_STR(ip_addr);
    SAME_STR(host_cpid);
    SAME(p_ncpus);
    SAME_STR(p_vendor);
    SAME_STR(p_model);
    SAME_STR(p_features);
    SAME(p_fpops);
    SAME(p_iops);
    SAME(p_membw);
    SAME(p_calculated);
    SAME(p_vm_extensions_disabled);
    SAME(m_nbytes);
    SAME(m_cache);
    SAME(m_swap);
    SAME(d_total);
    SAME(d_free);
    SAME_STR(os_name);
    SAME_STR(os_version);
    // The reader does not take the product name and the MAC address from the file, so for records
    // that came from a parse these two compare empty strings.
    SAME_STR(product_name);
    SAME_STR(mac_address);
    SAME_STR(virtualbox_version);
    expect_same_coprocs(a.coprocs, b.coprocs);
    SAME(opencl_cpu_prop_count);
    // Goes through all platform slots, whatever opencl_cpu_prop_count says; the count itself is
    // checked just before.
    for (int i = 0; i < MAX_OPENCL_CPU_PLATFORMS; i++) {
        SAME_STR(opencl_cpu_prop[i].platform_vendor);
        expect_same_opencl(a.opencl_cpu_prop[i].opencl_prop, b.opencl_cpu_prop[i].opencl_prop);
    }
}

void expect_same_proxy(const PROXY_INFO& a, const PROXY_INFO& b) {
    SAME(present);
    SAME(use_http_proxy);
    SAME(use_http_auth);
    SAME_STR(http_server_name);
    SAME(http_server_port);
    SAME_STR(http_user_name);
    SAME_STR(http_user_passwd);
    SAME(use_socks_proxy);
    SAME_STR(socks_server_name);
    SAME(socks_server_port);
    SAME_STR(socks5_user_name);
    SAME_STR(socks5_user_passwd);
    SAME_STR(no_proxy);
    SAME(autodetect_protocol);
    // The reader leaves this name empty, so after a parse both sides hold an empty string here.
    SAME_STR(autodetect_server_name);
    SAME(autodetect_port);
}

void expect_same_time_prefs(const TIME_PREFS& a, const TIME_PREFS& b) {
    SAME(start_hour);
    SAME(end_hour);
    // Hours are compared for absent days as well, so a day without an entry must keep the same
    // default hours in both records.
    for (int i = 0; i < 7; i++) {
        SAME(week.days[i].present);
        SAME(week.days[i].start_hour);
        SAME(week.days[i].end_hour);
    }
}

void expect_same_prefs(const GLOBAL_PREFS& a, const GLOBAL_PREFS& b) {
    SAME(mod_time);
    SAME(battery_charge_min_pct);
    SAME(battery_max_temperature);
    SAME(confirm_before_connecting);
    SAME(cpu_scheduling_period_minutes);
    // CPU and network times have the same type but are separate members; comparing both catches a
    // reader or writer that mixes them up.
    expect_same_time_prefs(a.cpu_times, b.cpu_times);
    SAME(cpu_usage_limit);
    SAME(daily_xfer_limit_mb);
    SAME(daily_xfer_period_days);
    SAME(disk_interval);
    SAME(disk_max_used_gb);
    SAME(disk_max_used_pct);
    SAME(disk_min_free_gb);
    SAME(dont_verify_images);
    SAME(hangup_if_dialed);
    SAME(idle_time_to_run);
    SAME(leave_apps_in_memory);
    SAME(max_bytes_sec_down);
    SAME(max_bytes_sec_up);
    SAME(max_ncpus_pct);
    SAME(max_cpus);
    expect_same_time_prefs(a.net_times, b.net_times);
    SAME(network_wifi_only);
    SAME(ram_max_used_busy_frac);
    SAME(ram_max_used_idle_frac);
    SAME(run_gpu_if_user_active);
    SAME(run_if_user_active);
    SAME(run_on_batteries);
    SAME(suspend_cpu_usage);
    SAME(suspend_if_no_recent_input);
    SAME(vm_max_used_frac);
    SAME(work_buf_additional_days);
    SAME(work_buf_min_days);
    SAME_STR(source_project);
    SAME_STR(source_scheduler);
    SAME(host_specific);
    SAME(override_file_present);
}

void expect_same_init_data(const APP_INIT_DATA& a, const APP_INIT_DATA& b) {
    SAME(major_version);
    SAME(minor_version);
    SAME(release);
    SAME(app_version);
    SAME_STR(app_name);
    SAME_STR(symstore);
    SAME_STR(acct_mgr_url);
    // One side having text and the other none ends this function at once. A fatal assertion
    // returns from the helper alone, so the calling test goes on with its next statement.
    ASSERT_EQ(a.project_preferences == nullptr, b.project_preferences == nullptr);
    if (a.project_preferences) {
        SAME_STR(project_preferences);
    }
    SAME(userid);
    SAME(teamid);
    SAME(hostid);
    SAME_STR(user_name);
    SAME_STR(team_name);
    SAME_STR(project_dir);
    SAME_STR(norla_dir);
    SAME_STR(wu_name);
    SAME_STR(result_name);
    SAME_STR(authenticator);
    SAME(slot);
    SAME(client_pid);
    SAME(user_total_credit);
    SAME(user_expavg_credit);
    SAME(host_total_credit);
    SAME(host_expavg_credit);
    SAME(resource_share_fraction);
    expect_same_host(a.host_info, b.host_info);
    expect_same_proxy(a.proxy_info, b.proxy_info);
    expect_same_prefs(a.global_preferences, b.global_preferences);
    SAME(starting_elapsed_time);
    SAME(using_sandbox);
    SAME(vm_extensions_disabled);
    SAME(rsc_fpops_est);
    SAME(rsc_fpops_bound);
    SAME(rsc_memory_bound);
    SAME(rsc_disk_bound);
    SAME(computation_deadline);
    SAME(fraction_done_start);
    SAME(fraction_done_end);
    SAME_STR(gpu_type);
    SAME(gpu_device_num);
    SAME(gpu_opencl_dev_index);
    SAME(gpu_usage);
    SAME(ncpus);
    SAME(vbox_window);
    SAME(checkpoint_period);
    SAME(shm_key);
    // Read and written separately from starting_elapsed_time: the fixture holds 3600.25 here and
    // 4100.5 there.
    SAME(wu_cpu_time);
}

#undef SAME
#undef SAME_STR

// GoogleTest builds a new fixture object for each test, so each starts from a freshly parsed
// record and may change it freely.
class InitDataFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        text = fixture_text();
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on
        // having text and a parsed record.
        ASSERT_FALSE(text.empty()) << "fixture tests/fixtures/init_data.xml is missing";
        ASSERT_EQ(0, parse_text(text, aid));
    }
    std::string text;
    APP_INIT_DATA aid;
};

// Checks the reader against literal values. The round-trip test cannot replace this: a field that
// the reader and the writer both ignored would compare equal there.
TEST_F(InitDataFixture, EveryElementTheClientWritesIsRead) {
    EXPECT_EQ(7, aid.major_version);
    EXPECT_EQ(3, aid.minor_version);
    EXPECT_EQ(19, aid.release);
    EXPECT_EQ(712, aid.app_version);
    EXPECT_STREQ("vmcorral_atlas", aid.app_name);
    EXPECT_STREQ("https://symbols.example.org/store", aid.symstore);
    EXPECT_STREQ("https://manager.example.net/", aid.acct_mgr_url);
    // Fatal, because the text behind the pointer is compared next.
    ASSERT_NE(nullptr, aid.project_preferences);
    EXPECT_STREQ(
        "<project_preferences>\n<event_types>3</event_types>\n<max_jobs>2</max_jobs>\n"
        "<color_scheme>Tahiti Sunset</color_scheme>\n</project_preferences>\n",
        aid.project_preferences);
    EXPECT_EQ(4711, aid.userid);
    EXPECT_EQ(42, aid.teamid);
    EXPECT_EQ(90210, aid.hostid);
    EXPECT_STREQ("Kettle & Steam", aid.team_name);
    // The two escaped bytes are the UTF-8 form of one letter and must come through unchanged.
    EXPECT_STREQ("Zo\xc3\xab O'Brien", aid.user_name);
    EXPECT_STREQ("/Library/Application Support/norla Data/projects/atlas.example.org_vm",
                 aid.project_dir);
    EXPECT_STREQ("/Library/Application Support/norla Data", aid.norla_dir);
    EXPECT_STREQ("0f3c5a9e2b7d41c8a6e9f0b1c2d3e4f5", aid.authenticator);
    EXPECT_STREQ("atlas_sim_2026_00417", aid.wu_name);
    EXPECT_STREQ("atlas_sim_2026_00417_1", aid.result_name);
    // Differs from the default of 0, so a reader that skipped the element would be caught. The
    // same holds for gpu_opencl_dev_index below, which is 0 here and -1 by default.
    EXPECT_EQ(-1, aid.shm_key);
    EXPECT_EQ(2, aid.slot);
    EXPECT_EQ(31337, aid.client_pid);
    EXPECT_DOUBLE_EQ(3600.25, aid.wu_cpu_time);
    EXPECT_DOUBLE_EQ(4100.5, aid.starting_elapsed_time);
    EXPECT_TRUE(aid.using_sandbox);
    EXPECT_FALSE(aid.vm_extensions_disabled);
    EXPECT_DOUBLE_EQ(123456.789, aid.user_total_credit);
    EXPECT_DOUBLE_EQ(321.5, aid.user_expavg_credit);
    EXPECT_DOUBLE_EQ(65432.125, aid.host_total_credit);
    EXPECT_DOUBLE_EQ(99.75, aid.host_expavg_credit);
    EXPECT_DOUBLE_EQ(0.25, aid.resource_share_fraction);
    EXPECT_DOUBLE_EQ(600, aid.checkpoint_period);
    EXPECT_DOUBLE_EQ(0, aid.fraction_done_start);
    EXPECT_DOUBLE_EQ(1, aid.fraction_done_end);
    EXPECT_STREQ("NVIDIA", aid.gpu_type);
    EXPECT_EQ(1, aid.gpu_device_num);
    EXPECT_EQ(0, aid.gpu_opencl_dev_index);
    EXPECT_DOUBLE_EQ(0.5, aid.gpu_usage);
    EXPECT_DOUBLE_EQ(2, aid.ncpus);
    EXPECT_DOUBLE_EQ(3.6e13, aid.rsc_fpops_est);
    EXPECT_DOUBLE_EQ(3.6e14, aid.rsc_fpops_bound);
    EXPECT_DOUBLE_EQ(2147483648.0, aid.rsc_memory_bound);
    EXPECT_DOUBLE_EQ(8e9, aid.rsc_disk_bound);
    EXPECT_DOUBLE_EQ(1767225600, aid.computation_deadline);
    EXPECT_TRUE(aid.vbox_window);

    const HOST_INFO& h = aid.host_info;
    EXPECT_EQ(3600, h.timezone);
    EXPECT_STREQ("lab-ws-07", h.domain_name);
    EXPECT_STREQ("192.168.17.42", h.ip_addr);
    EXPECT_STREQ("9b1c2a7f0e4d4c3b8a6f5e4d3c2b1a09", h.host_cpid);
    EXPECT_EQ(8, h.p_ncpus);
    EXPECT_STREQ("GenuineIntel", h.p_vendor);
    // The blanks on both sides make this a match of a whole word inside the feature list.
    EXPECT_NE(nullptr, strstr(h.p_features, " vmx "));  // held in lower case
    EXPECT_EQ(nullptr, strstr(h.p_features, "VMX"));
    EXPECT_DOUBLE_EQ(4123456789.5, h.p_fpops);
    EXPECT_DOUBLE_EQ(17179869184.0, h.m_nbytes);
    EXPECT_STREQ("Darwin", h.os_name);
    EXPECT_STREQ("17.7.0", h.os_version);
    EXPECT_STREQ("5.2.44", h.virtualbox_version);
    // the client hands these over, but the record never takes them
    EXPECT_STREQ("", h.product_name);
    EXPECT_STREQ("", h.mac_address);

    const COPROCS& c = h.coprocs;
    // Fatal, because the lines below index the table up to entry 3: the CPU and one entry for each
    // of the three GPU vendors.
    ASSERT_EQ(4, c.rsc_count);
    EXPECT_STREQ("CPU", c.coprocs[0].type);
    EXPECT_STREQ("NVIDIA", c.coprocs[1].type);
    EXPECT_STREQ("ATI", c.coprocs[2].type);
    EXPECT_STREQ("intel_gpu", c.coprocs[3].type);
    // The number of devices is held twice, in the vendor's record and in the general table, and
    // both places must agree.
    EXPECT_EQ(2, c.nvidia.count);
    EXPECT_EQ(2, c.coprocs[1].count);
    EXPECT_STREQ("GeForce GTX 780M", c.nvidia.name);
    EXPECT_EQ(64, c.nvidia.maxThreadsDim[2]);
    // This is the largest 32-bit signed int, so the reader has to manage the full range without
    // overflow.
    EXPECT_EQ(2147483647, c.nvidia.maxGridSize[0]);
    EXPECT_EQ(2, c.nvidia.pci_infos[1].bus_id);
    EXPECT_EQ(102, c.nvidia.opencl_prop.opencl_device_version_int);
    EXPECT_EQ(180011, c.nvidia.opencl_prop.opencl_driver_revision);
    EXPECT_EQ(16918272u, c.nvidia.opencl_prop.vendor_id);
    EXPECT_EQ(10041848, c.ati.cal_version_num);
    EXPECT_TRUE(c.ati.amdrt_detected);
    EXPECT_FALSE(c.ati.atirt_detected);
    EXPECT_STREQ("Advanced Micro Devices, Inc.", c.ati.opencl_prop.vendor);
    EXPECT_STREQ("1.2(Jul 29 2015 02:44:59)", c.intel_gpu.version);
    EXPECT_EQ(40u, c.intel_gpu.opencl_prop.max_compute_units);
    ASSERT_EQ(1, h.opencl_cpu_prop_count);
    EXPECT_STREQ("Apple", h.opencl_cpu_prop[0].platform_vendor);
    // The largest unsigned 32-bit value, which a reader going through a signed int could not
    // represent.
    EXPECT_EQ(4294967295u, h.opencl_cpu_prop[0].opencl_prop.vendor_id);

    const PROXY_INFO& p = aid.proxy_info;
    EXPECT_TRUE(p.present);
    EXPECT_TRUE(p.use_http_proxy);
    EXPECT_TRUE(p.use_http_auth);
    EXPECT_FALSE(p.use_socks_proxy);
    EXPECT_STREQ("proxy.example.org", p.http_server_name);
    EXPECT_EQ(3128, p.http_server_port);
    EXPECT_EQ(1080, p.socks_server_port);
    // Both passwords contain characters that XML reserves, so this shows that values are held
    // decoded.
    EXPECT_STREQ("p<ss&w0rd", p.http_user_passwd);
    EXPECT_STREQ("s0ck&pass", p.socks5_user_passwd);
    EXPECT_STREQ("localhost,.example.org", p.no_proxy);
    EXPECT_STREQ("", p.autodetect_server_name);  // detection results are not read back

    const GLOBAL_PREFS& g = aid.global_preferences;
    EXPECT_STREQ("http://atlas.example.org/vm/", g.source_project);
    EXPECT_DOUBLE_EQ(1766200000, g.mod_time);
    EXPECT_DOUBLE_EQ(70, g.cpu_usage_limit);  // the "work" venue's 25 is not ours
    EXPECT_TRUE(g.run_if_user_active);
    EXPECT_TRUE(g.leave_apps_in_memory);
    EXPECT_FALSE(g.network_wifi_only);
    EXPECT_DOUBLE_EQ(65536, g.max_bytes_sec_up);
    EXPECT_DOUBLE_EQ(262144, g.max_bytes_sec_down);
    EXPECT_DOUBLE_EQ(0.6, g.vm_max_used_frac);
    EXPECT_DOUBLE_EQ(0.4, g.ram_max_used_busy_frac);
    EXPECT_EQ(6, g.max_cpus);
    EXPECT_EQ(7, g.daily_xfer_period_days);
    // Hours may have fractions: 7.5 is half past seven.
    EXPECT_DOUBLE_EQ(7.5, g.cpu_times.start_hour);
    EXPECT_DOUBLE_EQ(6, g.net_times.end_hour);
    EXPECT_TRUE(g.cpu_times.week.days[1].present);
    EXPECT_DOUBLE_EQ(17, g.cpu_times.week.days[1].end_hour);
    // Day 1 has an entry of its own for CPU times and none for network times, so the two weeks
    // must be kept apart.
    EXPECT_FALSE(g.net_times.week.days[1].present);
    EXPECT_TRUE(g.net_times.week.days[6].present);
    EXPECT_DOUBLE_EQ(1.5, g.net_times.week.days[6].start_hour);
    EXPECT_FALSE(g.cpu_times.week.days[3].present);  // only inside the other venue
}

// Takes the record through write, read and a second write. Comparing the records finds lost or
// altered fields; comparing the two texts finds a writer whose output changes with each pass.
TEST_F(InitDataFixture, WrittenAndReadBackGivesTheSameRecord) {
    std::string written = write_text(aid);
    // The held text already carries its own tags, so a writer that wrapped it again would give a
    // count of two.
    EXPECT_EQ(1u, count_of(written, "<project_preferences>"));
    EXPECT_EQ(1u, count_of(written, "</project_preferences>"));

    APP_INIT_DATA back;
    ASSERT_EQ(0, parse_text(written, back));
    expect_same_init_data(aid, back);
    // and the file itself is stable from the first write on
    EXPECT_EQ(written, write_text(back));
}

// Cuts the fixture at each possible length. Until the root's end tag is complete, the parse must
// report an error; from there on, whatever is missing behind it must not matter.
TEST_F(InitDataFixture, EveryPrefixFailsCleanly) {
    // The offset just behind the end tag, which is 16 characters long. If the tag began at offset
    // 1000, complete would be 1016: a prefix of 1015 bytes lacks the closing bracket and must
    // fail, while one of 1016 must parse.
    size_t complete = text.find("</app_init_data>") + strlen("</app_init_data>");
    // Failing parses may log a line each; capturing them keeps the test output readable. The text
    // is thrown away at the end.
    testing::internal::CaptureStderr();
    // The full length is left out because SetUp has already parsed the whole text.
    for (size_t n = 0; n < text.size(); n++) {
        // A new record for each prefix, so nothing read from a shorter one can hide a failure.
        APP_INIT_DATA prefix;
        int retval = parse_text(text.substr(0, n), prefix);
        if (n < complete) {
            ASSERT_EQ(ERR_XML_PARSE, retval) << "prefix of " << n << " bytes";
        } else {
            ASSERT_EQ(0, retval) << "prefix of " << n << " bytes";
        }
    }
    testing::internal::GetCapturedStderr();
}

// The record holds its project preferences through a raw pointer, so the copy constructor and the
// assignment must each duplicate the text. A shared pointer value would be released twice.
TEST_F(InitDataFixture, CopiesOwnTheirProjectPreferences) {
    // Made on the heap so that it can be destroyed while its copies are still in use.
    APP_INIT_DATA* original = new APP_INIT_DATA(aid);
    APP_INIT_DATA copy(*original);
    APP_INIT_DATA assigned;
    // Gives the target a text of its own, so that the assignment has something to release before
    // it takes the new one.
    assigned.project_preferences = strdup("<project_preferences>\n</project_preferences>\n");
    assigned = *original;
    ASSERT_NE(nullptr, copy.project_preferences);
    // Different addresses with equal contents, checked below, are what shows a real duplicate.
    EXPECT_NE(original->project_preferences, copy.project_preferences);
    EXPECT_NE(original->project_preferences, assigned.project_preferences);
    delete original;  // the copies must not share its text
    EXPECT_STREQ(aid.project_preferences, copy.project_preferences);
    EXPECT_STREQ(aid.project_preferences, assigned.project_preferences);
    expect_same_init_data(aid, copy);
    expect_same_init_data(aid, assigned);

    // Assigns the record to itself through a reference. An assignment that released its text
    // before copying would lose the very text it is about to copy.
    APP_INIT_DATA& self = assigned;
    assigned = self;
    EXPECT_STREQ(aid.project_preferences, assigned.project_preferences);

    // Assigning from a record without preferences must reset the pointer to null and not leave the
    // old text in place.
    APP_INIT_DATA empty;
    assigned = empty;
    EXPECT_EQ(nullptr, assigned.project_preferences);
}

// One row of the table below: an input, the parse result it must give and, where wanted, a log
// text and a look at the record. The record is checked for failing parses too, since what was read
// before the error is kept.
struct ReadCase {
    const char* name;
    const char* text;
    int result;
    const char* log;  // expected on standard error, or null for nothing in particular
    // May be empty when the result and the log say enough.
    std::function<void(const APP_INIT_DATA&)> check;
};

TEST(InitDataRead, EdgeCases) {
    // At 300 characters this is longer than the 255 that app_name can hold.
    const std::string long_name(300, 'n');
    // A named string because the table stores bare pointers; the text has to outlive the loop that
    // uses it.
    const std::string app_name_case =
        "<app_init_data><app_name>" + long_name + "</app_name><slot>5</slot></app_init_data>";
    const ReadCase cases[] = {
        {"empty element gives the defaults", "<app_init_data></app_init_data>", 0, nullptr,
         [](const APP_INIT_DATA& a) {
             // These are the values a job sees when the client leaves an element out. The device
             // numbers start at -1, since 0 would name a real device.
             EXPECT_EQ(0, a.fraction_done_start);
             EXPECT_EQ(1, a.fraction_done_end);
             EXPECT_EQ(0, a.shm_key);
             EXPECT_EQ(-1, a.gpu_device_num);
             EXPECT_EQ(-1, a.gpu_opencl_dev_index);
             EXPECT_EQ(nullptr, a.project_preferences);
             EXPECT_DOUBLE_EQ(100, a.global_preferences.cpu_usage_limit);
             EXPECT_EQ(80, a.proxy_info.http_server_port);
         }},
        {"declaration before the root",
         "<?xml version=\"1.0\"?>\n<app_init_data><slot>3</slot>"
         "</app_init_data>",
         0, nullptr, [](const APP_INIT_DATA& a) { EXPECT_EQ(3, a.slot); }},
        {"another root", "<init_data><slot>3</slot></init_data>", ERR_XML_PARSE,
         "no start tag in app init data\n", nullptr},
        {"empty input", "", ERR_XML_PARSE, "no start tag in app init data\n", nullptr},
        {"no end tag keeps what was read", "<app_init_data>\n<slot>3</slot>\n", ERR_XML_PARSE,
         "parse_init_data_file: no end tag\n",
         [](const APP_INIT_DATA& a) { EXPECT_EQ(3, a.slot); }},
        {"text between elements", "<app_init_data>stray words<slot>3</slot></app_init_data>", 0,
         "unexpected text in init_data.xml: stray words\n",
         [](const APP_INIT_DATA& a) { EXPECT_EQ(3, a.slot); }},
        {"unknown elements are skipped whole",
         "<app_init_data><slot>3</slot><future><slot>9</slot><x><ncpus>8</ncpus></x></future>"
         "<flag/><note>1</note><ncpus>2</ncpus></app_init_data>",
         0, nullptr,
         [](const APP_INIT_DATA& a) {
             // The slot of 9 lies inside the unknown element and must not replace the 3. In the
             // same way the nested ncpus of 8 is passed over, and the 2 that follows it is taken.
             EXPECT_EQ(3, a.slot);
             EXPECT_EQ(2, a.ncpus);
         }},
        {"order does not matter, the last repeat wins",
         "<app_init_data><vbox_window>1</vbox_window><slot>1</slot><hostid>7</hostid>"
         "<slot>2</slot></app_init_data>",
         0, nullptr,
         [](const APP_INIT_DATA& a) {
             // The second slot element overrides the first, with another element standing between
             // them.
             EXPECT_EQ(2, a.slot);
             EXPECT_EQ(7, a.hostid);
             EXPECT_TRUE(a.vbox_window);
         }},
        {"a malformed value does not swallow what follows",
         "<app_init_data><vbox_window></vbox_window><slot>x4</slot><hostid>7</hostid>"
         "</app_init_data>",
         0, nullptr,
         [](const APP_INIT_DATA& a) {
             // An empty flag reads as false and "x4" leaves the slot at its default of 0. The host
             // ID shows that reading goes on at the right place afterwards.
             EXPECT_FALSE(a.vbox_window);
             EXPECT_EQ(0, a.slot);
             EXPECT_EQ(7, a.hostid);
         }},
        {"over-long text is cut to its array", app_name_case.c_str(), 0, nullptr,
         [&](const APP_INIT_DATA& a) {
             // Of the 300 characters the first 255 stay. The slot check makes sure that the
             // surplus is consumed and not taken for the next element.
             EXPECT_EQ(long_name.substr(0, 255), a.app_name);
             EXPECT_EQ(5, a.slot);
         }},
        {"gpu_type holds 63 characters",
         "<app_init_data><gpu_type>"
         "0123456789012345678901234567890123456789012345678901234567890123456789"
         "</gpu_type></app_init_data>",
         0, nullptr,
         [](const APP_INIT_DATA& a) {
             // The input has 70 digits; the 63 that remain leave room for the terminator in an
             // array of 64.
             EXPECT_STREQ("012345678901234567890123456789012345678901234567890123456789012",
                          a.gpu_type);
         }},
        {"user and team names are held unescaped",
         "<app_init_data><user_name>Tom &amp; Jerry</user_name><team_name>a &lt; b</team_name>"
         "</app_init_data>",
         0, nullptr,
         [](const APP_INIT_DATA& a) {
             EXPECT_STREQ("Tom & Jerry", a.user_name);
             EXPECT_STREQ("a < b", a.team_name);
         }},
        {"truncated preferences end the parse",
         "<app_init_data>\n<global_preferences>\n<cpu_usage_limit>50</cpu_usage_limit>\n",
         ERR_XML_PARSE, nullptr,
         [](const APP_INIT_DATA& a) {
             // The parse fails, yet the limit read before the text ended remains in the record.
             EXPECT_DOUBLE_EQ(50, a.global_preferences.cpu_usage_limit);
         }},
        {"truncated project preferences end the parse",
         "<app_init_data>\n<project_preferences>\n<a>1</a>\n", ERR_XML_PARSE, nullptr,
         [](const APP_INIT_DATA& a) { EXPECT_EQ(nullptr, a.project_preferences); }},
        {"a truncated host description is no error of its own",
         "<app_init_data>\n<host_info>\n<p_ncpus>4</p_ncpus>\n", ERR_XML_PARSE,
         "parse_init_data_file: no end tag\n",
         [](const APP_INIT_DATA& a) { EXPECT_EQ(4, a.host_info.p_ncpus); }},
        {"host description and proxy in any order",
         "<app_init_data><proxy_info><http_server_name>p</http_server_name></proxy_info>"
         "<host_info><p_ncpus>4</p_ncpus></host_info><slot>1</slot></app_init_data>",
         0, nullptr,
         [](const APP_INIT_DATA& a) {
             // The input says nothing about `present`; finding the server name in the element is
             // enough to set it.
             EXPECT_TRUE(a.proxy_info.present);
             EXPECT_EQ(4, a.host_info.p_ncpus);
             EXPECT_EQ(1, a.slot);
         }},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        APP_INIT_DATA aid;
        // Captured separately for each row, so that a log line is matched against the input which
        // caused it.
        testing::internal::CaptureStderr();
        int retval = parse_text(c.text, aid);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.result, retval);
        if (c.log) {
            // A substring match, so other log lines beside the expected one are allowed.
            EXPECT_TRUE(contains(log, c.log)) << log;
        }
        if (c.check) c.check(aid);
    }
}

// Replaces held preferences in both ways: by a second element within one parse, and by a second
// parse into the same record. Forgotten memory would show up under a leak checker; the assertions
// themselves check that the last element wins and that nothing is appended to the earlier text.
TEST(InitDataRead, ParseReleasesEarlierProjectPreferences) {
    APP_INIT_DATA aid;
    const char* text =
        "<app_init_data>\n<project_preferences>\n<a>1</a>\n</project_preferences>\n"
        "<project_preferences>\n<b>2</b>\n</project_preferences>\n</app_init_data>\n";
    ASSERT_EQ(0, parse_text(text, aid));
    ASSERT_EQ(0, parse_text(text, aid));
    EXPECT_STREQ("<project_preferences>\n<b>2</b>\n</project_preferences>\n",
                 aid.project_preferences);
}

// Pins the exact layout of the written file by matching neighbouring lines together, so a changed
// order fails as well as a missing line.
TEST(InitDataWrite, OptionalLinesAndTheFixedBlock) {
    APP_INIT_DATA aid;
    aid.shm_key = 1234;
    aid.vm_extensions_disabled = true;
    std::string s = write_text(aid);
    // A find result of 0 means that the file starts with this text.
    EXPECT_EQ(0u, s.find("<app_init_data>\n<major_version>0</major_version>\n"));
    // Empty strings and null preferences are left out altogether and not written as empty
    // elements.
    EXPECT_FALSE(contains(s, "<app_name>"));
    EXPECT_FALSE(contains(s, "<user_name>"));
    EXPECT_FALSE(contains(s, "<project_preferences>"));
    EXPECT_FALSE(contains(s, "<wu_name>"));
    // With the names empty, the shared memory key directly follows the host ID.
    EXPECT_TRUE(contains(s, "<hostid>0</hostid>\n<shm_key>1234</shm_key>\n<slot>0</slot>\n"));
    // There is no line end between these two elements, and the match holds the writer to that.
    EXPECT_TRUE(contains(s,
                         "<vm_extensions_disabled>1</vm_extensions_disabled>"
                         "<user_total_credit>0.000000</user_total_credit>\n"));
    EXPECT_TRUE(contains(s, "<gpu_device_num>-1</gpu_device_num>\n"));
    EXPECT_TRUE(contains(s, "<vbox_window>0</vbox_window>\n<host_info>\n"));
    EXPECT_TRUE(contains(s, "</host_info>\n<proxy_info>\n"));
    EXPECT_TRUE(contains(s, "</proxy_info>\n<global_preferences>\n"));
    // Found exactly one tail length before the end, which means that nothing follows the root's
    // end tag.
    EXPECT_EQ(s.size() - strlen("</global_preferences>\n</app_init_data>\n"),
              s.rfind("</global_preferences>\n</app_init_data>\n"));

    strcpy(aid.app_name, "app");
    strcpy(aid.user_name, "Tom & Jerry <TJ>");
    s = write_text(aid);
    // The application name, now set, takes the place right behind the host ID, where the shared
    // memory key stood before.
    EXPECT_TRUE(contains(s, "<hostid>0</hostid>\n<app_name>app</app_name>\n"));
    // The ampersand and the opening bracket are escaped, while the closing bracket stays as it is.
    // Reading the text back below restores the original name.
    EXPECT_TRUE(contains(s, "<user_name>Tom &amp; Jerry &lt;TJ></user_name>\n"));
    APP_INIT_DATA back;
    ASSERT_EQ(0, parse_text(s, back));
    EXPECT_STREQ("Tom & Jerry <TJ>", back.user_name);
}

// Preferences may be held with their tags, as the reader stores them, or as bare contents set by
// hand. The writer has to bring them to one form, with tags on lines of their own, without
// doubling tags that are already there.
TEST(InitDataWrite, ProjectPreferencesAreCarriedOnce) {
    const char* const whole = "<project_preferences>\n<a>1</a>\n</project_preferences>\n";
    // The first four rows all end in the same text: "<a>1</a>", for example, gains a line end and
    // both tags. A start tag without its end tag does not count as a complete element, so that
    // text is wrapped like plain contents and the inner tag remains.
    struct {
        const char* held;
        const char* written;  // null: no element at all
    } cases[] = {
        {whole, whole},
        {"<project_preferences>\n<a>1</a>\n</project_preferences>",
         whole},                // end tag without its line end
        {"<a>1</a>\n", whole},  // contents set by hand
        {"<a>1</a>", whole},    // contents without a line end
        {"<project_preferences>\n<a>1</a>\n",
         "<project_preferences>\n<project_preferences>\n<a>1</a>\n</project_preferences>\n"},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held);
        APP_INIT_DATA aid;
        // Allocated with strdup because the record takes ownership and releases the text itself.
        aid.project_preferences = strdup(c.held);
        std::string s = write_text(aid);
        APP_INIT_DATA back;
        ASSERT_EQ(0, parse_text(s, back));
        // An empty string is treated like no preferences, and reading back gives a null pointer,
        // not an empty text.
        if (!c.written) {
            EXPECT_FALSE(contains(s, "project_preferences"));
            EXPECT_EQ(nullptr, back.project_preferences);
            continue;
        }
        EXPECT_TRUE(contains(s, c.written)) << s;
        ASSERT_NE(nullptr, back.project_preferences);
        // The reader must return the written form unchanged, including the row with a start tag
        // inside the element.
        EXPECT_EQ(c.written, std::string(back.project_preferences));
        // Once in this form the text no longer changes, so repeated reading and writing adds no
        // further tags.
        EXPECT_EQ(s, write_text(back));
    }
}

TEST(InitDataRead, ProjectPreferencesStartingOnTheTagLine) {
    APP_INIT_DATA aid;
    ASSERT_EQ(0, parse_text("<app_init_data>\n<project_preferences><a>1</a>\n<b>2</b>\n"
                            "</project_preferences>\n<slot>4</slot>\n</app_init_data>\n",
                            aid));
    // The contents began right behind the start tag; the stored text moves them to a line of their
    // own, and the second line stays as it was.
    EXPECT_STREQ("<project_preferences>\n<a>1</a>\n<b>2</b>\n</project_preferences>\n",
                 aid.project_preferences);
    // The element after the preferences must still be read.
    EXPECT_EQ(4, aid.slot);
}

// Real projects write long preferences on one line. Whatever the length and
// wherever the end tag falls, the whole element is kept and the rest of the
// file is still read (a failed parse would put the runtime in standalone
// mode).
TEST(InitDataRead, LongProjectPreferencesOnOneLine) {
    // From 240 to 243 the end tag moves by one character at a time, which exposes an off-by-one
    // error in a reader that works in pieces. The last length is far beyond what a fixed line
    // buffer would hold.
    for (size_t n : {200u, 240u, 241u, 242u, 243u, 250u, 1000u, 100000u}) {
        SCOPED_TRACE(n);
        std::string value(n, 'v');
        APP_INIT_DATA aid;
        ASSERT_EQ(0, parse_text("<app_init_data>\n<project_preferences><a>" + value +
                                    "</a></project_preferences><slot>4</slot>\n"
                                    "<checkpoint_period>77</checkpoint_period>\n"
                                    "</app_init_data>\n",
                                aid));
        // The input has no line ends inside the element; the reader adds one after the start tag
        // and one before the end tag, and the value keeps all its characters.
        EXPECT_EQ("<project_preferences>\n<a>" + value + "</a>\n</project_preferences>\n",
                  std::string(aid.project_preferences));
        // The slot follows the end tag on the same line, so a reader that dropped the rest of that
        // line would lose it. The checkpoint period stands on the next line and shows that reading
        // continues there.
        EXPECT_EQ(4, aid.slot);
        EXPECT_EQ(77, aid.checkpoint_period);
    }
    // The short form of the same layout, with a line end directly behind the end tag in place of
    // another element.
    APP_INIT_DATA aid;
    ASSERT_EQ(0, parse_text("<app_init_data>\n<project_preferences><a>1</a></project_preferences>"
                            "\n</app_init_data>\n",
                            aid));
    EXPECT_STREQ("<project_preferences>\n<a>1</a>\n</project_preferences>\n",
                 aid.project_preferences);
}

}  // namespace
