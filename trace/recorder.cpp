// The recording library, preloaded into the programs that `zalo_trace record` runs. It stands
// in front of the C library's heap entry points, forwards each call to the next definition
// (dlsym RTLD_NEXT) and writes a record of it in the format of trace/format.h, one file per
// process image in the directory named by ZALO_TRACE_DIR. Without that variable it only
// forwards.
//
// How it stays out of the way of the program it records:
//   - It takes no memory from the heap: thread buffers come from mmap, the calls that dlsym
//     makes while it resolves the entry points from a static bootstrap arena, and it links
//     neither libstdc++ nor anything that would allocate behind its back.
//   - It leaves errno as the call left it, and changes no descriptor, signal disposition or
//     limit of the program's. Its descriptors are kept high and checked before each write, so
//     that a program that closes or reuses descriptors never receives trace bytes; when the
//     program holds every descriptor it may have, a block is written by a short-lived task
//     that shares the program's memory but has a copy of its descriptor table (clone, without
//     a signal to the program: its own wait never sees it).
//   - No handler of the program's runs inside it while it holds anything: every lock and
//     every write is taken with the thread's signals blocked, and a thread's buffer is filled
//     without a lock (below), so that a handler that allocates, execs or ends the process
//     finds nothing held on its own thread. Every wait for another thread is bounded.
//   - Order: each thread's records are in its own order, and the calls on an address are
//     numbered on its slot of a table of counters (trace_order_slot), taken after the call for
//     the block a call hands out and before it for the block it frees or resizes, so that a
//     block freed on one thread and handed out again on another, or handed out on one and
//     freed on another, is in that order. Nothing else is ordered between threads, so threads
//     that work on blocks of their own take counters of their own: no counter is shared by
//     every call, and the cost does not grow with the threads. Each block says when its first
//     record was made and when one of its last (TIME_EVERY) was, which places the threads'
//     calls in time.
//   - Each thread fills a buffer of its own (64 KiB) and writes it as one block (length,
//     checksum) with one write to a file opened O_APPEND: the file is always whole blocks and
//     at most one block cut short, so a process killed at any point leaves a readable trace.
//     The owner appends records and publishes how far it has filled (`fill`) after each one;
//     a thread that writes another's buffer (at an exec, at the end) writes up to that point
//     and notes how far it wrote (`written`), so that the owner, going on, writes only what
//     came after. Only the owner empties its buffer.
//   - A call that comes while the recorder is busy on the same thread (a signal handler that
//     allocates) is forwarded and counted as missed, never recorded over another. Records
//     that cannot be written (the file size limit, a failed write) are counted as missed too,
//     and the END block says why (TraceLoss).
//   - fork: the child starts a trace of its own and drops the parent's pending records
//     (the parent writes them). A child by vfork runs on its parent's memory and heap: its
//     calls are its parent's, recorded as the parent's thread's, and its exec or _exit ends
//     nothing of the parent's trace. exec: every buffer is written and an EXEC block marks
//     the end of the image; no block follows it unless the exec fails; the new image starts
//     a new trace. A thread's buffer is written when it ends, and the calls it makes after
//     (the C library's own, as the thread goes) are written one at a time. _exit and _Exit
//     write every buffer and the END block; so does exit, once every other library's
//     destructors have run; daemon's parent ends as _exit(0).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "sys/write_all.h"
#include "trace/format.h"

#define TRACE_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso_handle);

