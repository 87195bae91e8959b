// Test support: an audit library for the dynamic loader (LD_AUDIT) that writes bytes which are
// not UTF-8 to standard output as it is loaded, before the program's main, as a careless
// preloaded or audit library may. Each process it is loaded into starts its output with them.
#include <unistd.h>

extern "C" unsigned int la_version(unsigned int version) {
    // A string cut by a byte that is no UTF-8, so that a JSON parser's message quotes it.
    static const char NOISE[] = "\"noisy \xff\xfe audit\n";
    ssize_t wrote = write(1, NOISE, sizeof NOISE - 1);
    (void)wrote;
    return version;
}
