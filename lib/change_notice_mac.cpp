// No kernel watch on this platform: every look may find a change.
#include "change_notice.h"

#include "util.h"

CHANGE_NOTICE::~CHANGE_NOTICE() {}

bool CHANGE_NOTICE::watch(int, const std::string&) {
    return false;
}

bool CHANGE_NOTICE::watch_descriptor(int, int) {
    return false;
}

void CHANGE_NOTICE::forget(int) {}

bool CHANGE_NOTICE::may_have_changed(int) {
    return true;
}

void CHANGE_NOTICE::sleep_until(double deadline) {
    ::sleep_until(deadline);
}

void CHANGE_NOTICE::take_reports() {}