namespace {

// A thread buffer holds one block of at most 64 KiB: its header and thread are written
// before its records, which are 16 to 32 bytes each (some 2000 to 4000 of them).
constexpr uint32_t BLOCK_BYTES = 65536;
constexpr uint32_t BLOCK_LEAD_BYTES = TRACE_BLOCK_HEADER_BYTES + TRACE_RECORDS_PREFIX_BYTES;
constexpr uint32_t BUFFER_RECORD_BYTES = BLOCK_BYTES - BLOCK_LEAD_BYTES;

// A buffer's fill, records and bytes in one word, so that a thread that writes another
// thread's buffer reads the two together.
constexpr uint64_t fill_of(uint32_t records, uint32_t bytes) {
    return uint64_t{records} << 32 | bytes;
}
constexpr uint32_t records_of(uint64_t fill) {
    return static_cast<uint32_t>(fill >> 32);
}
constexpr uint32_t bytes_of(uint64_t fill) {
    return static_cast<uint32_t>(fill);
}

// A buffer notes the time of its first record and of every TIME_EVERY-th after it: its block
// says when its calls were made, at a clock read per so many calls.
constexpr uint32_t TIME_EVERY = 64;

// Where the trace's descriptors are moved, out of the way of the program's own.
constexpr int HIGH_FD = 900;
// The longest a thread waits for another (that holds a buffer, a lock, or is in exec).
constexpr long WAIT_LIMIT_NS = 10L * 1000 * 1000 * 1000;

struct RealHeap {
    void* (*malloc)(size_t);
    void* (*calloc)(size_t, size_t);
    void* (*realloc)(void*, size_t);
    void (*free)(void*);
    int (*posix_memalign)(void**, size_t, size_t);
    void* (*aligned_alloc)(size_t, size_t);
    void* (*memalign)(size_t, size_t);
    void* (*valloc)(size_t);
    void* (*pvalloc)(size_t);
    int (*execve)(const char*, char* const[], char* const[]);
    int (*execv)(const char*, char* const[]);
    int (*execvp)(const char*, char* const[]);
    int (*execvpe)(const char*, char* const[], char* const[]);
    int (*fexecve)(int, char* const[], char* const[]);
    int (*execveat)(int, const char*, char* const[], char* const[], int);
    int (*daemon)(int, int);
    void (*exit_now)(int) __attribute__((noreturn));
    void (*exit_now_c99)(int) __attribute__((noreturn));
};

RealHeap real;

enum Phase : int {
    PHASE_UNSET,       // nothing resolved yet
    PHASE_RESOLVING,   // dlsym at work: calls go to the bootstrap arena
    PHASE_RECORDING,   // every call is recorded
    PHASE_ENDING,      // one thread writes the END block; the others' calls are forwarded
    PHASE_FORWARDING,  // calls are forwarded only: no directory, the trace ended, or failed
};

int phase = PHASE_UNSET;

// Bootstrap arena for the calls made while the entry points are resolved. Never freed.
constexpr size_t ARENA_BYTES = 256 * 1024;
alignas(64) unsigned char arena[ARENA_BYTES];
size_t arena_used;  // atomic

bool in_arena(const void* p) {
    auto at = reinterpret_cast<uintptr_t>(p);
    auto start = reinterpret_cast<uintptr_t>(arena);
    return at >= start && at < start + ARENA_BYTES;
}

// Hands out arena bytes, 16-byte aligned (or `alignment`), with the size in front.
void* arena_get(size_t size, size_t alignment = 16) {
    if (alignment < 16) {
        alignment = 16;
    }
    size_t need = size + alignment + 16;
    size_t at = __atomic_fetch_add(&arena_used, need, __ATOMIC_RELAXED);
    if (at + need > ARENA_BYTES || need < size) {
        return nullptr;
    }
    uintptr_t base = reinterpret_cast<uintptr_t>(arena) + at + 16;
    uintptr_t payload = (base + alignment - 1) & ~(alignment - 1);
    memcpy(reinterpret_cast<void*>(payload - sizeof(size_t)), &size, sizeof size);
    return reinterpret_cast<void*>(payload);
}

size_t arena_size(const void* p) {
    size_t size;
    memcpy(&size, static_cast<const char*>(p) - sizeof(size_t), sizeof size);
    return size;
}

// One thread's pending records.
//   FREE: on the free list, no owner.  OWNED: its owner appends without a lock.
//   WRITING: a thread (the owner or another) writes it.  CLOSED: the trace has ended.
enum BufferState : int { BUFFER_FREE, BUFFER_OWNED, BUFFER_WRITING, BUFFER_CLOSED };

struct ThreadBuffer {
    ThreadBuffer* next;       // every buffer ever made, for the final write
    ThreadBuffer* next_free;  // on the free list
    int state;                // BufferState, atomic
    uint64_t fill;            // fill_of(records, bytes), stored by the owner after each record
    uint64_t written;         // the part of `fill` written already; changed under WRITING
    uint64_t first_ns;        // atomic: when its owner put a record in it empty
    uint64_t last_ns;         // atomic: when it put the last of every TIME_EVERY-th record in
    uint32_t thread;          // thread index in this trace
    uint32_t tid;             // the kernel's id of the thread that owns it
    unsigned char records[BUFFER_RECORD_BYTES];
};

ThreadBuffer* buffers;       // head of the list of every buffer, atomic
ThreadBuffer* free_buffers;  // head of the free list, under buffers_lock
int buffers_lock;            // taken to hand out or give back a buffer, and across fork

// The process's trace. Zero-initialized, with no constructor: the first heap call can come
// before this library's static initializers run, and one must not undo what it set.
struct Trace {
    bool open;  // fd is the trace's
    int fd;
    pid_t pid;
    dev_t device;
    ino_t inode;
    char path[PATH_MAX];
    const char* name;        // the file's name within `path`
    uint64_t file_bytes;     // written so far, under write_lock
    uint32_t threads;        // atomic: thread indices handed out
    uint64_t records;        // atomic: records written
    uint64_t record_blocks;  // atomic
    uint64_t missed;         // atomic: calls forwarded without a record
    uint32_t lost;           // atomic: TraceLoss of the first records lost
    int write_lock;          // atomic: one writer at a time, so blocks follow whole
    int exec_pending;        // atomic: the thread whose exec is under way, its EXEC block written
    uint64_t start_ns;       // CLOCK_MONOTONIC when the recording started (the header's)
    uint64_t start_user_ns;  // the process's user CPU time then (an exec keeps it counting)
    uint64_t start_system_ns;
};

Trace trace;
// The order of the calls on each address: a counter per slot of the format's table, in a
// mapping of its own (TRACE_ORDER_SLOTS x 8 bytes, its pages touched as addresses come).
uint64_t* order_counts;
// The directory the traces go to, and a descriptor of it (opened before the program can
// change its user or root directory, which the path may not survive).
char directory[PATH_MAX];
bool directory_open;
int directory_fd;
dev_t directory_device;
ino_t directory_inode;
pthread_key_t thread_key;
// A page the kernel wipes in a child that does not share this process's memory: zero in a
// child that skipped the fork handlers (_Fork, clone), as it is; set again in the others.
int* copy_sentinel;

__thread int tls_busy __attribute__((tls_model("initial-exec")));
__thread ThreadBuffer* tls_buffer __attribute__((tls_model("initial-exec")));
__thread uint32_t tls_thread_plus_one __attribute__((tls_model("initial-exec")));
__thread int tls_thread_gone __attribute__((tls_model("initial-exec")));  // its buffer given back
__thread sigset_t tls_fork_mask __attribute__((tls_model("initial-exec")));
__thread int tls_in_daemon __attribute__((tls_model("initial-exec")));

// Waits until `done()` holds, for at most WAIT_LIMIT_NS: a few yields of the CPU, then short
// sleeps. Its last answer.
template <typename Done>
bool wait_for(Done done) {
    for (int i = 0; i < 64; ++i) {
        if (done()) {
            return true;
        }
        sched_yield();
    }
    constexpr long STEP_NS = 200 * 1000;
    for (long waited = 0; waited < WAIT_LIMIT_NS; waited += STEP_NS) {
        if (done()) {
            return true;
        }
        timespec step{0, STEP_NS};
        nanosleep(&step, nullptr);
    }
    return done();
}

bool lock(int* held) {
    return wait_for([&] { return __atomic_exchange_n(held, 1, __ATOMIC_ACQUIRE) == 0; });
}

void unlock(int* held) {
    __atomic_store_n(held, 0, __ATOMIC_RELEASE);
}

// Every signal blocked on this thread while it lives, the mask as it was put back after.
struct SignalsHeld {
    sigset_t before;
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
};

// errno as the caller had it, put back at the end of the scope.
struct ErrnoKept {
    int value = errno;
    ~ErrnoKept() { errno = value; }
};

uint64_t clock_ns(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// The process's user and system CPU time so far, every thread's.
void cpu_times(uint64_t& user_ns, uint64_t& system_ns) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ns = [](const timeval& t) {
        return static_cast<uint64_t>(t.tv_sec) * 1000000000u +
               static_cast<uint64_t>(t.tv_usec) * 1000u;
    };
    user_ns = ns(usage.ru_utime);
    system_ns = ns(usage.ru_stime);
}

// The image's times since its recording started. The wall time is never 0, which says
// "not known" in the format.
TraceTimes times_so_far() {
    TraceTimes t{};
    uint64_t now = clock_ns(CLOCK_MONOTONIC);
    t.wall_ns = now > trace.start_ns ? now - trace.start_ns : 1;
    cpu_times(t.user_ns, t.system_ns);
    t.user_ns = t.user_ns > trace.start_user_ns ? t.user_ns - trace.start_user_ns : 0;
    t.system_ns = t.system_ns > trace.start_system_ns ? t.system_ns - trace.start_system_ns : 0;
    return t;
}

// Whether this process is a copy of the one whose trace this memory holds: a child that did
// not run the fork handlers. A child by vfork shares the memory, and is not one.
bool is_copy() {
    if (copy_sentinel != nullptr) {
        return __atomic_load_n(copy_sentinel, __ATOMIC_RELAXED) == 0;
    }
    return static_cast<pid_t>(syscall(SYS_getpid)) != trace.pid;  // a kernel without the wipe
}

// Whether this process records into this memory's trace as its own: not a copy, and not a
// child by vfork on its parent's memory (whose calls are its parent's).
bool owns_trace() {
    return !is_copy() && static_cast<pid_t>(syscall(SYS_getpid)) == trace.pid;
}

void note_loss(uint32_t why, uint64_t calls) {
    __atomic_fetch_add(&trace.missed, calls, __ATOMIC_RELAXED);
    uint32_t none = TRACE_LOST_NONE;
    __atomic_compare_exchange_n(&trace.lost, &none, why, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

// Moves `fd` to a number of HIGH_FD or more when one is free there; the descriptor to use.
int moved_high(int fd) {
    int high = fcntl(fd, F_DUPFD_CLOEXEC, HIGH_FD);
    if (high < 0) {
        return fd;
    }
    close(fd);
    return high;
}

// The directory's descriptor, opened again by its path if the program closed it or put
// another file on its number. -1 when neither works.
int directory_descriptor() {
    struct stat now {};
    if (directory_open && fstat(directory_fd, &now) == 0 && now.st_dev == directory_device &&
        now.st_ino == directory_inode) {
        return directory_fd;
    }
    directory_open = false;
    int fd = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &now) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    directory_fd = moved_high(fd);
    directory_device = now.st_dev;
    directory_inode = now.st_ino;
    directory_open = true;
    return directory_fd;
}

// Opens the trace's file for appending: through the directory's descriptor `dir` when there
// is one, else by its path.
int open_trace_file(int dir) {
    return dir >= 0 ? openat(dir, trace.name, O_WRONLY | O_APPEND | O_CLOEXEC)
                    : open(trace.path, O_WRONLY | O_APPEND | O_CLOEXEC);
}

bool is_trace_file(int fd) {
    struct stat now {};
    return fstat(fd, &now) == 0 && now.st_dev == trace.device && now.st_ino == trace.inode;
}

// The trace's descriptor, opened again if the program closed it or put another file on it.
// -1, with errno, when no descriptor can be had.
int trace_fd() {
    if (trace.open && is_trace_file(trace.fd)) {
        return trace.fd;
    }
    trace.open = false;
    int fd = open_trace_file(directory_descriptor());
    if (fd < 0) {
        return -1;
    }
    if (!is_trace_file(fd)) {
        close(fd);
        errno = ENOENT;
        return -1;
    }
    trace.fd = moved_high(fd);
    trace.open = true;
    return trace.fd;
}

// Writes the `count` pieces whole; false, with errno, on a failure or no progress.
bool write_whole(int fd, iovec* pieces, int count) {
    return sys_writev_all(fd, pieces, count);
}

// A block written by a task that shares this memory and has a copy of the descriptor table,
// for a program that holds every descriptor it may have: in its copy one is closed to make
// room. It sends no signal at its end (the program's wait does not see it), and this thread
// waits for it (CLONE_VFORK) and reaps it.
struct HelperJob {
    iovec* pieces;
    int count;
    bool written;
};
alignas(64) unsigned char helper_stack[64 * 1024];

int helper_main(void* argument) {
    auto* job = static_cast<HelperJob*>(argument);
    close(0);  // its own table's copy
    // The directory's descriptor as the table holds it: the memory is shared, and nothing in
    // it may name a descriptor of this task's table alone.
    struct stat dir {};
    bool has_dir = directory_open && fstat(directory_fd, &dir) == 0 &&
                   dir.st_dev == directory_device && dir.st_ino == directory_inode;
    int fd = open_trace_file(has_dir ? directory_fd : -1);
    job->written = fd >= 0 && is_trace_file(fd) && write_whole(fd, job->pieces, job->count);
    return 0;
}

bool write_through_helper(iovec* pieces, int count) {
    HelperJob job{pieces, count, false};
    pid_t helper =
        clone(helper_main, helper_stack + sizeof helper_stack, CLONE_VM | CLONE_VFORK, &job);
    if (helper < 0) {
        return false;
    }
    while (waitpid(helper, nullptr, static_cast<int>(__WCLONE)) < 0 && errno == EINTR) {
    }
    return job.written;
}

// The file size limit's room for `length` more bytes, with room left for the END block.
bool file_has_room(uint64_t length, bool is_end) {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return true;
    }
    uint64_t keep = is_end ? 0 : TRACE_BLOCK_HEADER_BYTES + TRACE_END_BYTES;
    return trace.file_bytes + length + keep <= limit.rlim_cur;
}

// A write beyond the file size limit raises SIGXFSZ, blocked here: taken away unless it was
// pending before, so that it never reaches the program.
void take_away_file_size_signal(bool pending_before) {
    sigset_t pending;
    if (pending_before || sigpending(&pending) != 0 || !sigismember(&pending, SIGXFSZ)) {
        return;
    }
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, SIGXFSZ);
    timespec none{0, 0};
    sigtimedwait(&just, nullptr, &none);
}

