// File-system helpers. Every descriptor opened here is close-on-exec: the
// wrapper starts VBoxManage many times a minute and nothing of ours may leak
// into it.
#ifndef NORLA_FILESYS_H
#define NORLA_FILESYS_H

#include <cstdio>

// fopen() with the descriptor marked close-on-exec. A read mode on a missing
// file returns null at once; other failures are retried (at most five times,
// after a random pause of up to a second) only while the open was interrupted
// (EINTR).
FILE* norla_fopen(const char* path, const char* mode);

#endif
