// A program that is hard on a heap recorder, each thing it does legal (trace/hard_program.h):
//   hard_program exit N               exits with status N after a malloc and its free
//   hard_program exec-while-threads   eight threads allocate without pause while the main
//                                     thread execs "hard_program exit 0"
//   hard_program handler ACTION       a timer's signal handler acts when it interrupts the
//                                     recording library as it writes a block (or, failing
//                                     that, in its code the 300th time), while the main thread
//                                     allocates: ACTION is
//                                     _exit (SIGALRM, _exit(HANDLER_EXIT_CODE)), exit (SIGINT,
//                                     exit(HANDLER_EXIT_STATUS)), or allocate (SIGALRM, a
//                                     malloc of HANDLER_SIZE and its free, 100 times, then the
//                                     count printed and status 0)
//   hard_program file-size N          limits its files to HARD_FILE_SIZE_LIMIT bytes, then N
//                                     mallocs and frees
//   hard_program threads N            N threads one after another, each a marker; prints its
//                                     resident memory before and after, in KiB
//   hard_program vfork N              N children by vfork, each VFORK_CHILD_CALLS mallocs of
//                                     VFORK_CHILD_SIZE, then exec "hard_program exit 0"
//   hard_program descriptors N        closes its descriptors past 2, opens /dev/null until no
//                                     descriptor is left, then N mallocs and frees
//   hard_program daemon N FILE        N mallocs and frees, daemon(1, 1), N more in the child,
//                                     which writes its pid to FILE
//   hard_program at-exit              nothing but a marker: the library linked in allocates
//                                     when it is loaded and frees when it is unloaded
//   hard_program errno                what errno holds after the heap calls that set it and
//                                     after those that must not, one line each
//   hard_program reuse-descriptors N  puts a file of its own on every descriptor from 3 to
//                                     1023, N mallocs and frees, then prints that file's size
//   hard_program failed-exec          an exec that fails, then a marker
//   hard_program setuid N             (as root) setuid(65534), then a child by fork that makes
//                                     N mallocs and frees
//   hard_program sleep-child S        a child that sleeps S seconds left behind, then exit 0
// Each prints nothing else but what is said and ends with 0 unless said otherwise; a step
// that fails ends it with 1.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

#include "trace/hard_program.h"

extern "C" int hard_program_at_exit_holds();  // hard_program_at_exit.cpp

namespace {

const char* self;  // argv[0]

[[noreturn]] void fail(const char* what) {
    perror(what);
    _exit(1);
}

void marker() {
    free(malloc(HARD_MARK));
}

void calls(long n) {
    for (long i = 0; i < n; ++i) {
        void* p = malloc(static_cast<size_t>(16 + i % 64));
        if (p == nullptr) {
            fail("malloc");
        }
        static_cast<char*>(p)[0] = 1;
        free(p);
    }
}

// The code the recorder runs in: its library's text, and what it calls to write a block (the
// C library's write functions, zlib's checksum), where it holds what it writes.
struct Range {
    uintptr_t start, end;
    bool writes;  // one of the functions that write a block
};
Range ranges[16];
int range_count;

int find_recorder(dl_phdr_info* info, size_t, void*) {
    if (strstr(info->dlpi_name, "libzalo_trace_record") == nullptr) {
        return 0;
    }
    for (int i = 0; i < info->dlpi_phnum && range_count < 14; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0) {
            uintptr_t start = info->dlpi_addr + segment.p_vaddr;
            ranges[range_count++] = {start, start + segment.p_memsz, false};
        }
    }
    return 1;
}

void add_function(const char* name) {
    void* at = dlsym(RTLD_DEFAULT, name);
    Dl_info info{};
    void* entry = nullptr;
    if (at != nullptr && dladdr1(at, &info, &entry, RTLD_DL_SYMENT) && entry != nullptr &&
        range_count < 16) {
        auto start = reinterpret_cast<uintptr_t>(at);
        ranges[range_count++] = {start, start + static_cast<const ElfW(Sym)*>(entry)->st_size,
                                 true};
    }
}

volatile sig_atomic_t in_code;  // landings in the recorder's own code so far

// Whether the signal landed while the recorder writes a block, or, after a few hundred
// landings in its code (a recorder that never lets a handler run while it writes), there.
bool in_recorder(void* context) {
    auto pc = static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
    for (int i = 0; i < range_count; ++i) {
        if (pc >= ranges[i].start && pc < ranges[i].end) {
            if (ranges[i].writes) {
                return true;
            }
            in_code = in_code + 1;
            return in_code >= 300;
        }
    }
    return false;
}

volatile sig_atomic_t landed;  // times the allocating handler acted

