// File-system helpers shared by the wrapper and the runtime: type tests,
// existence and size, copying, directories with fixed permissions, deletion
// with retries, an advisory lock file and a directory scanner. Results are 0
// or a negative code of lib/error_numbers.h; nothing here logs. Every
// descriptor opened here is close-on-exec: the wrapper starts VBoxManage many
// times a minute and nothing of ours may leak into it.
#ifndef NORLA_FILESYS_H
#define NORLA_FILESYS_H

#include <cstdio>
#include <string>

#include <dirent.h>

// fopen() with the descriptor marked close-on-exec. A read mode on a missing
// file returns null at once; other failures are retried (at most five times,
// after a random pause of up to a second) only while the open was interrupted
// (EINTR).
FILE* norla_fopen(const char* path, const char* mode);

// The path itself (a final symbolic link not followed) is a regular file, a
// directory, a symbolic link.
bool is_file(const char* path);
bool is_dir(const char* path);
bool is_symlink(const char* path);

// stat succeeds (symbolic links followed).
bool norla_file_exists(const char* path);

// Size in bytes; ERR_NOT_FOUND (-161) when stat fails.
int file_size(const char* path, double& size);

// Copies src over dst in 64 KiB blocks (memory does not depend on the file),
// then gives dst the owner, group and permission bits of src (failures of
// that step are ignored). ERR_FOPEN (-108) when either cannot be opened,
// ERR_FWRITE (-105) when the target cannot take all the data (including a
// failed final flush), ERR_MALLOC (-101) without memory for the block.
int norla_copy(const char* src, const char* dst);

// Creates a directory with permissions 0771 whatever the process's mask. An
// existing directory is left as it is and gives 0; ERR_MKDIR (-192) otherwise.
int norla_mkdir(const char* path);

// Deletes a file; a missing file counts as deleted. A failing unlink is
// retried after random pauses of up to 2 seconds for about 5 seconds (this
// blocks) before ERR_UNLINK (-110).
int norla_delete_file(const char* path);

// An advisory write lock (fcntl record lock) over a whole lock file. Only one
// process holds the lock on a file at a time; it lives as long as the
// descriptor. The destructor closes the descriptor (releasing the lock) and
// leaves the file in place.
struct FILE_LOCK {
    int fd = -1;  // the open lock file, -1 when none
    bool locked = false;

    FILE_LOCK() = default;
    FILE_LOCK(const FILE_LOCK&) = delete;
    FILE_LOCK& operator=(const FILE_LOCK&) = delete;
    ~FILE_LOCK();

    // Opens (creating, mode 0664) the file if none is open and asks for the
    // lock without waiting. ERR_OPEN (-121) when the file cannot be opened,
    // ERR_FCNTL (-154) when another process holds the lock; the file then
    // stays open so that a later call only retries the lock. A lock won on
    // a file its holder deleted meanwhile is given up and taken again on the
    // file now at the path.
    int lock(const char* path);
    // Deletes the file, then closes it (releasing the lock). Always 0.
    int unlock(const char* path);
};

// Lists a directory's entries in the order the directory gives them,
// skipping every name that begins with ".".
class DirScanner {
  public:
    explicit DirScanner(const std::string& path);
    ~DirScanner();
    DirScanner(const DirScanner&) = delete;
    DirScanner& operator=(const DirScanner&) = delete;

    // True with the next name; false at the end or when the directory could
    // not be opened.
    bool scan(std::string& name);

  private:
    DIR* dirp;
};

// out (at least 1024 characters) receives the current working directory
// and, when rel is not empty, "/" and rel; the text is cut to 1023
// characters. out is empty when the working directory cannot be read.
void relative_to_absolute(const char* rel, char* out);

#endif
