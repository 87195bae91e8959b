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
//   - Order: one atomic sequence counter across threads, taken after the call for
//     everything that hands a block out and before the call for free, so that a block freed
//     on one thread and handed out again on another is in that order.
//   - Each thread fills a buffer of its own (64 KiB) and writes it as one block (length, checksum)
//     with one write to a file opened O_APPEND: the file is always whole blocks and at most
//     one block cut short, so a process killed at any point leaves a readable trace.
//   - A call that comes while the recorder is busy on the same thread (a signal handler that
//     allocates) is forwarded and counted as missed, never recorded over another.
//   - fork: the child starts a trace of its own and drops the parent's pending records
//     (the parent writes them). exec: every buffer is written and an EXEC block marks the
//     end of the image; the new image starts a new trace. A thread's buffer is written when
//     it ends; exit, _exit and _Exit write every buffer and the END block.
//   - The trace's descriptor is kept high and checked before each write, so a program that
//     closes or reuses descriptors never receives trace bytes: the file is opened again.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "trace/format.h"

#define TRACE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// A thread buffer is one block of 64 KiB: its header, the thread, then records of 16 to 32
// bytes (from some 2000 to 4000 of them).
constexpr uint32_t BUFFER_BYTES = 65536;
constexpr uint32_t BUFFER_RECORD_BYTES =
    BUFFER_BYTES - TRACE_BLOCK_HEADER_BYTES - TRACE_RECORDS_PREFIX_BYTES;

// A buffer's fill, records and bytes in one word, so that a thread that writes another
// thread's buffer at the end reads the two together.
constexpr uint64_t fill_of(uint32_t records, uint32_t bytes) {
    return uint64_t{records} << 32 | bytes;
}
// Where the trace's descriptor is moved, out of the way of the program's own.
constexpr int HIGH_FD = 900;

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
    void (*exit_now)(int) __attribute__((noreturn));
    void (*exit_now_c99)(int) __attribute__((noreturn));
};

RealHeap real;

enum Phase : int {
    PHASE_UNSET,       // nothing resolved yet
    PHASE_RESOLVING,   // dlsym at work: calls go to the bootstrap arena
    PHASE_RECORDING,   // every call is recorded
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

// One thread's pending records, laid out as the block they become.
enum BufferState : int { BUFFER_FREE, BUFFER_OWNED, BUFFER_WRITING, BUFFER_CLOSED };

struct ThreadBuffer {
    ThreadBuffer* next;  // every buffer ever made, for the final write
    int state;           // BufferState, atomic
    uint64_t fill;       // fill_of(records, bytes), stored after each record is whole
    uint32_t thread;     // thread index in this trace
    uint32_t tid;        // the kernel's id of the thread that owns it
    unsigned char block[BUFFER_BYTES];
};

ThreadBuffer* buffers;  // head of the list, atomic
int buffers_lock;       // taken to hand out a free buffer, and across fork

// The process's trace. Zero-initialized, with no constructor: the first heap call can come
// before this library's static initializers run, and one must not undo what it set.
struct Trace {
    bool open;  // fd is the trace's
    int fd;
    pid_t pid;
    dev_t device;
    ino_t inode;
    char path[PATH_MAX];
    uint64_t sequence;       // atomic: the next call's place
    uint32_t threads;        // atomic: thread indices handed out
    uint64_t records;        // atomic: records written
    uint64_t record_blocks;  // atomic
    uint64_t missed;         // atomic
    int write_lock;          // atomic: one writer at a time, so blocks follow whole
};

Trace trace;
char directory[PATH_MAX];
pthread_key_t thread_key;

__thread int tls_busy __attribute__((tls_model("initial-exec")));
__thread ThreadBuffer* tls_buffer __attribute__((tls_model("initial-exec")));
__thread uint32_t tls_thread_plus_one __attribute__((tls_model("initial-exec")));

void spin_lock(int* lock) {
    while (__atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE) != 0) {
        sched_yield();
    }
}