void exit_now(int, siginfo_t*, void* context) {
    if (in_recorder(context)) {
        _exit(HANDLER_EXIT_CODE);
    }
}

void exit_normally(int, siginfo_t*, void* context) {
    if (in_recorder(context)) {
        exit(HANDLER_EXIT_STATUS);
    }
}

void allocate(int, siginfo_t*, void* context) {
    in_code = 300;  // every landing in the recorder counts
    if (landed < 100 && in_recorder(context)) {
        free(malloc(HANDLER_SIZE));
        landed = landed + 1;
    }
}

int handler(const char* action) {
    dl_iterate_phdr(find_recorder, nullptr);
    bool recorded = range_count > 0;
    add_function("write");
    add_function("writev");
    add_function("crc32");
    add_function("crc32_z");
    int signal = strcmp(action, "exit") == 0 ? SIGINT : SIGALRM;
    struct sigaction on {};
    on.sa_sigaction = strcmp(action, "_exit") == 0  ? exit_now
                      : strcmp(action, "exit") == 0 ? exit_normally
                                                    : allocate;
    on.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&on.sa_mask);
    if (sigaction(signal, &on, nullptr) != 0) {
        fail("sigaction");
    }
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = signal;
    timer_t timer;
    itimerspec every{{0, 20000}, {0, 20000}};  // 20 us
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0 ||
        timer_settime(timer, 0, &every, nullptr) != 0) {
        fail("timer");
    }
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    void* held[64] = {};
    for (long i = 0;; ++i) {
        free(held[i & 63]);
        held[i & 63] = malloc(static_cast<size_t>(16 + i % 1000));
        if (!recorded && i == 100000) {
            break;  // alone, the handler never acts: nothing interrupts the recorder
        }
        if (landed >= 100) {
            break;
        }
        if ((i & 0xFFFF) == 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - start.tv_sec > 60) {
                return NEVER_LANDED;
            }
        }
    }
    itimerspec off{};
    timer_settime(timer, 0, &off, nullptr);
    printf("landed %d\n", static_cast<int>(landed));
    return 0;
}

std::atomic<bool> stop_threads;

void* allocate_without_pause(void*) {
    for (long i = 0; !stop_threads; ++i) {
        free(malloc(static_cast<size_t>(16 + i % 500)));
    }
    return nullptr;
}

int exec_while_threads() {
    pthread_t threads[8];
    for (pthread_t& t : threads) {
        if (pthread_create(&t, nullptr, allocate_without_pause, nullptr) != 0) {
            fail("pthread_create");
        }
    }
    calls(20000);
    execl(self, self, "exit", "0", static_cast<char*>(nullptr));
    fail("execl");
}

int file_size(long n) {
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = HARD_FILE_SIZE_LIMIT;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        fail("setrlimit");
    }
    calls(n);
    return 0;
}

long resident_kib() {
    FILE* status = fopen("/proc/self/status", "re");
    char line[256];
    long kib = -1;
    while (status != nullptr && fgets(line, sizeof line, status) != nullptr) {
        sscanf(line, "VmRSS: %ld kB", &kib);
    }
    if (status != nullptr) {
        fclose(status);
    }
    return kib;
}

void* mark(void*) {
    marker();
    return nullptr;
}

int threads(long n) {
    // The first threads make the C library's caches (stacks, arenas) as they will stay.
    for (int i = 0; i < 20; ++i) {
        pthread_t t;
        if (pthread_create(&t, nullptr, mark, nullptr) != 0 || pthread_join(t, nullptr) != 0) {
            fail("thread");
        }
    }
    long before = resident_kib();
    for (long i = 0; i < n; ++i) {
        pthread_t t;
        if (pthread_create(&t, nullptr, mark, nullptr) != 0 || pthread_join(t, nullptr) != 0) {
            fail("thread");
        }
    }
    printf("resident %ld %ld\n", before, resident_kib());
    return 0;
}

