// Misuses a pool payload in one way, named by its argument, for the misuse test to run
// under AddressSanitizer or memcheck. "clean" uses payloads only as allowed.
#include <cstdio>
#include <cstring>

#include "alloc/pool.h"

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "clean";
    char* p = static_cast<char*>(pool_alloc(100));  // total 116 in a 128-byte block
    std::memset(p, 1, 100);
    volatile char* v = p;
    int seen = 0;
    if (std::strcmp(mode, "clean") == 0) {
        p = static_cast<char*>(pool_realloc(p, 112));  // growth in place
        std::memset(p, 2, 112);
        p = static_cast<char*>(pool_realloc(p, 5000));  // a move
        for (int i = 0; i < 112; ++i) {
            seen += p[i];
        }
        std::memset(p, 3, 5000);
        pool_realloc(p, 0);  // keeps the block; from here on no byte of it may be touched
        pool_free(p);
        pool_free(p);  // a second release is allowed and changes nothing
        return seen == 2 * 112 ? 0 : 1;
    }
    if (std::strcmp(mode, "read-after-release") == 0) {
        pool_free(p);
        seen = v[0];
    } else if (std::strcmp(mode, "write-past-request") == 0) {
        v[100] = 1;
    } else if (std::strcmp(mode, "read-unrequested-capacity") == 0) {
        seen = v[111];
    } else if (std::strcmp(mode, "read-after-move") == 0) {
        pool_realloc(p, 5000);
        seen = v[10];
    } else if (std::strcmp(mode, "write-past-shrink") == 0) {
        pool_realloc(p, 40);
        v[40] = 1;
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode);
        return 2;
    }
    std::printf("misuse went unnoticed (%d)\n", seen);
    return 0;
}
