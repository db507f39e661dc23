// What changed while a watch loop slept, as the kernel tells it: a loop that
// looks at a few files and folders once a pass learns in its one wait
// whether there is anything to look at, so that a quiet pass costs that wait
// alone.
//
// Each watch has a small number (0 to CHANGE_NOTICE::WATCHES - 1) and names
// a path: a file (written, truncated, its attributes changed, removed or
// renamed) or a folder (an entry made, removed or renamed in it; the folder
// itself removed or renamed), on what the path names when it is placed. Or
// it names a descriptor that becomes readable on the change (a pidfd, when
// its process ends): the sleep wakes on it, and a look at it is free only
// after a sleep that nothing woke; otherwise its owner checks it.
//
// Where the platform gives no such word (there is no kernel watch on macOS
// here, or Linux refused one: no inotify instance or watch left), nothing is
// placed and every look answers "may have changed": the caller then checks
// on every pass as it would without. A watch placed after the thing changed
// reports nothing of that change: place it first, then read what it
// watches.
#ifndef NORLA_CHANGE_NOTICE_H
#define NORLA_CHANGE_NOTICE_H

#include <string>

class CHANGE_NOTICE {
  public:
    static const int WATCHES = 4;

    CHANGE_NOTICE() = default;
    ~CHANGE_NOTICE();
    CHANGE_NOTICE(const CHANGE_NOTICE&) = delete;
    CHANGE_NOTICE& operator=(const CHANGE_NOTICE&) = delete;

    // Watch `id` from now on watches what `path` names now (in place of
    // what it watched before); false when the kernel watches nothing for
    // it (the path names nothing, or the platform gives no watch).
    bool watch(int id, const std::string& path);
    // Watch `id` from now on watches the descriptor `fd` (the caller's,
    // open while it is watched; -1: nothing); false when nothing is
    // watched for it.
    bool watch_descriptor(int id, int fd);
    // Watch `id` watches nothing any more.
    void forget(int id);
    // False only when the kernel watches `id` and has reported no change
    // of it since the last look; the look takes the report. The first look
    // of each watch after a sleep that nothing woke costs nothing (there was
    // nothing to report as it ended); other looks ask the kernel.
    bool may_have_changed(int id);
    // Sleeps until monotonic_time() reaches `deadline`, as sleep_until does,
    // taking in what the kernel reports meanwhile.
    void sleep_until(double deadline);

  private:
    // What the kernel reported so far, read without waiting.
    void take_reports();

    int fd_ = -1;  // the kernel's channel (Linux: an inotify instance)
    bool tried_ = false;
    int handle_[WATCHES] = {-1, -1, -1, -1};  // the kernel's handle of each watch, -1 none
    int fds_[WATCHES] = {-1, -1, -1, -1};     // the descriptor each watches, -1 none
    bool changed_[WATCHES] = {};
    bool quiet_[WATCHES] = {};  // no report pending when the last sleep ended unwoken
};

#endif
