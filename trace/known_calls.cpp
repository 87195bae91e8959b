// A program of known heap calls (trace/known_calls.h), for the recorder's tests:
//   known_calls            the calls on the main thread, then on a second thread, then a
//                          child by fork (one malloc and its free) and exec of this program;
//                          prints each call's result
//   known_calls child      the child: one malloc and its free, then _exit(CHILD_EXIT_CODE)
//   known_calls spin N F   N calls of malloc(i) with i = 1..N, then its pid written to the
//                          file F, and a wait to be killed
//   known_calls exit N     exits with status N after one malloc
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "trace/known_calls.h"

namespace {

template <size_t N>
void run(const KnownCall (&calls)[N], void* (&results)[N]) {
    for (size_t i = 0; i < N; ++i) {
        const KnownCall& c = calls[i];
        void* old = c.old == NULL_OLD ? nullptr : results[c.old];
        void* r = nullptr;
        switch (c.kind) {
            case TRACE_MALLOC:
                r = malloc(c.size);
                break;
            case TRACE_CALLOC:
                r = calloc(c.count, c.size);
                break;
            case TRACE_REALLOC:
                r = realloc(old, c.size);
                break;
            case TRACE_REALLOCARRAY:
                r = reallocarray(old, c.count, c.size);
                break;
            case TRACE_FREE:
                free(old);
                break;
            case TRACE_POSIX_MEMALIGN:
                if (posix_memalign(&r, c.alignment, c.size) != 0) {
                    r = nullptr;
                }
                break;
            case TRACE_ALIGNED_ALLOC:
                r = aligned_alloc(c.alignment, c.size);
                break;
            case TRACE_MEMALIGN:
                r = memalign(c.alignment, c.size);
                break;
            case TRACE_VALLOC:
                r = valloc(c.size);
                break;
            case TRACE_PVALLOC:
                r = pvalloc(c.size);
                break;
            default:
                break;
        }
        results[i] = r;
    }
}

void marker(uint64_t size) {
    void* p = malloc(size);
    free(p);
}

void* thread_results[sizeof THREAD_CALLS / sizeof THREAD_CALLS[0]];

void* second_thread(void*) {
    marker(THREAD_BEGIN);
    run(THREAD_CALLS, thread_results);
    marker(THREAD_END);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "child") == 0) {
        free(malloc(CHILD_SIZE));
        _exit(CHILD_EXIT_CODE);
    }
    if (argc == 4 && strcmp(argv[1], "spin") == 0) {
        long n = atol(argv[2]);
        for (long i = 1; i <= n; ++i) {
            void* p = malloc(static_cast<size_t>(i));
            if (p == nullptr) {
                return 1;
            }
            static_cast<char*>(p)[0] = 1;
        }
        FILE* ready = fopen(argv[3], "w");
        if (ready == nullptr || fprintf(ready, "%d\n", static_cast<int>(getpid())) < 0 ||
            fclose(ready) != 0) {
            return 1;
        }
        for (;;) {
            pause();
        }
    }
    if (argc == 3 && strcmp(argv[1], "exit") == 0) {
        free(malloc(10));
        return atoi(argv[2]);
    }
    void* main_results[sizeof MAIN_CALLS / sizeof MAIN_CALLS[0]];
    marker(MAIN_BEGIN);
    run(MAIN_CALLS, main_results);
    marker(MAIN_END);

    pthread_t thread;
    if (pthread_create(&thread, nullptr, second_thread, nullptr) != 0 ||
        pthread_join(thread, nullptr) != 0) {
        return 1;
    }

    pid_t child = fork();
    if (child == 0) {
        free(malloc(FORK_CHILD_SIZE));
        execl(argv[0], argv[0], "child", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != CHILD_EXIT_CODE) {
        return 1;
    }
    for (void* r : main_results) {
        printf("main %p\n", r);
    }
    for (void* r : thread_results) {
        printf("thread %p\n", r);
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