// No block follows an EXEC block while the exec is under way: a thread that would write one
// waits (the exec ends it, or fails and lets it go on), but the one that execs.
int this_thread_id() {
    return static_cast<int>(syscall(SYS_gettid));
}

void wait_for_exec() {
    wait_for([] { return __atomic_load_n(&trace.exec_pending, __ATOMIC_ACQUIRE) == 0; });
}

enum BlockKind { BLOCK_OF_RECORDS, BLOCK_EXEC, BLOCK_END };
static_assert(trace_exec_path_offset(TRACE_VERSION) == TRACE_TIMES_BYTES, "EXEC: times, path");

// Writes one block of `records` records in `count` pieces, whole or not at all (a part
// written is cut off again); what cannot be written is counted as lost. The caller has its
// signals blocked. An EXEC block marks the exec under way, under the same lock, so that any
// block written after it waits for the exec's end first.
bool write_block(iovec* pieces, int count, uint32_t records, BlockKind kind = BLOCK_OF_RECORDS) {
    uint64_t length = 0;
    for (int i = 0; i < count; ++i) {
        length += pieces[i].iov_len;
    }
    if (!lock(&trace.write_lock)) {
        note_loss(TRACE_LOST_WRITE, records);
        return false;
    }
    int execing = __atomic_load_n(&trace.exec_pending, __ATOMIC_ACQUIRE);
    if (execing != 0 && execing != this_thread_id()) {
        unlock(&trace.write_lock);
        wait_for_exec();
        if (!lock(&trace.write_lock)) {
            note_loss(TRACE_LOST_WRITE, records);
            return false;
        }
    }
    bool is_end = kind == BLOCK_END;
    bool written = false;
    uint32_t why = TRACE_LOST_WRITE;
    int fd = -1;
    if (!file_has_room(length, is_end)) {
        why = TRACE_LOST_FILE_SIZE;
    } else if ((fd = trace_fd()) < 0) {
        written = (errno == EMFILE || errno == ENFILE) && write_through_helper(pieces, count);
        why = TRACE_LOST_DESCRIPTOR;
    } else {
        sigset_t pending;
        bool pending_before = sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ);
        written = write_whole(fd, pieces, count);
        if (!written) {
            why = errno == EFBIG ? TRACE_LOST_FILE_SIZE : TRACE_LOST_WRITE;
            take_away_file_size_signal(pending_before);
            if (ftruncate(fd, static_cast<off_t>(trace.file_bytes)) != 0) {
                // The part written stays: nothing may follow it.
                __atomic_store_n(&phase, PHASE_FORWARDING, __ATOMIC_RELEASE);
            }
        }
    }
    if (written) {
        trace.file_bytes += length;
        if (kind == BLOCK_EXEC) {
            __atomic_store_n(&trace.exec_pending, this_thread_id(), __ATOMIC_RELEASE);
        }
    }
    unlock(&trace.write_lock);
    if (!written) {
        note_loss(why, records);
    }
    return written;
}

