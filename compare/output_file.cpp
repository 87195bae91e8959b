/*
 * Prepares an output in open() and commits it in write(), so an unwritable path is reported before
 * there are contents to store. For a regular or missing target, open() creates a temporary file in
 * the target's directory, and write() fills it, then renames it over the target. An empty beside_
 * marks the other mode, where fd_ is the device or pipe itself. Each OutputFile takes one open()
 * and then at most one write(), which closes the descriptor whether or not it succeeds.
 */
#include "compare/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "process/process.h"

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t wrote = ::write(fd, data.data(), data.size());
        if (wrote < 0) {
            if (errno == EINTR && process_interruption() == 0) {
                continue;  // a signal that does not end the program
            }
            return false;
        }
        // A write may take only part of the data: if 4 of 10 bytes went out, the next round starts
        // at byte 5.
        data.remove_prefix(static_cast<size_t>(wrote));
    }
    return true;
}

namespace {

std::string reason(const std::string& what, int error_number) {
    return what + ": " + std::strerror(error_number);
}

// The path with every link and "." or ".." resolved, or empty with errno set.
std::string resolved(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

mode_t new_file_mode() {
    // The umask can only be read by setting it, so it is zero for a moment for the whole process.
    // With a mask of 022 the result is 0644.
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

// Cleans up when write() was never reached; write() itself resets both members, so nothing is
// closed or unlinked twice.
OutputFile::~OutputFile() {
    if (fd_ >= 0) {
        close(fd_);
    }
    if (!beside_.empty()) {
        unlink(beside_.c_str());
    }
}

bool OutputFile::open(const std::string& path, std::string& error) {
    path_ = path;
    if (path.empty()) {
        error = "an output path is empty";
        return false;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            error = reason("cannot write " + path, EISDIR);
            return false;
        }
        // Identity is recorded before the type is checked, so same_file() also works for devices
        // and pipes.
        exists_ = true;
        device_ = st.st_dev;
        inode_ = st.st_ino;
        if (!S_ISREG(st.st_mode)) {
            // A device or a pipe: written in place. A pipe without a reader waits for one here.
            fd_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd_ < 0) {
                error = reason("cannot write " + path, errno);
                return false;
            }
            return true;
        }
        mode_ = st.st_mode & 07777;
        target_ = resolved(path);
        if (target_.empty()) {
            error = reason("cannot resolve " + path, errno);
            return false;
        }
        // Replacing the file must be allowed as writing it would be, and the rename must
        // be allowed too: in a sticky directory only the owners of the file or the
        // directory may replace it.
        struct stat directory {};
        std::string parent = std::filesystem::path(target_).parent_path().string();
        if (access(target_.c_str(), W_OK) != 0) {
            error = reason("cannot write " + path, errno);
            return false;
        }
        if (stat(parent.c_str(), &directory) == 0 && (directory.st_mode & S_ISVTX) != 0 &&
            geteuid() != 0 && st.st_uid != geteuid() && directory.st_uid != geteuid()) {
            error = reason("cannot replace " + path, EPERM);
            return false;
        }
    } else if (errno == ENOENT) {
        // stat() follows links and lstat() does not, so a name only lstat() finds is a dangling
        // link.
        struct stat link {};
        if (lstat(path.c_str(), &link) == 0) {
            error = "cannot write " + path + ": it is a link to a file that does not exist";
            return false;
        }
        std::filesystem::path named(path);
        // A path such as "out/" ends in a slash and names no file.
        if (!named.has_filename()) {
            error = reason("cannot write " + path, EISDIR);
            return false;
        }
        std::string directory = resolved(named.has_parent_path() ? named.parent_path() : ".");
        if (directory.empty()) {
            error = reason("cannot write " + path, errno);
            return false;
        }
        target_ = (std::filesystem::path(directory) / named.filename()).string();
        mode_ = new_file_mode();
    } else {
        error = reason("cannot write " + path, errno);
        return false;
    }
    std::string beside =
        (std::filesystem::path(target_).parent_path() / ".zalo-compare-XXXXXX").string();
    fd_ = mkostemp(beside.data(), O_CLOEXEC);
    if (fd_ < 0) {
        error = reason("cannot create a file beside " + path, errno);
        return false;
    }
    // Set only once mkostemp has filled in the X's, so cleanup never unlinks a name that was not
    // created.
    beside_ = beside;
    return true;
}

bool OutputFile::same_file(const OutputFile& other) const {
    if (exists_ != other.exists_) {
        return false;
    }
    // Device and inode also match two hard links to one file; missing files have neither, so their
    // resolved paths are compared.
    return exists_ ? device_ == other.device_ && inode_ == other.inode_ : target_ == other.target_;
}

bool OutputFile::same_file_as(int fd) const {
    struct stat st {};
    return exists_ && fstat(fd, &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

bool OutputFile::write(std::string_view contents, std::string& error) {
    if (fd_ < 0) {
        error = "cannot write " + path_ + ": it was not opened";
        return false;
    }
    bool written = write_all(fd_, contents);
    if (written && !beside_.empty()) {
        // The data must reach the disk before the rename exposes it. mkostemp creates the file as
        // 0600, hence the fchmod.
        written = fsync(fd_) == 0 && fchmod(fd_, mode_) == 0;
    }
    int saved = errno;
    // A close error counts only if nothing failed earlier, so the first cause is the one reported.
    if (close(fd_) != 0 && written) {
        written = false;
        saved = errno;
    }
    fd_ = -1;
    if (written && !beside_.empty()) {
        written = rename(beside_.c_str(), target_.c_str()) == 0;
        saved = errno;
    }
    if (!beside_.empty()) {
        if (!written) {
            unlink(beside_.c_str());
        }
        beside_.clear();
    }
    if (!written) {
        error = reason("cannot write " + path_, saved);
    }
    return written;
}
