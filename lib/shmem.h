// The block of shared memory between an application and the client: eight
// one-slot mailboxes of 1024 bytes, reached through a memory-mapped file or a
// System V segment. The client creates and empties the block; the application
// attaches it once at start-up and keeps it until it ends.
//
// Each channel has one writer process and one reader process and no lock: the
// writer stores the text, then raises the full flag (release); the reader
// tests the flag (acquire), copies the text, then lowers the flag. Threads of
// the writing process that send on one channel claim it first (a
// compare-and-swap of the process's own), so one message is placed at a time.
#ifndef NORLA_SHMEM_H
#define NORLA_SHMEM_H

#include <cstddef>

#define MSG_CHANNEL_SIZE 1024
// Longest text a channel carries; longer ones are cut to this many
// characters.
#define MSG_CHANNEL_MAX_TEXT 1022

// buf[0] is the full flag (0 empty, 1 holds an unread message); buf[1..] the
// NUL-terminated text. The layout is shared with the client.
struct MSG_CHANNEL {
    char buf[MSG_CHANNEL_SIZE];

    // Takes the unread message into msg (which must hold 1023 bytes) and
    // empties the channel. False, with msg untouched, when the channel is
    // empty.
    bool get_msg(char* msg);

    // Stores msg (cut to 1022 characters) and marks the channel full. False,
    // storing nothing, while the previous message is still unread or
    // another thread of this process is placing one.
    bool send_msg(const char* msg);

    // Stores msg (cut to 1022 characters) whether or not the previous
    // message was read.
    void send_msg_overwrite(const char* msg);

    // True while a message waits to be taken.
    bool has_msg() const;
};

// The block as the client lays it out: in = written by the client, out =
// written by the application. No header, no padding.
struct SHARED_BLOCK {
    MSG_CHANNEL control_in;    // suspend, resume, quit, abort, ...
    MSG_CHANNEL spare_1;       // the client's; left untouched
    MSG_CHANNEL spare_2;       // the client's; left untouched
    MSG_CHANNEL graphics_out;  // graphics URL, remote desktop address
    MSG_CHANNEL heartbeat_in;  // heartbeat, working-set sizes, network
    MSG_CHANNEL status_out;    // CPU time, checkpoint CPU time, fraction done
    MSG_CHANNEL trickle_out;   // new trickle-up / upload file notices
    MSG_CHANNEL trickle_in;    // trickle-down / upload status notices
};

static_assert(sizeof(MSG_CHANNEL) == 1024, "channel layout is shared with the client");
static_assert(sizeof(SHARED_BLOCK) == 8192, "block layout is shared with the client");

// The application's handle on the block; shm is null until attached.
struct APP_CLIENT_SHM {
    SHARED_BLOCK* shm;

    APP_CLIENT_SHM() : shm(nullptr) {}
    // Empties every channel (all 8192 bytes to 0). For the creating side.
    void reset_msgs();
};

// Memory-mapped file. Every failure is -144 (ERR_SHMGET) with *pp null.
// create: opens or creates path (0666 before the umask), grows it to size
// bytes if shorter (a longer file keeps its length) and maps size bytes.
int create_shmem_mmap(const char* path, unsigned long size, void** pp);
// attach: maps the whole existing file. A file shorter than a SHARED_BLOCK
// is refused rather than read past its end.
int attach_shmem_mmap(const char* path, void** pp);
// Unmaps [p, p + size); the munmap result.
int detach_shmem_mmap(void* p, size_t size);
// The file stays where it is: always 0.
int destroy_shmem_mmap(int key);

// System V segment. Failures print the system error on stderr.
// create: gets or creates the segment for key (0666, then 0600), hands it to
// group gid when gid is not 0, and attaches it. 0, -144, or attach_shmem's
// result (so a size below a SHARED_BLOCK ends in -144, the segment left in
// place).
int create_shmem(int key, int size, unsigned int gid, void** pp);
// attach: 0; -144 when the key has no segment or the segment is shorter than
// a SHARED_BLOCK; -146 (ERR_SHMAT) when it cannot be attached.
int attach_shmem(int key, void** pp);
// The shmdt result.
int detach_shmem(void* p);
// Marks the segment for removal. 0, also when the key has none; -145
// (ERR_SHMCTL) on failure.
int destroy_shmem(int key);
// Writes key, id, size and attachment count to stderr. 0 or -144.
int print_shmem_info(int key);

#endif
