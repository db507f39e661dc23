// The application's status message as the client receives it, report after
// report: its elements are formatted again only when their values change,
// and every message holds exactly the text of its own values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "error_numbers.h"
#include "norla_api.h"
#include "norla_api_internal.h"
#include "shmem.h"

namespace {

// The message the values make, written out in full.
std::string expected_message(double cpu, double checkpoint_cpu, double fraction, int pid,
                             double sent, double received) {
    char buf[4096];
    int n = snprintf(buf, sizeof(buf),
                     "<current_cpu_time>%e</current_cpu_time>\n"
                     "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
                     "<fraction_done>%e</fraction_done>\n",
                     cpu, checkpoint_cpu, fraction);
    std::string text(buf, (size_t)n);
    if (pid) text += "<other_pid>" + std::to_string(pid) + "</other_pid>\n";
    if (sent != 0) {
        snprintf(buf, sizeof(buf), "<bytes_sent>%f</bytes_sent>\n", sent);
        text += buf;
    }
    if (received != 0) {
        snprintf(buf, sizeof(buf), "<bytes_received>%f</bytes_received>\n", received);
        text += buf;
    }
    return text;
}

// The runtime attached to a block of this process, as under the client.
class StatusReports : public ::testing::Test {
  protected:
    void SetUp() override {
        memset(&block_, 0, sizeof(block_));
        shm_.shm = &block_;
        saved_shm_ = norla_rt::app_client_shm;
        saved_standalone_ = norla_rt::standalone;
        norla_rt::app_client_shm = &shm_;
        norla_rt::standalone = false;
    }
    void TearDown() override {
        norla_rt::app_client_shm = saved_shm_;
        norla_rt::standalone = saved_standalone_;
    }

    // What the client reads of the last report; empty when none came.
    std::string take() {
        char msg[MSG_CHANNEL_SIZE];
        return block_.status_out.get_msg(msg) ? std::string(msg) : std::string();
    }

    SHARED_BLOCK block_;
    APP_CLIENT_SHM shm_;
    APP_CLIENT_SHM* saved_shm_ = nullptr;
    bool saved_standalone_ = true;
};

TEST_F(StatusReports, EachMessageHoldsItsOwnValues) {
    struct Report {
        double cpu, checkpoint_cpu, fraction;
        int pid;
        double sent, received;
    };
    // Values that stay, change, come back, and differ only in their sign
    // or in digits the format drops.
    const Report reports[] = {
        {10, 0, 0.25, 0, 0, 0},
        {10, 0, 0.25, 0, 0, 0},
        {10, 0, 0.26, 0, 0, 0},
        {12.5, 0, 0.26, 4711, 1000, 2000},
        {12.5, 0, 0.26, 0, 1000, 2500},
        {12.5, -0.0, 0.27, 0, 0, 2500},
        {12.5, 0.0, 0.27, 0, 1000.0000001, 0},
        {12.5000001, 3, 0.28, 4711, 1000.25, 0},
        {10, 3, 0.25, 0, 0, 0},
        {NAN, 3, 1, 0, 0, 0},
        {NAN, 3, 1, 0, 0, 0},
        {1e300, 3, 1, 0, -1e300, 0},
    };
    for (const Report& r : reports) {
        EXPECT_EQ(norla_report_app_status_aux(r.cpu, r.checkpoint_cpu, r.fraction, r.pid, r.sent,
                                              r.received),
                  0);
        EXPECT_EQ(take(),
                  expected_message(r.cpu, r.checkpoint_cpu, r.fraction, r.pid, r.sent, r.received))
            << r.cpu << " " << r.checkpoint_cpu << " " << r.fraction;
    }
    // The short form and the full channel as before.
    EXPECT_EQ(norla_report_app_status(7, 6, 0.5), 0);
    EXPECT_EQ(norla_report_app_status(8, 6, 0.5), ERR_WRITE);
    EXPECT_EQ(take(), expected_message(7, 6, 0.5, 0, 0, 0));
}

}  // namespace
