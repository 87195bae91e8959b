/*
 * Looks heaps up by name in the fixed CONTENDERS table and decides which of them can run here by
 * testing for their library files. installed_contenders filters a chosen list through
 * contender_installed, which rests on library_path. The pointers handed out by find_contender
 * refer to entries of that static table, so they are never freed and stay valid throughout the
 * run.
 */
#include "compare/contenders.h"

#include <unistd.h>

const char* kind_name(ContenderKind kind) {
    switch (kind) {
        case ContenderKind::POOL:
            return "pool";
        case ContenderKind::MEMORY:
            return "memory";
        case ContenderKind::C_LIBRARY:
            return "C library";
        case ContenderKind::FLOOR:
            return "floor";
    }
    return "unknown";
}

const Contender* find_contender(std::string_view name) {
    for (const Contender& c : CONTENDERS) {
        if (name == c.name) {
            return &c;
        }
    }
    return nullptr;
}

std::optional<std::string> library_path(const Contender& c) {
    if (c.library == nullptr) {
        return std::nullopt;
    }
#if defined(__x86_64__)
    const char* multiarch = "/usr/lib/x86_64-linux-gnu/";
#elif defined(__aarch64__)
    const char* multiarch = "/usr/lib/aarch64-linux-gnu/";
#else
    const char* multiarch = "/usr/lib64/";
#endif
    // The directory of this architecture comes first, so a copy there wins over one in /usr/lib/.
    // The test is for a readable file, not for one that loads.
    for (std::string dir : {multiarch, "/usr/lib/"}) {
        std::string path = dir + c.library;
        if (access(path.c_str(), R_OK) == 0) {
            return path;
        }
    }
    return std::nullopt;
}

bool contender_installed(const Contender& c) {
    // The null test is needed because library_path also returns nothing for a contender that needs
    // no library.
    return c.library == nullptr || library_path(c).has_value();
}

std::vector<const Contender*> installed_contenders(const std::vector<const Contender*>& contenders,
                                                   std::vector<std::string>& notes) {
    std::vector<const Contender*> installed;
    for (const Contender* c : contenders) {
        if (contender_installed(*c)) {
            installed.push_back(c);
        } else {
            notes.push_back(std::string(c->name) + ": not installed (Debian package " + c->package +
                            ")");
        }
    }
    return installed;
}
