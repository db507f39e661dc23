#include "shmem.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error_numbers.h"

// The peer is another process: the flag's store and load carry the ordering
// that makes the text visible before (writer) and after (reader) the flag.
static inline char load_flag(const char* flag) {
    return __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}

static inline void store_flag(char* flag, char v) {
    __atomic_store_n(flag, v, __ATOMIC_RELEASE);
}

static void store_text(MSG_CHANNEL& ch, const char* msg) {
    size_t n = strnlen(msg, MSG_CHANNEL_MAX_TEXT);
    memcpy(ch.buf + 1, msg, n);
    ch.buf[1 + n] = 0;
}

bool MSG_CHANNEL::get_msg(char* msg) {
    if (!load_flag(buf)) return false;
    // The text is the client's: bound it even if its NUL is missing.
    size_t n = strnlen(buf + 1, MSG_CHANNEL_MAX_TEXT);
    memcpy(msg, buf + 1, n);
    msg[n] = 0;
    store_flag(buf, 0);
    return true;
}

// Within this process a channel may have more than one writer (the timer
// thread and the application both report status). Each writer first claims
// the channel here, so that only one of them tests the flag and stores its
// text; the claims are the process's own, the layout shared with the client
// stays as it is. Channels are told apart by their address.
static std::atomic<bool> channel_claims[64];

static std::atomic<bool>& claim_of(const MSG_CHANNEL* ch) {
    return channel_claims[((uintptr_t)ch / MSG_CHANNEL_SIZE) % 64];
}

static bool try_claim(std::atomic<bool>& claim) {
    bool free_now = false;
    return claim.compare_exchange_strong(free_now, true, std::memory_order_acquire);
}

bool MSG_CHANNEL::send_msg(const char* msg) {
    std::atomic<bool>& claim = claim_of(this);
    // Another writer is placing a message right now: the channel is taken.
    if (!try_claim(claim)) return false;
    bool placed = !load_flag(buf);
    if (placed) {
        store_text(*this, msg);
        store_flag(buf, 1);
    }
    claim.store(false, std::memory_order_release);
    return placed;
}

void MSG_CHANNEL::send_msg_overwrite(const char* msg) {
    std::atomic<bool>& claim = claim_of(this);
    // A claim is held only for one copy of at most 1 KB.
    while (!try_claim(claim)) sched_yield();
    store_text(*this, msg);
    store_flag(buf, 1);
    claim.store(false, std::memory_order_release);
}

bool MSG_CHANNEL::has_msg() const {
    return load_flag(buf) != 0;
}

void APP_CLIENT_SHM::reset_msgs() {
    if (shm) memset(shm, 0, sizeof(SHARED_BLOCK));
}

int create_shmem_mmap(const char* path, unsigned long size, void** pp) {
    *pp = nullptr;
    if (size == 0) return ERR_SHMGET;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return ERR_SHMGET;
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
        close(fd);
        return ERR_SHMGET;
    }
    if ((unsigned long)sb.st_size < size) {
        char zero = 0;
        if (lseek(fd, (off_t)(size - 1), SEEK_SET) < 0 || write(fd, &zero, 1) != 1) {
            close(fd);
            return ERR_SHMGET;
        }
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return ERR_SHMGET;
    *pp = p;
    return 0;
}

int attach_shmem_mmap(const char* path, void** pp) {
    *pp = nullptr;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return ERR_SHMGET;
    struct stat sb;
    // Readers address all 8192 bytes of the block: a shorter file would
    // have them read past the mapping.
    if (fstat(fd, &sb) != 0 || sb.st_size < (off_t)sizeof(SHARED_BLOCK)) {
        close(fd);
        return ERR_SHMGET;
    }
    void* p = mmap(nullptr, (size_t)sb.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return ERR_SHMGET;
    *pp = p;
    return 0;
}

int detach_shmem_mmap(void* p, size_t size) {
    return munmap(p, size);
}

int destroy_shmem_mmap(int) {
    return 0;
}

int create_shmem(int key, int size, unsigned int gid, void** pp) {
    int id = shmget((key_t)key, (size_t)size, IPC_CREAT | 0666);
    if (id < 0) id = shmget((key_t)key, (size_t)size, IPC_CREAT | 0600);
    if (id < 0) {
        perror("shmget");
        fprintf(stderr, "shmem size: %d\n", size);
        return ERR_SHMGET;
    }
    if (gid) {
        struct shmid_ds ds;
        if (shmctl(id, IPC_STAT, &ds) != 0) {
            perror("shmget: shmctl STAT");
            return ERR_SHMGET;
        }
        ds.shm_perm.gid = (gid_t)gid;
        if (shmctl(id, IPC_SET, &ds) != 0) {
            perror("shmget: shmctl IPC_SET");
            return ERR_SHMGET;
        }
    }
    return attach_shmem(key, pp);
}

int attach_shmem(int key, void** pp) {
    int id = shmget((key_t)key, 0, 0);
    if (id < 0) {
        perror("shmget in attach_shmem");
        return ERR_SHMGET;
    }
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        perror("shmget in attach_shmem");
        return ERR_SHMGET;
    }
    // As for the mapped file: never hand out a block shorter than its
    // layout.
    if (ds.shm_segsz < sizeof(SHARED_BLOCK)) {
        fprintf(stderr, "shmem size: %d\n", (int)ds.shm_segsz);
        return ERR_SHMGET;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == (void*)-1) {
        perror("shmat");
        return ERR_SHMAT;
    }
    *pp = p;
    return 0;
}

int detach_shmem(void* p) {
    return shmdt(p);
}

int destroy_shmem(int key) {
    int id = shmget((key_t)key, 0, 0);
    if (id < 0) return 0;
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        perror("shmctl STAT");
        return ERR_SHMCTL;
    }
    if (shmctl(id, IPC_RMID, nullptr) != 0) {
        perror("shmctl RMID");
        return ERR_SHMCTL;
    }
    return 0;
}

int print_shmem_info(int key) {
    int id = shmget((key_t)key, 0, 0);
    if (id < 0) return ERR_SHMGET;
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) return ERR_SHMGET;
    fprintf(stderr, "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n", key, id, (int)ds.shm_segsz,
            (int)ds.shm_nattch);
    return 0;
}
