// The one rule of what an output may not be: a file that its run needs. Those are this
// program's own file, the files the run reads, and the files behind the program's standard
// streams; an output that is one of them would replace or mix into what the run reads or
// shows. A file is told by its identity (device and inode, symbolic links followed), never by
// its name, so that another name for it, a hard link or a symbolic link to it is found too.
//
// What each program makes of an output that is a link, a device or a pipe is its own, since it
// follows from how it writes: zalo_compare follows a link and replaces the file it names (the
// link kept), and writes a device or a pipe in place; zalo_trace record replaces its output by
// a rename, which would turn a link into a file, so it refuses links, devices and pipes before
// this rule is asked. Each program words its refusal; the list it checks, in order, is
//   this program's own file (sys_program_file), the run's inputs, the standard streams.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

// A file by its identity.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path`, links followed, or of the file open on `fd`; nothing
// when there is none (no file there, a closed descriptor).
inline std::optional<FileIdentity> sys_file_identity(const std::string& path) {
    struct stat status {};
    if (path.empty() || stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return FileIdentity{status.st_dev, status.st_ino};
}
inline std::optional<FileIdentity> sys_file_identity(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return std::nullopt;
    }
    return FileIdentity{status.st_dev, status.st_ino};
}

// A file the run needs: found by its path, or by a descriptor when the path is empty, with the
// words a refusal gives it ("the trace to replay").
struct NeededFile {
    std::string path;
    int fd = -1;
    std::string words;
};

// This program's own file, by the path that names it whatever it was started as.
inline NeededFile sys_program_file(std::string words) {
    return {"/proc/self/exe", -1, std::move(words)};
}

// The first of `needed` that is the file `output`, or null when none is. A needed file that
// cannot be found is none.
inline const NeededFile* sys_needed_file_at(const FileIdentity& output,
                                            const std::vector<NeededFile>& needed) {
    for (const NeededFile& n : needed) {
        std::optional<FileIdentity> found =
            n.path.empty() ? sys_file_identity(n.fd) : sys_file_identity(n.path);
        if (found && *found == output) {
            return &n;
        }
    }
    return nullptr;
}