void start_trace(uint32_t origin);

// Writes what `buffer` holds beyond what was written of it, as one block. The caller holds
// it (WRITING) with its signals blocked; only the owner empties it afterwards.
void write_buffer(ThreadBuffer* buffer) {
    uint64_t fill = __atomic_load_n(&buffer->fill, __ATOMIC_ACQUIRE);
    uint64_t written = buffer->written;
    uint32_t count = records_of(fill) - records_of(written);
    uint32_t bytes = bytes_of(fill) - bytes_of(written);
    if (count == 0) {
        return;
    }
    if (is_copy()) {
        // A child that skipped the fork handlers: these records are its parent's as much as
        // its own, so they are dropped and it starts a trace of its own.
        for (ThreadBuffer* b = buffers; b != nullptr; b = b->next) {
            b->fill = 0;
            b->written = 0;
        }
        start_trace(TRACE_ORIGIN_CLONE);
        // This thread goes on with the buffer it holds, as the new trace's first thread.
        tls_thread_plus_one = __atomic_fetch_add(&trace.threads, 1, __ATOMIC_RELAXED) + 1;
        buffer->thread = tls_thread_plus_one - 1;
        buffer->tid = static_cast<uint32_t>(syscall(SYS_gettid));
        return;
    }
    unsigned char lead[BLOCK_LEAD_BYTES];
    unsigned char* prefix = lead + TRACE_BLOCK_HEADER_BYTES;
    trace_encode_prefix(
        prefix, {buffer->thread, buffer->tid, __atomic_load_n(&buffer->first_ns, __ATOMIC_RELAXED),
                 __atomic_load_n(&buffer->last_ns, __ATOMIC_RELAXED)});
    const unsigned char* records = buffer->records + bytes_of(written);
    trace_put_u32(lead, TRACE_BLOCK_RECORDS);
    trace_put_u32(lead + 4, TRACE_RECORDS_PREFIX_BYTES + bytes);
    trace_put_u32(lead + 8, count);
    uint32_t crc = trace_checksum(trace_checksum(0, lead, 12), prefix, TRACE_RECORDS_PREFIX_BYTES);
    trace_put_u32(lead + 12, trace_checksum(crc, records, bytes));
    iovec pieces[2] = {{lead, sizeof lead}, {const_cast<unsigned char*>(records), bytes}};
    if (write_block(pieces, 2, count)) {
        __atomic_fetch_add(&trace.records, count, __ATOMIC_RELAXED);
        __atomic_fetch_add(&trace.record_blocks, 1, __ATOMIC_RELAXED);
    }
    buffer->written = fill;
}

