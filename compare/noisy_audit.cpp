// Test support: an audit library for the dynamic loader (LD_AUDIT) that writes bytes which are
// not UTF-8 to standard output as it is loaded, before the program's main, as a careless
// preloaded or audit library may. Each process it is loaded into starts its output with them.
#include <unistd.h>

#include <cstdlib>

// With NOISY_AUDIT_BYTES=N it also writes N bytes to standard error, as a chatty library may.
static void write_chatter() {
    const char* wanted = std::getenv("NOISY_AUDIT_BYTES");
    long long left = wanted != nullptr ? std::atoll(wanted) : 0;
    static char chunk[65536];
    for (char& c : chunk) {
        c = 'z';
    }
    while (left > 0) {
        ssize_t wrote = write(2, chunk, left < 65536 ? static_cast<size_t>(left) : sizeof chunk);
        if (wrote <= 0) {
            return;
        }
        left -= wrote;
    }
}

extern "C" unsigned int la_version(unsigned int version) {
    write_chatter();
    // A string cut by a byte that is no UTF-8, so that a JSON parser's message quotes it.
    static const char NOISE[] = "\"noisy \xff\xfe audit\n";
    ssize_t wrote = write(1, NOISE, sizeof NOISE - 1);
    (void)wrote;
    return version;
}