void spin_unlock(int* lock) {
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

uint64_t clock_ns(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

bool write_whole(int fd, const unsigned char* bytes, size_t length) {
    while (length > 0) {
        ssize_t wrote = write(fd, bytes, length);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        bytes += wrote;
        length -= static_cast<size_t>(wrote);
    }
    return true;
}

// The trace's descriptor, opened again if the program closed it or put another file on it.
int trace_fd() {
    struct stat now {};
    if (trace.open && fstat(trace.fd, &now) == 0 && now.st_dev == trace.device &&
        now.st_ino == trace.inode) {
        return trace.fd;
    }
    int fd = open(trace.path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        trace.open = false;
        return -1;
    }
    int high = fcntl(fd, F_DUPFD_CLOEXEC, HIGH_FD);
    if (high >= 0) {
        close(fd);
        fd = high;
    }
    trace.fd = fd;
    trace.open = true;
    return fd;
}

// Writes one block; on failure the recording stops.
bool write_block(const unsigned char* block, size_t length) {
    spin_lock(&trace.write_lock);
    int fd = trace_fd();
    bool ok = fd >= 0 && write_whole(fd, block, length);
    spin_unlock(&trace.write_lock);
    if (!ok) {
        __atomic_store_n(&phase, PHASE_FORWARDING, __ATOMIC_RELEASE);
    }
    return ok;
}

void start_trace(uint32_t origin);

// Writes a buffer's records as one block and empties it. The caller holds it (WRITING).
void write_buffer(ThreadBuffer* buffer) {
    uint64_t fill = __atomic_load_n(&buffer->fill, __ATOMIC_ACQUIRE);
    auto count = static_cast<uint32_t>(fill >> 32);
    auto bytes = static_cast<uint32_t>(fill);
    if (count == 0) {
        return;
    }
    if (static_cast<pid_t>(syscall(SYS_getpid)) != trace.pid) {
        // A child that skipped the fork handlers: these records are its parent's as much as
        // its own, so they are dropped and it starts a trace of its own.
        for (ThreadBuffer* b = buffers; b != nullptr; b = b->next) {
            b->fill = 0;
        }
        start_trace(TRACE_ORIGIN_CLONE);
        // This thread goes on with the buffer it holds, as the new trace's first thread.
        tls_thread_plus_one = __atomic_fetch_add(&trace.threads, 1, __ATOMIC_RELAXED) + 1;
        buffer->thread = tls_thread_plus_one - 1;
        buffer->tid = static_cast<uint32_t>(syscall(SYS_gettid));
        return;
    }
    unsigned char* payload = buffer->block + TRACE_BLOCK_HEADER_BYTES;
    trace_put_u32(payload, buffer->thread);
    trace_put_u32(payload + 4, buffer->tid);
    uint32_t payload_bytes = TRACE_RECORDS_PREFIX_BYTES + bytes;
    trace_encode_block_header(buffer->block, TRACE_BLOCK_RECORDS, count, payload, payload_bytes);
    if (write_block(buffer->block, TRACE_BLOCK_HEADER_BYTES + payload_bytes)) {
        __atomic_fetch_add(&trace.records, count, __ATOMIC_RELAXED);
        __atomic_fetch_add(&trace.record_blocks, 1, __ATOMIC_RELAXED);
    }
    __atomic_store_n(&buffer->fill, 0, __ATOMIC_RELEASE);
}

// Claims a buffer for writing: false if another thread holds it or it is closed.
bool claim(ThreadBuffer* buffer, int from) {
    return __atomic_compare_exchange_n(&buffer->state, &from, BUFFER_WRITING, false,
                                       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

// The calling thread's buffer: a free one, or a new mapping.
ThreadBuffer* take_buffer() {
    ThreadBuffer* buffer = nullptr;
    spin_lock(&buffers_lock);
    for (ThreadBuffer* b = __atomic_load_n(&buffers, __ATOMIC_ACQUIRE); b != nullptr; b = b->next) {
        int free_state = BUFFER_FREE;
        if (__atomic_compare_exchange_n(&b->state, &free_state, BUFFER_OWNED, false,
                                        __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            buffer = b;
            break;
        }
    }
    spin_unlock(&buffers_lock);
    if (buffer == nullptr) {
        void* mapped = mmap(nullptr, sizeof(ThreadBuffer), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            return nullptr;
        }
        buffer = static_cast<ThreadBuffer*>(mapped);
        buffer->state = BUFFER_OWNED;
        ThreadBuffer* head = __atomic_load_n(&buffers, __ATOMIC_ACQUIRE);
        do {
            buffer->next = head;
        } while (!__atomic_compare_exchange_n(&buffers, &head, buffer, true, __ATOMIC_RELEASE,
                                              __ATOMIC_ACQUIRE));
    }
    buffer->fill = 0;
    if (tls_thread_plus_one == 0) {
        tls_thread_plus_one = __atomic_fetch_add(&trace.threads, 1, __ATOMIC_RELAXED) + 1;
    }
    buffer->thread = tls_thread_plus_one - 1;
    buffer->tid = static_cast<uint32_t>(syscall(SYS_gettid));
    tls_buffer = buffer;
    pthread_setspecific(thread_key, buffer);  // so that its end writes it
    return buffer;
}

// The thread ends: its records are written and its buffer goes back for another thread.
void thread_ended(void* value) {
    auto* buffer = static_cast<ThreadBuffer*>(value);
    if (buffer == nullptr || buffer != tls_buffer) {
        return;
    }
    tls_busy = 1;
    if (claim(buffer, BUFFER_OWNED)) {
        write_buffer(buffer);
        tls_buffer = nullptr;
        __atomic_store_n(&buffer->state, BUFFER_FREE, __ATOMIC_RELEASE);
    }
    tls_busy = 0;
}

uint64_t next_sequence() {
    return __atomic_fetch_add(&trace.sequence, 1, __ATOMIC_SEQ_CST);
}

// Adds one record to the calling thread's buffer.
void note(uint8_t kind, uint8_t flags, uint64_t sequence, const void* result, uint64_t size,
          uint64_t argument) {
    ThreadBuffer* buffer = tls_buffer;
    if (buffer == nullptr) {
        buffer = take_buffer();
        if (buffer == nullptr) {
            __atomic_fetch_add(&trace.missed, 1, __ATOMIC_RELAXED);
            return;
        }
    }
    uint64_t fill = buffer->fill;
    auto count = static_cast<uint32_t>(fill >> 32);
    auto bytes = static_cast<uint32_t>(fill);
    TraceRecord record{sequence, reinterpret_cast<uintptr_t>(result), size, argument, kind, flags};
    bytes += trace_encode_record(
        buffer->block + TRACE_BLOCK_HEADER_BYTES + TRACE_RECORDS_PREFIX_BYTES + bytes, record);
    __atomic_store_n(&buffer->fill, fill_of(count + 1, bytes), __ATOMIC_RELEASE);
    if (bytes + TRACE_RECORD_BYTES > BUFFER_RECORD_BYTES) {
        if (claim(buffer, BUFFER_OWNED)) {
            write_buffer(buffer);
            __atomic_store_n(&buffer->state, BUFFER_OWNED, __ATOMIC_RELEASE);
        } else {
            // Closed by the end of the trace on another thread: nothing more is written.
            buffer->fill = fill;
        }
    }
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

void record(uint8_t kind, uint8_t flags, const void* result, uint64_t size, uint64_t argument) {
    if (enter()) {
        note(kind, flags, next_sequence(), result, size, argument);
        leave();
    }
}

// Writes every buffer; with `close_all`, no buffer is written again (the trace ends).
void write_all_buffers(bool close_all) {
    for (ThreadBuffer* b = __atomic_load_n(&buffers, __ATOMIC_ACQUIRE); b != nullptr; b = b->next) {
        for (;;) {
            int state = __atomic_load_n(&b->state, __ATOMIC_ACQUIRE);
            if (state == BUFFER_CLOSED || state == BUFFER_FREE) {
                break;
            }
            if (state == BUFFER_OWNED && claim(b, BUFFER_OWNED)) {
                write_buffer(b);
                __atomic_store_n(&b->state, close_all ? BUFFER_CLOSED : BUFFER_OWNED,
                                 __ATOMIC_RELEASE);
                break;
            }
            sched_yield();  // its thread is writing it
        }
    }
}

// Ends the trace: every buffer written, then the END block. Calls after it are forwarded.
void end_trace(uint32_t ending, int exit_code) {
    if (__atomic_load_n(&phase, __ATOMIC_ACQUIRE) != PHASE_RECORDING ||
        static_cast<pid_t>(syscall(SYS_getpid)) != trace.pid) {
        return;
    }
    tls_busy = 1;
    write_all_buffers(true);
    __atomic_store_n(&phase, PHASE_FORWARDING, __ATOMIC_RELEASE);
    unsigned char block[TRACE_BLOCK_HEADER_BYTES + TRACE_END_BYTES];
    TraceEnd end{};
    end.records = __atomic_load_n(&trace.records, __ATOMIC_ACQUIRE);
    end.record_blocks = __atomic_load_n(&trace.record_blocks, __ATOMIC_ACQUIRE);
    end.missed_calls = __atomic_load_n(&trace.missed, __ATOMIC_ACQUIRE);
    end.threads = __atomic_load_n(&trace.threads, __ATOMIC_ACQUIRE);
    end.ending = ending;
    end.exit_code = exit_code;
    trace_encode_end(block + TRACE_BLOCK_HEADER_BYTES, end);
    trace_encode_block_header(block, TRACE_BLOCK_END, 0, block + TRACE_BLOCK_HEADER_BYTES,
                              TRACE_END_BYTES);
    write_block(block, sizeof block);
    tls_busy = 0;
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
// header. On failure the process is only forwarded.
void start_trace(uint32_t origin) {
    pid_t pid = static_cast<pid_t>(syscall(SYS_getpid));
    trace.pid = pid;
    trace.sequence = 0;
    trace.threads = 0;
    trace.records = 0;
    trace.record_blocks = 0;
    trace.missed = 0;
    trace.write_lock = 0;
    tls_thread_plus_one = 0;
    if (trace.open) {
        close(trace.fd);  // the parent's, after fork, or the last one's
        trace.open = false;
    }
    size_t dir_length = strlen(directory);
    int fd = -1;
    for (uint32_t n = 0; fd < 0 && n < 10000; ++n) {
        if (dir_length + 64 > sizeof trace.path) {
            break;
        }
        memcpy(trace.path, directory, dir_length);
        size_t at = dir_length;
        trace.path[at++] = '/';
        at = put_decimal(trace.path, at, static_cast<uint64_t>(pid));
        trace.path[at++] = '-';
        at = put_decimal(trace.path, at, n);
        memcpy(trace.path + at, ".raw", 5);
        fd = open(trace.path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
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
    int high = fcntl(fd, F_DUPFD_CLOEXEC, HIGH_FD);
    if (high >= 0) {
        close(fd);
        fd = high;
    }
    trace.fd = fd;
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
    trace_encode_header(header, h);
    trace_finish_header(header, h.header_bytes);
    __atomic_store_n(&phase, PHASE_RECORDING, __ATOMIC_RELEASE);
    if (!write_block(header, h.header_bytes)) {
        __atomic_store_n(&phase, PHASE_FORWARDING, __ATOMIC_RELEASE);
    }
}

void before_fork() {
    spin_lock(&buffers_lock);
    spin_lock(&trace.write_lock);
}

void after_fork_parent() {
    spin_unlock(&trace.write_lock);
    spin_unlock(&buffers_lock);
}

// The child: every buffer holds the parent's records, which the parent writes; the child's
// own calls go to a trace of its own.
void after_fork_child() {
    spin_unlock(&trace.write_lock);
    spin_unlock(&buffers_lock);
    if (__atomic_load_n(&phase, __ATOMIC_ACQUIRE) != PHASE_RECORDING) {
        return;
    }
    for (ThreadBuffer* b = buffers; b != nullptr; b = b->next) {
        b->fill = 0;
        b->state = BUFFER_FREE;
    }
    tls_buffer = nullptr;
    start_trace(TRACE_ORIGIN_FORK);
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
    start_trace(TRACE_ORIGIN_EXEC);
    return true;
}

// Before an exec: every record written and the EXEC block, naming what is run next.
void before_exec(const char* path) {
    if (__atomic_load_n(&phase, __ATOMIC_ACQUIRE) != PHASE_RECORDING ||
        static_cast<pid_t>(syscall(SYS_getpid)) != trace.pid) {
        return;  // not recording, or a vfork child on its parent's memory
    }
    int was_busy = tls_busy;
    tls_busy = 1;
    write_all_buffers(false);
    unsigned char block[TRACE_BLOCK_HEADER_BYTES + TRACE_MAX_PATH_BYTES];
    size_t length = path == nullptr ? 0 : strnlen(path, TRACE_MAX_PATH_BYTES);
    memcpy(block + TRACE_BLOCK_HEADER_BYTES, path, length);
    trace_encode_block_header(
        block, TRACE_BLOCK_EXEC,
        static_cast<uint32_t>(__atomic_load_n(&trace.records, __ATOMIC_ACQUIRE)),
        block + TRACE_BLOCK_HEADER_BYTES, static_cast<uint32_t>(length));
    write_block(block, TRACE_BLOCK_HEADER_BYTES + length);
    tls_busy = was_busy;
}

__attribute__((constructor)) void recorder_start() {
    ready();
}

__attribute__((destructor)) void recorder_end() {
    end_trace(TRACE_ENDED_EXIT, -1);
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
        uint64_t sequence = next_sequence();
        real.free(block);
        note(TRACE_FREE, 0, sequence, nullptr, 0, reinterpret_cast<uintptr_t>(block));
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
    if (old != nullptr && size == 0 && enter()) {
        // Frees the block (glibc returns null): ordered as a free.
        uint64_t sequence = next_sequence();
        void* result = real.realloc(old, size);
        note(TRACE_REALLOC, 0, sequence, result, 0, reinterpret_cast<uintptr_t>(old));
        leave();
        return result;
    }
    void* result = real.realloc(old, size);
    record(TRACE_REALLOC, 0, result, size, reinterpret_cast<uintptr_t>(old));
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
    void* result = nullptr;
    if (overflow) {
        errno = ENOMEM;
    } else if (old != nullptr && bytes == 0 && enter()) {
        uint64_t sequence = next_sequence();
        result = real.realloc(old, 0);
        note(TRACE_REALLOCARRAY, 0, sequence, result, 0, reinterpret_cast<uintptr_t>(old));
        leave();
        return result;
    } else {
        result = real.realloc(old, bytes);
    }
    record(TRACE_REALLOCARRAY, overflow ? TRACE_FLAG_OVERFLOW : 0, result,
           overflow ? UINT64_MAX : bytes, reinterpret_cast<uintptr_t>(old));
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
    return real.execve(path, argv, envp);
}

TRACE_EXPORT int execv(const char* path, char* const argv[]) noexcept {
    ready();
    before_exec(path);
    return real.execv(path, argv);
}

TRACE_EXPORT int execvp(const char* file, char* const argv[]) noexcept {
    ready();
    before_exec(file);
    return real.execvp(file, argv);
}

TRACE_EXPORT int execvpe(const char* file, char* const argv[], char* const envp[]) noexcept {
    ready();
    before_exec(file);
    return real.execvpe(file, argv, envp);
}

TRACE_EXPORT int fexecve(int fd, char* const argv[], char* const envp[]) noexcept {
    ready();
    before_exec("(descriptor)");
    return real.fexecve(fd, argv, envp);
}

TRACE_EXPORT int execveat(int dirfd, const char* path, char* const argv[], char* const envp[],
                          int flags) noexcept {
    ready();
    before_exec(path);
    return real.execveat(dirfd, path, argv, envp, flags);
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