// One child by vfork, which allocates and execs; false if it did not end well. On its own,
// so that no variable of a caller lives across the vfork.
__attribute__((noinline)) bool vfork_child() {
    pid_t child = vfork();
    if (child == 0) {
        for (int k = 0; k < VFORK_CHILD_CALLS; ++k) {
            if (malloc(VFORK_CHILD_SIZE) == nullptr) {
                _exit(1);
            }
        }
        execl(self, self, "exit", "0", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

int vfork_children(long n) {
    for (long i = 0; i < n; ++i) {
        if (!vfork_child()) {
            fail("vfork child");
        }
    }
    marker();
    return 0;
}

int descriptors(long n) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    for (rlim_t fd = 3; fd < limit.rlim_cur; ++fd) {
        close(static_cast<int>(fd));
    }
    long opened = 0;
    while (open("/dev/null", O_RDONLY) >= 0) {
        ++opened;
    }
    if (errno != EMFILE) {
        fail("open");
    }
    calls(n);
    marker();
    return 0;
}

int daemon_child(long n, const char* pid_file) {
    calls(n);
    if (daemon(1, 1) != 0) {
        fail("daemon");
    }
    calls(n);
    marker();
    FILE* out = fopen(pid_file, "we");
    if (out == nullptr || fprintf(out, "%d\n", static_cast<int>(getpid())) < 0 ||
        fclose(out) != 0) {
        fail("pid file");
    }
    return 0;
}

// Sizes the compiler cannot see, so that it lets the refused calls be made.
volatile size_t huge = SIZE_MAX / 2;
volatile size_t three = 3;

int errno_after() {
    struct {
        const char* name;
        int expected;
        int (*run)();
    } const cases[] = {
        {"reallocarray overflow", ENOMEM,
         [] {
             errno = 0;
             return reallocarray(nullptr, huge, three) == nullptr ? errno : -1;
         }},
        {"malloc refused", ENOMEM,
         [] {
             errno = 0;
             return malloc(huge) == nullptr ? errno : -1;
         }},
        {"posix_memalign refused, errno kept", 1234,
         [] {
             void* p = &errno;
             errno = 1234;
             int status = posix_memalign(&p, three, 10);
             return status == EINVAL && p == &errno ? errno : -1;
         }},
        {"free keeps errno", 4321,
         [] {
             void* p = malloc(10);
             errno = 4321;
             free(p);
             return errno;
         }},
        {"malloc that succeeds keeps errno", 2345,
         [] {
             errno = 2345;
             free(malloc(100));
             return errno;
         }},
    };
    for (const auto& c : cases) {
        int got = c.run();
        printf("%s: %d (%d)\n", c.name, got, c.expected);
    }
    return 0;
}

int reuse_descriptors(long n, const char* file) {
    int own = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (own < 0 || write(own, "mine\n", 5) != 5) {
        fail("own file");
    }
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != own && dup2(own, fd) < 0 && errno != EBADF) {
            fail("dup2");
        }
    }
    calls(n);
    marker();
    struct stat mine {};
    fstat(own, &mine);
    printf("size %ld\n", static_cast<long>(mine.st_size));
    return 0;
}

int failed_exec() {
    execl("/nonexistent/zalo-no-such-program", "x", static_cast<char*>(nullptr));
    marker();
    return 0;
}

int setuid_child(long n) {
    if (setuid(65534) != 0) {
        fail("setuid");
    }
    pid_t child = fork();
    if (child == 0) {
        calls(n);
        marker();
        exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        fail("child");
    }
    return 0;
}

int sleep_child(long seconds) {
    if (fork() == 0) {
        sleep(static_cast<unsigned>(seconds));
        _exit(0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    self = argv[0];
    const char* mode = argc > 1 ? argv[1] : "";
    long n = argc > 2 ? atol(argv[2]) : 0;
    if (strcmp(mode, "exit") == 0) {
        marker();
        return static_cast<int>(n);
    }
    if (strcmp(mode, "exec-while-threads") == 0) {
        return exec_while_threads();
    }
    if (strcmp(mode, "handler") == 0 && argc == 3) {
        return handler(argv[2]);
    }
    if (strcmp(mode, "file-size") == 0) {
        return file_size(n);
    }
    if (strcmp(mode, "threads") == 0) {
        return threads(n);
    }
    if (strcmp(mode, "vfork") == 0) {
        return vfork_children(n);
    }
    if (strcmp(mode, "descriptors") == 0) {
        return descriptors(n);
    }
    if (strcmp(mode, "daemon") == 0 && argc == 4) {
        return daemon_child(n, argv[3]);
    }
    if (strcmp(mode, "at-exit") == 0) {
        marker();
        return hard_program_at_exit_holds() ? 0 : 1;
    }
    if (strcmp(mode, "errno") == 0) {
        return errno_after();
    }
    if (strcmp(mode, "reuse-descriptors") == 0 && argc == 4) {
        return reuse_descriptors(n, argv[3]);
    }
    if (strcmp(mode, "failed-exec") == 0) {
        return failed_exec();
    }
    if (strcmp(mode, "setuid") == 0) {
        return setuid_child(n);
    }
    if (strcmp(mode, "sleep-child") == 0) {
        return sleep_child(n);
    }
    fprintf(stderr, "hard_program: unknown mode %s\n", mode);
    return 2;
}