// Takes `buffer` to write it: false if it is closed, or another thread held it too long.
bool claim(ThreadBuffer* buffer) {
    bool closed = false;
    bool claimed = wait_for([&] {
        int from = BUFFER_OWNED;
        if (__atomic_compare_exchange_n(&buffer->state, &from, BUFFER_WRITING, false,
                                        __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            return true;
        }
        closed = from == BUFFER_CLOSED || from == BUFFER_FREE;
        return closed;
    });
    return claimed && !closed;
}

// The owner writes its buffer and empties it; false if it cannot (the trace has ended).
bool flush_own(ThreadBuffer* buffer) {
    ErrnoKept kept;
    SignalsHeld held;
    if (!claim(buffer)) {
        if (__atomic_load_n(&buffer->state, __ATOMIC_ACQUIRE) == BUFFER_CLOSED) {
            buffer->fill = 0;  // nothing of it is written again
            buffer->written = 0;
        } else {
            note_loss(TRACE_LOST_WRITE, 1);  // another thread held it past the wait
        }
        return false;
    }
    write_buffer(buffer);
    buffer->fill = 0;
    buffer->written = 0;
    __atomic_store_n(&buffer->state, BUFFER_OWNED, __ATOMIC_RELEASE);
    return true;
}

// This thread's index in the trace: the next one, or past the last a trace may hold, the last.
uint32_t thread_index() {
    if (tls_thread_plus_one == 0) {
        uint32_t next = __atomic_fetch_add(&trace.threads, 1, __ATOMIC_RELAXED);
        tls_thread_plus_one = (next < TRACE_MAX_THREADS ? next : TRACE_MAX_THREADS - 1) + 1;
    }
    return tls_thread_plus_one - 1;
}

// The calling thread's buffer: a free one, or a new mapping.
ThreadBuffer* take_buffer() {
    ErrnoKept kept;
    ThreadBuffer* buffer = nullptr;
    if (is_copy()) {
        buffers_lock = 0;  // a copy's one thread: no other holds it here
    }
    {
        SignalsHeld held;
        if (lock(&buffers_lock)) {
            buffer = free_buffers;
            if (buffer != nullptr) {
                free_buffers = buffer->next_free;
            }
            unlock(&buffers_lock);
        }
    }
    if (buffer == nullptr) {
        void* mapped = mmap(nullptr, sizeof(ThreadBuffer), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            return nullptr;
        }
        buffer = static_cast<ThreadBuffer*>(mapped);
        ThreadBuffer* head = __atomic_load_n(&buffers, __ATOMIC_ACQUIRE);
        do {
            buffer->next = head;
        } while (!__atomic_compare_exchange_n(&buffers, &head, buffer, true, __ATOMIC_RELEASE,
                                              __ATOMIC_ACQUIRE));
    }
    buffer->fill = 0;
    buffer->written = 0;
    buffer->thread = thread_index();
    buffer->tid = static_cast<uint32_t>(syscall(SYS_gettid));
    __atomic_store_n(&buffer->state, BUFFER_OWNED, __ATOMIC_RELEASE);
    tls_buffer = buffer;
    pthread_setspecific(thread_key, buffer);  // so that its end writes it
    return buffer;
}

// The thread ends: its records are written and its buffer goes back for another thread. The
// calls it still makes are written one at a time (note).
void thread_ended(void* value) {
    auto* buffer = static_cast<ThreadBuffer*>(value);
    if (buffer == nullptr || buffer != tls_buffer) {
        return;
    }
    ErrnoKept kept;
    tls_busy = 1;
    SignalsHeld held;
    if (claim(buffer)) {
        write_buffer(buffer);
        buffer->fill = 0;
        buffer->written = 0;
        __atomic_store_n(&buffer->state, BUFFER_FREE, __ATOMIC_RELEASE);
        if (lock(&buffers_lock)) {
            buffer->next_free = free_buffers;
            free_buffers = buffer;
            unlock(&buffers_lock);
        }
    }
    tls_buffer = nullptr;
    tls_thread_gone = 1;
    tls_busy = 0;
}

// The next number of the calls on `address`'s slot, 1 for the first; 0 for no address.
uint64_t take_order(const void* address) {
    auto at = reinterpret_cast<uintptr_t>(address);
    if (at == 0) {
        return 0;
    }
    return __atomic_add_fetch(&order_counts[trace_order_slot(at)], 1, __ATOMIC_SEQ_CST);
}

// A thread whose buffer has gone back writes its records as they come, one block each.
void write_alone(const TraceRecord& record) {
    ErrnoKept kept;
    unsigned char block[BLOCK_LEAD_BYTES + TRACE_RECORD_BYTES];
    uint32_t bytes = trace_encode_record(block + BLOCK_LEAD_BYTES, record);
    uint64_t now = clock_ns(CLOCK_MONOTONIC);
    trace_encode_prefix(block + TRACE_BLOCK_HEADER_BYTES,
                        {thread_index(), static_cast<uint32_t>(syscall(SYS_gettid)), now, now});
    trace_encode_block_header(block, TRACE_BLOCK_RECORDS, 1, block + TRACE_BLOCK_HEADER_BYTES,
                              TRACE_RECORDS_PREFIX_BYTES + bytes);
    iovec piece{block, BLOCK_LEAD_BYTES + bytes};
    SignalsHeld held;
    if (write_block(&piece, 1, 1)) {
        __atomic_fetch_add(&trace.records, 1, __ATOMIC_RELAXED);
        __atomic_fetch_add(&trace.record_blocks, 1, __ATOMIC_RELAXED);
    }
}

// Adds one record to the calling thread's buffer. Its slow paths keep errno as it was; the
// rest touches none.
void note(uint8_t kind, uint8_t flags, uint64_t order, const void* result, uint64_t size,
          uint64_t argument, uint64_t old_order = 0) {
    TraceRecord record{order,    reinterpret_cast<uintptr_t>(result), size, argument, kind, flags,
                       old_order};
    if (tls_thread_gone) {
        write_alone(record);
        return;
    }
    ThreadBuffer* buffer = tls_buffer;
    if (buffer == nullptr) {
        buffer = take_buffer();
        if (buffer == nullptr) {
            note_loss(TRACE_LOST_MEMORY, 1);
            return;
        }
    }
    uint64_t fill = buffer->fill;
    if (bytes_of(fill) + TRACE_RECORD_BYTES > BUFFER_RECORD_BYTES) {
        if (!flush_own(buffer)) {
            return;  // the trace has ended: the call comes after it
        }
        fill = 0;
    }
    if (records_of(fill) % TIME_EVERY == 0) {
        uint64_t now = clock_ns(CLOCK_MONOTONIC);
        if (fill == 0) {
            __atomic_store_n(&buffer->first_ns, now, __ATOMIC_RELAXED);
        }
        __atomic_store_n(&buffer->last_ns, now, __ATOMIC_RELAXED);
    }
    uint32_t bytes = trace_encode_record(buffer->records + bytes_of(fill), record);
    __atomic_store_n(&buffer->fill, fill_of(records_of(fill) + 1, bytes_of(fill) + bytes),
                     __ATOMIC_RELEASE);
}

// The guard around every record: false when the call is not to be recorded.
bool enter() {
    if (__atomic_load_n(&phase, __ATOMIC_ACQUIRE) != PHASE_RECORDING) {
        return false;
    }
    if (tls_busy) {
        __atomic_fetch_add(&trace.missed, 1, __ATOMIC_RELAXED);
        return false;
    }
    tls_busy = 1;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    return true;
}

void leave() {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    tls_busy = 0;
}

// Records a call that handed out `result` (or failed), made already.
void record(uint8_t kind, uint8_t flags, const void* result, uint64_t size, uint64_t argument) {
    if (enter()) {
        note(kind, flags, take_order(result), result, size, argument);
        leave();
    }
}

// Writes every buffer; with `close_all`, no buffer is written again (the trace ends). The
// caller has its signals blocked. A buffer another thread holds past the wait is left.
void write_all_buffers(bool close_all) {
    for (ThreadBuffer* b = __atomic_load_n(&buffers, __ATOMIC_ACQUIRE); b != nullptr; b = b->next) {
        int state = __atomic_load_n(&b->state, __ATOMIC_ACQUIRE);
        if (state == BUFFER_FREE || state == BUFFER_CLOSED || !claim(b)) {
            continue;
        }
        write_buffer(b);
        __atomic_store_n(&b->state, close_all ? BUFFER_CLOSED : BUFFER_OWNED, __ATOMIC_RELEASE);
    }
}

// Ends the trace: every buffer written, then the END block. Calls after it are forwarded. A
// thread that ends the process while another writes the END block waits for it.
void end_trace(uint32_t ending, int exit_code) {
    int now = __atomic_load_n(&phase, __ATOMIC_ACQUIRE);
    if (now == PHASE_ENDING) {
        wait_for([] { return __atomic_load_n(&phase, __ATOMIC_ACQUIRE) != PHASE_ENDING; });
    }
    // A child by vfork, or a copy with no trace of its own yet: nothing here is its own.
    if (now != PHASE_RECORDING || !owns_trace()) {
        return;
    }
    int recording = PHASE_RECORDING;
    if (!__atomic_compare_exchange_n(&phase, &recording, PHASE_ENDING, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        if (recording == PHASE_ENDING) {
            wait_for([] { return __atomic_load_n(&phase, __ATOMIC_ACQUIRE) != PHASE_ENDING; });
        }
        return;
    }
    ErrnoKept kept;
    int was_busy = tls_busy;
    tls_busy = 1;
    SignalsHeld held;
    write_all_buffers(true);
    unsigned char block[TRACE_BLOCK_HEADER_BYTES + TRACE_END_BYTES];
    TraceEnd end{};
    end.records = __atomic_load_n(&trace.records, __ATOMIC_ACQUIRE);
    end.record_blocks = __atomic_load_n(&trace.record_blocks, __ATOMIC_ACQUIRE);
    end.missed_calls = __atomic_load_n(&trace.missed, __ATOMIC_ACQUIRE);
    uint32_t threads = __atomic_load_n(&trace.threads, __ATOMIC_ACQUIRE);
    end.threads = threads < TRACE_MAX_THREADS ? threads : TRACE_MAX_THREADS;
    end.ending = ending;
    end.exit_code = exit_code;
    end.lost = __atomic_load_n(&trace.lost, __ATOMIC_ACQUIRE);
    end.times = times_so_far();
    trace_encode_end(block + TRACE_BLOCK_HEADER_BYTES, end);
    trace_encode_block_header(block, TRACE_BLOCK_END, 0, block + TRACE_BLOCK_HEADER_BYTES,
                              TRACE_END_BYTES);
    iovec piece{block, sizeof block};
    write_block(&piece, 1, 0, BLOCK_END);
    __atomic_store_n(&phase, PHASE_FORWARDING, __ATOMIC_RELEASE);
    tls_busy = was_busy;
}

// The header's buffer: the fixed fields, the command line and the checksum.
unsigned char header[trace_header_bytes(TRACE_MAX_COMMAND_BYTES)];

uint32_t read_command_line(unsigned char* into) {
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    uint32_t length = 0;
    while (length < TRACE_MAX_COMMAND_BYTES) {
        ssize_t got = read(fd, into + length, TRACE_MAX_COMMAND_BYTES - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        length += static_cast<uint32_t>(got);
    }
    close(fd);
    if (length == TRACE_MAX_COMMAND_BYTES) {
        into[length - 1] = '\0';  // kept whole arguments up to there, the last one cut
    }
    return length;
}

// Appends decimal `value` to `text` at `at`.
size_t put_decimal(char* text, size_t at, uint64_t value) {
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        text[at++] = digits[--n];
    }
    return at;
}

// Opens a new trace file for this process (DIR/PID-N.raw, the first N free) and writes its
// header. On failure the process is only forwarded. The caller has its signals blocked.
void start_trace(uint32_t origin) {
    pid_t pid = static_cast<pid_t>(syscall(SYS_getpid));
    trace.pid = pid;
    // A child's numbers start again (its own trace's calls): the copied counters are dropped
    // (private anonymous pages read as zero after this).
    madvise(order_counts, size_t{TRACE_ORDER_SLOTS} * sizeof(uint64_t), MADV_DONTNEED);
    trace.threads = 0;
    trace.records = 0;
    trace.record_blocks = 0;
    trace.missed = 0;
    trace.lost = TRACE_LOST_NONE;
    trace.write_lock = 0;
    trace.exec_pending = 0;
    trace.file_bytes = 0;
    tls_thread_plus_one = 0;
    if (copy_sentinel != nullptr) {
        __atomic_store_n(copy_sentinel, 1, __ATOMIC_RELAXED);
    }
    if (trace.open) {
        close(trace.fd);  // the parent's, after fork, or the last one's
        trace.open = false;
    }
    size_t dir_length = strlen(directory);
    int dir = directory_descriptor();
    int fd = -1;
    for (uint32_t n = 0; fd < 0 && n < 10000 && dir_length + 64 <= sizeof trace.path; ++n) {
        memcpy(trace.path, directory, dir_length);
        size_t at = dir_length;
        trace.path[at++] = '/';
        trace.name = trace.path + at;
        at = put_decimal(trace.path, at, static_cast<uint64_t>(pid));
        trace.path[at++] = '-';
        at = put_decimal(trace.path, at, n);
        memcpy(trace.path + at, ".raw", 5);
        int flags = O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC;
        fd = dir >= 0 ? openat(dir, trace.name, flags, 0600) : open(trace.path, flags, 0600);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    struct stat file {};
    if (fd < 0 || fstat(fd, &file) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        __atomic_store_n(&phase, PHASE_FORWARDING, __ATOMIC_RELEASE);
        return;
    }
    trace.fd = moved_high(fd);
    trace.open = true;
    trace.device = file.st_dev;
    trace.inode = file.st_ino;

    uint32_t command_bytes = read_command_line(header + TRACE_HEADER_FIXED_BYTES);
    TraceHeaderFields h{};
    h.version = TRACE_VERSION;
    h.header_bytes = trace_header_bytes(command_bytes);
    h.pointer_bytes = sizeof(void*);
    h.pid = static_cast<uint32_t>(pid);
    h.parent_pid = static_cast<uint32_t>(getppid());
    h.origin = origin;
    h.start_realtime_ns = clock_ns(CLOCK_REALTIME);
    h.start_monotonic_ns = clock_ns(CLOCK_MONOTONIC);
    h.command_bytes = command_bytes;
    trace.start_ns = h.start_monotonic_ns;
    cpu_times(trace.start_user_ns, trace.start_system_ns);
    trace_encode_header(header, h);
    trace_finish_header(header, h.header_bytes);
    __atomic_store_n(&phase, PHASE_RECORDING, __ATOMIC_RELEASE);
    iovec piece{header, h.header_bytes};
    if (!write_block(&piece, 1, 0)) {
        __atomic_store_n(&phase, PHASE_FORWARDING, __ATOMIC_RELEASE);
    }
}

// Around fork: the locks are held so that the child inherits none held, with the thread's
// signals blocked from the prepare handler to the parent's or the child's.
bool fork_locked;  // this fork holds the locks (per process: the forking thread's)

void before_fork() {
    ErrnoKept kept;
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &tls_fork_mask);
    fork_locked =
        __atomic_load_n(&phase, __ATOMIC_ACQUIRE) == PHASE_RECORDING && lock(&buffers_lock);
    if (fork_locked && !lock(&trace.write_lock)) {
        unlock(&buffers_lock);
        fork_locked = false;
    }
}

void after_fork_parent() {
    if (fork_locked) {
        unlock(&trace.write_lock);
        unlock(&buffers_lock);
    }
    bool ends = tls_in_daemon && errno == 0;  // daemon's fork went well: its parent ends now
    pthread_sigmask(SIG_SETMASK, &tls_fork_mask, nullptr);
    if (ends) {
        end_trace(TRACE_ENDED_IMMEDIATE, 0);
    }
}

// The child: every buffer holds the parent's records, which the parent writes; the child's
// own calls go to a trace of its own.
void after_fork_child() {
    ErrnoKept kept;
    trace.write_lock = 0;
    buffers_lock = 0;
    tls_in_daemon = 0;
    if (__atomic_load_n(&phase, __ATOMIC_ACQUIRE) == PHASE_RECORDING) {
        free_buffers = nullptr;
        for (ThreadBuffer* b = buffers; b != nullptr; b = b->next) {
            b->fill = 0;
            b->written = 0;
            b->state = BUFFER_FREE;
            b->next_free = free_buffers;
            free_buffers = b;
        }
        tls_buffer = nullptr;
        tls_thread_gone = 0;
        start_trace(TRACE_ORIGIN_FORK);
    }
    pthread_sigmask(SIG_SETMASK, &tls_fork_mask, nullptr);
}

template <typename F>
void resolve(F& into, const char* name) {
    into = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Resolves the entry points and starts the trace. The first call of any thread gets here.
bool ready() {
    int now = __atomic_load_n(&phase, __ATOMIC_ACQUIRE);
    if (now >= PHASE_RECORDING) {
        return true;
    }
    int unset = PHASE_UNSET;
    if (!__atomic_compare_exchange_n(&phase, &unset, PHASE_RESOLVING, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        return false;  // being resolved: the bootstrap arena serves
    }
    ErrnoKept kept;
    resolve(real.malloc, "malloc");
    resolve(real.calloc, "calloc");
    resolve(real.realloc, "realloc");
    resolve(real.free, "free");
    resolve(real.posix_memalign, "posix_memalign");
    resolve(real.aligned_alloc, "aligned_alloc");
    resolve(real.memalign, "memalign");
    resolve(real.valloc, "valloc");
    resolve(real.pvalloc, "pvalloc");
    resolve(real.execve, "execve");
    resolve(real.execv, "execv");
    resolve(real.execvp, "execvp");
    resolve(real.execvpe, "execvpe");
    resolve(real.fexecve, "fexecve");
    resolve(real.execveat, "execveat");
    resolve(real.daemon, "daemon");
    resolve(real.exit_now, "_exit");
    resolve(real.exit_now_c99, "_Exit");
    const char* dir = getenv("ZALO_TRACE_DIR");
    if (dir == nullptr || dir[0] != '/' || strlen(dir) >= sizeof directory - 64 ||
        pthread_key_create(&thread_key, thread_ended) != 0 ||
        pthread_atfork(before_fork, after_fork_parent, after_fork_child) != 0) {
        __atomic_store_n(&phase, PHASE_FORWARDING, __ATOMIC_RELEASE);
        return true;
    }
    memcpy(directory, dir, strlen(dir) + 1);
    void* counts = mmap(nullptr, size_t{TRACE_ORDER_SLOTS} * sizeof(uint64_t),
                        PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (counts == MAP_FAILED) {
        __atomic_store_n(&phase, PHASE_FORWARDING, __ATOMIC_RELEASE);
        return true;
    }
    order_counts = static_cast<uint64_t*>(counts);
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED && madvise(page, 4096, MADV_WIPEONFORK) == 0) {
        copy_sentinel = static_cast<int*>(page);
    } else if (page != MAP_FAILED) {
        munmap(page, 4096);
    }
    SignalsHeld held;
    start_trace(TRACE_ORIGIN_EXEC);
    return true;
}

// Before an exec: every record written and the EXEC block, naming what is run next; no block
// follows until the exec has failed (exec_failed).
void before_exec(const char* path) {
    if (__atomic_load_n(&phase, __ATOMIC_ACQUIRE) != PHASE_RECORDING || !owns_trace()) {
        return;  // not recording, or a child by vfork (its exec ends nothing of its parent's)
    }
    ErrnoKept kept;
    int was_busy = tls_busy;
    tls_busy = 1;
    SignalsHeld held;
    write_all_buffers(false);
    unsigned char block[TRACE_BLOCK_HEADER_BYTES + TRACE_MAX_EXEC_BYTES];
    unsigned char* payload = block + TRACE_BLOCK_HEADER_BYTES;
    trace_encode_times(payload, times_so_far());
    size_t length = TRACE_TIMES_BYTES;
    size_t path_length = path == nullptr ? 0 : strnlen(path, TRACE_MAX_PATH_BYTES);
    if (path_length != 0) {
        memcpy(payload + length, path, path_length);
        length += path_length;
    }
    trace_encode_block_header(
        block, TRACE_BLOCK_EXEC,
        static_cast<uint32_t>(__atomic_load_n(&trace.records, __ATOMIC_ACQUIRE)), payload,
        static_cast<uint32_t>(length));
    iovec piece{block, TRACE_BLOCK_HEADER_BYTES + length};
    write_block(&piece, 1, 0, BLOCK_EXEC);
    tls_busy = was_busy;
}

// The exec returned: it failed, and the image goes on.
int exec_failed(int result) {
    __atomic_store_n(&trace.exec_pending, 0, __ATOMIC_RELEASE);
    return result;
}

// The trace ends at the process's exit after every other library's destructors, which may
// free what they hold: this library is unloaded first of all, so its destructor leaves the
// end to an exit handler of its own, which runs once the unloading is over.
void end_at_exit(void*) {
    end_trace(TRACE_ENDED_EXIT, -1);
}

__attribute__((constructor)) void recorder_start() {
    ready();
}

__attribute__((destructor)) void recorder_end() {
    if (__cxa_atexit(end_at_exit, nullptr, nullptr) != 0) {
        end_trace(TRACE_ENDED_EXIT, -1);
    }
}

}  // namespace

// The heap's entry points.

TRACE_EXPORT void* malloc(size_t size) noexcept {
    if (!ready()) {
        return arena_get(size);
    }
    void* result = real.malloc(size);
    record(TRACE_MALLOC, 0, result, size, 0);
    return result;
}

TRACE_EXPORT void* calloc(size_t count, size_t size) noexcept {
    if (!ready()) {
        return arena_get(count * size);  // the arena is zero and never reused
    }
    void* result = real.calloc(count, size);
    size_t bytes = 0;
    bool overflow = __builtin_mul_overflow(count, size, &bytes);
    record(TRACE_CALLOC, overflow ? TRACE_FLAG_OVERFLOW : 0, result, overflow ? UINT64_MAX : bytes,
           0);
    return result;
}

TRACE_EXPORT void free(void* block) noexcept {
    if (in_arena(block)) {
        return;
    }
    if (!ready()) {
        return;  // only the arena hands out blocks before the entry points are known
    }
    if (enter()) {
        uint64_t order = take_order(block);
        real.free(block);
        note(TRACE_FREE, 0, order, nullptr, 0, reinterpret_cast<uintptr_t>(block));
        leave();
    } else {
        real.free(block);
    }
}

// A resize of a bootstrap block: a new block from the heap, not recorded (the dynamic
// linker's, not the program's).
void* arena_resize(void* old, size_t size) {
    void* moved = ready() ? real.malloc(size) : arena_get(size);
    if (moved != nullptr) {
        size_t keep = arena_size(old);
        memcpy(moved, old, keep < size ? keep : size);
    }
    return moved;
}

TRACE_EXPORT void* realloc(void* old, size_t size) noexcept {
    if (in_arena(old)) {
        return arena_resize(old, size);
    }
    if (!ready()) {
        return arena_get(size);
    }
    if (!enter()) {
        return real.realloc(old, size);
    }
    // The old block's number before the call (it may be freed and handed out again on another
    // thread before the call returns), the new one's after.
    uint64_t old_order = take_order(old);
    void* result = real.realloc(old, size);
    note(TRACE_REALLOC, 0, take_order(result), result, size, reinterpret_cast<uintptr_t>(old),
         old_order);
    leave();
    return result;
}

// glibc's reallocarray calls realloc through the symbol table, so it is done here as glibc
// does it, and recorded once.
TRACE_EXPORT void* reallocarray(void* old, size_t count, size_t size) noexcept {
    size_t bytes = 0;
    bool overflow = __builtin_mul_overflow(count, size, &bytes);
    if (in_arena(old)) {
        return overflow ? nullptr : arena_resize(old, bytes);
    }
    if (!ready()) {
        return overflow ? nullptr : arena_get(bytes);
    }
    bool recorded = enter();
    uint64_t old_order = recorded ? take_order(old) : 0;
    void* result = nullptr;
    if (overflow) {
        errno = ENOMEM;
    } else {
        result = real.realloc(old, bytes);
    }
    if (recorded) {
        note(TRACE_REALLOCARRAY, overflow ? TRACE_FLAG_OVERFLOW : 0, take_order(result), result,
             overflow ? UINT64_MAX : bytes, reinterpret_cast<uintptr_t>(old), old_order);
        leave();
    }
    return result;
}

TRACE_EXPORT int posix_memalign(void** into, size_t alignment, size_t size) noexcept {
    if (!ready()) {
        void* block = arena_get(size, alignment);
        if (block == nullptr) {
            return ENOMEM;
        }
        *into = block;
        return 0;
    }
    int status = real.posix_memalign(into, alignment, size);
    record(TRACE_POSIX_MEMALIGN, 0, status == 0 ? *into : nullptr, size, alignment);
    return status;
}

TRACE_EXPORT void* aligned_alloc(size_t alignment, size_t size) noexcept {
    if (!ready()) {
        return arena_get(size, alignment);
    }
    void* result = real.aligned_alloc(alignment, size);
    record(TRACE_ALIGNED_ALLOC, 0, result, size, alignment);
    return result;
}

TRACE_EXPORT void* memalign(size_t alignment, size_t size) noexcept {
    if (!ready()) {
        return arena_get(size, alignment);
    }
    void* result = real.memalign(alignment, size);
    record(TRACE_MEMALIGN, 0, result, size, alignment);
    return result;
}

TRACE_EXPORT void* valloc(size_t size) noexcept {
    if (!ready()) {
        return arena_get(size, 4096);
    }
    void* result = real.valloc(size);
    record(TRACE_VALLOC, 0, result, size, static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
    return result;
}

TRACE_EXPORT void* pvalloc(size_t size) noexcept {
    if (!ready()) {
        return arena_get(size, 4096);
    }
    void* result = real.pvalloc(size);
    record(TRACE_PVALLOC, 0, result, size, static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
    return result;
}

// The exec family: every record is written before the image goes. glibc's own execl*,
// execvp and system() call execve inside the library, past this file, so each public
// entry point is here.

TRACE_EXPORT int execve(const char* path, char* const argv[], char* const envp[]) noexcept {
    ready();
    before_exec(path);
    return exec_failed(real.execve(path, argv, envp));
}

TRACE_EXPORT int execv(const char* path, char* const argv[]) noexcept {
    ready();
    before_exec(path);
    return exec_failed(real.execv(path, argv));
}

TRACE_EXPORT int execvp(const char* file, char* const argv[]) noexcept {
    ready();
    before_exec(file);
    return exec_failed(real.execvp(file, argv));
}

TRACE_EXPORT int execvpe(const char* file, char* const argv[], char* const envp[]) noexcept {
    ready();
    before_exec(file);
    return exec_failed(real.execvpe(file, argv, envp));
}

TRACE_EXPORT int fexecve(int fd, char* const argv[], char* const envp[]) noexcept {
    ready();
    before_exec("(descriptor)");
    return exec_failed(real.fexecve(fd, argv, envp));
}

TRACE_EXPORT int execveat(int dirfd, const char* path, char* const argv[], char* const envp[],
                          int flags) noexcept {
    ready();
    before_exec(path);
    return exec_failed(real.execveat(dirfd, path, argv, envp, flags));
}

// execl, execle and execlp gather their arguments and go through the entry points above.
namespace {
constexpr int MAX_LIST_ARGUMENTS = 4096;

// Collects the variadic arguments after `first` into `argv`; false if there are too many.
bool gather(const char* first, va_list arguments, char** argv) {
    argv[0] = const_cast<char*>(first);
    int n = 1;
    while (argv[n - 1] != nullptr) {
        if (n == MAX_LIST_ARGUMENTS) {
            return false;
        }
        argv[n++] = va_arg(arguments, char*);
    }
    return true;
}
}  // namespace

extern "C" char** environ;

TRACE_EXPORT int execl(const char* path, const char* first, ...) noexcept {
    char* argv[MAX_LIST_ARGUMENTS];
    va_list arguments;
    va_start(arguments, first);
    bool ok = gather(first, arguments, argv);
    va_end(arguments);
    if (!ok) {
        errno = E2BIG;
        return -1;
    }
    return execve(path, argv, environ);
}

TRACE_EXPORT int execlp(const char* file, const char* first, ...) noexcept {
    char* argv[MAX_LIST_ARGUMENTS];
    va_list arguments;
    va_start(arguments, first);
    bool ok = gather(first, arguments, argv);
    va_end(arguments);
    if (!ok) {
        errno = E2BIG;
        return -1;
    }
    return execvp(file, argv);
}

TRACE_EXPORT int execle(const char* path, const char* first, ...) noexcept {
    char* argv[MAX_LIST_ARGUMENTS];
    va_list arguments;
    va_start(arguments, first);
    bool ok = gather(first, arguments, argv);
    char* const* envp = ok ? va_arg(arguments, char* const*) : nullptr;
    va_end(arguments);
    if (!ok) {
        errno = E2BIG;
        return -1;
    }
    return execve(path, argv, envp);
}

// daemon's parent ends by the C library's own _exit, which passes no entry point here: its
// fork's parent handler ends the trace, as _exit(0) would, once the fork has gone well (the
// handler finds errno as this call left it, 0, when the fork did not fail).
TRACE_EXPORT int daemon(int nochdir, int noclose) noexcept {
    ready();
    int before = errno;
    errno = 0;
    tls_in_daemon = 1;
    int result = real.daemon(nochdir, noclose);
    tls_in_daemon = 0;
    if (result == 0) {
        errno = before;
    }
    return result;
}

TRACE_EXPORT void _exit(int code) {
    ready();
    end_trace(TRACE_ENDED_IMMEDIATE, code);
    real.exit_now(code);
}

TRACE_EXPORT void _Exit(int code) noexcept {
    ready();
    end_trace(TRACE_ENDED_IMMEDIATE, code);
    real.exit_now_c99(code);
}
