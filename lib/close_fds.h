// Keeping the process's descriptors out of the programs it starts, on
// every kernel: the C library's "close everything from N" spawn action
// needs the close_range system call (Linux 5.9) or a mounted /proc, and a
// statically linked binary takes that choice from the build host's C
// library, not from the host it runs on.
#ifndef CLOSE_FDS_H
#define CLOSE_FDS_H

// Whether the running kernel has close_range; probed once with a call that
// closes nothing. Always false off Linux.
bool kernel_has_close_range();

// Marks every open descriptor from `from` up close-on-exec, so that a
// program started afterwards inherits none of them. Lists /proc/self/fd
// (or /dev/fd) when it can; otherwise tries every number below the
// descriptor limit (at most 65536). Descriptors opened by another thread
// meanwhile are not covered.
void mark_descriptors_close_on_exec(int from);

#endif
