#include "compare/report/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "process/process.h"
#include "sys/signals.h"
#include "sys/write_all.h"

bool write_all(int fd, std::string_view data) {
    return sys_write_all(fd, data.data(), data.size(), [] { return process_interruption() == 0; });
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
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// The named file being written beside a target, for a signal handler to remove: one at a time,
// since the outputs are written one after the other.
char leftover[PATH_MAX];
volatile sig_atomic_t leftover_named = 0;

// Holds back every signal that can be caught while a file beside a target is named or
// forgotten, so that a handler never sees a name half made.
class SignalsHeld {
  public:
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &saved_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

  private:
    sigset_t saved_;
};

void remember_leftover(const std::string& path) {
    if (path.size() < sizeof leftover) {
        std::memcpy(leftover, path.c_str(), path.size() + 1);
        leftover_named = 1;
    }
}

void forget_leftover() {
    leftover_named = 0;
}

void remove_leftover_and_end(int signal_number) {
    if (leftover_named != 0) {
        unlink(leftover);
    }
    sys_end_by_signal(signal_number);
}

// A hidden name in `directory` that nothing has yet: ".zalo-compare-" and 12 random letters.
std::string hidden_name(const std::string& directory) {
    static std::random_device seed;
    static std::mt19937_64 random(seed());
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = ".zalo-compare-";
    for (int i = 0; i < 12; ++i) {
        name += LETTERS[random() % (sizeof LETTERS - 1)];
    }
    return (std::filesystem::path(directory) / name).string();
}

}  // namespace

OutputFile::~OutputFile() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

Result<void> OutputFile::open(const std::string& path) {
    path_ = path;
    if (path.empty()) {
        return fail("an output path is empty");
    }
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return fail(reason("cannot write " + path, EISDIR));
        }
        exists_ = true;
        device_ = st.st_dev;
        inode_ = st.st_ino;
        if (!S_ISREG(st.st_mode)) {
            // A device or a pipe: written in place. A pipe without a reader waits for one here.
            fd_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd_ < 0) {
                return fail(reason("cannot write " + path, errno));
            }
            in_place_ = true;
            character_device_ = S_ISCHR(st.st_mode);
            return {};
        }
        mode_ = st.st_mode & 07777;
        target_ = resolved(path);
        if (target_.empty()) {
            return fail(reason("cannot resolve " + path, errno));
        }
        // Replacing the file must be allowed as writing it would be, and the rename must
        // be allowed too: in a sticky directory only the owners of the file or the
        // directory may replace it.
        struct stat directory {};
        std::string parent = std::filesystem::path(target_).parent_path().string();
        if (access(target_.c_str(), W_OK) != 0) {
            return fail(reason("cannot write " + path, errno));
        }
        if (stat(parent.c_str(), &directory) == 0 && (directory.st_mode & S_ISVTX) != 0 &&
            geteuid() != 0 && st.st_uid != geteuid() && directory.st_uid != geteuid()) {
            return fail(reason("cannot replace " + path, EPERM));
        }
    } else if (errno == ENOENT) {
        struct stat link {};
        if (lstat(path.c_str(), &link) == 0) {
            return fail("cannot write " + path + ": it is a link to a file that does not exist");
        }
        std::filesystem::path named(path);
        if (!named.has_filename()) {
            return fail(reason("cannot write " + path, EISDIR));
        }
        std::string directory = resolved(named.has_parent_path() ? named.parent_path() : ".");
        if (directory.empty()) {
            return fail(reason("cannot write " + path, errno));
        }
        // The name itself must be one the directory can hold: too long a one would only
        // fail at the rename, after the whole run.
        long name_max = pathconf(directory.c_str(), _PC_NAME_MAX);
        std::string name = named.filename().string();
        target_ = (std::filesystem::path(directory) / name).string();
        if ((name_max > 0 && name.size() > static_cast<size_t>(name_max)) ||
            target_.size() >= PATH_MAX) {
            return fail(reason("cannot write " + path, ENAMETOOLONG));
        }
        mode_ = new_file_mode();
    } else {
        return fail(reason("cannot write " + path, errno));
    }
    // The new file is made in the target's directory, which must let this process do so.
    std::string parent = std::filesystem::path(target_).parent_path().string();
    if (access(parent.c_str(), W_OK | X_OK) != 0) {
        return fail(reason("cannot write " + path, errno));
    }
    return {};
}

bool OutputFile::same_file(const OutputFile& other) const {
    if (exists_ != other.exists_) {
        return false;
    }
    return exists_ ? device_ == other.device_ && inode_ == other.inode_ : target_ == other.target_;
}

bool OutputFile::same_file_as(int fd) const {
    struct stat st {};
    return exists_ && fstat(fd, &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

bool OutputFile::same_file_as(const std::string& path) const {
    struct stat st {};
    return exists_ && stat(path.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

Result<void> OutputFile::write(std::string_view contents) {
    if (in_place_) {
        if (fd_ < 0) {
            return fail("cannot write " + path_ + ": it was written already");
        }
        bool written = write_all(fd_, contents);
        int saved = errno;
        if (close(fd_) != 0 && written) {
            written = false;
            saved = errno;
        }
        fd_ = -1;
        if (!written) {
            return fail(reason("cannot write " + path_, saved));
        }
        return {};
    }
    if (target_.empty()) {
        return fail("cannot write " + path_ + ": it was not opened");
    }
    std::string directory = std::filesystem::path(target_).parent_path().string();
    // Unnamed until it is whole, where the file system allows; named from the start otherwise.
    std::string beside;
    int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        SignalsHeld held;
        beside = (std::filesystem::path(directory) / ".zalo-compare-XXXXXX").string();
        fd = mkostemp(beside.data(), O_CLOEXEC);
        if (fd < 0) {
            return fail(reason("cannot create a file beside " + path_, errno));
        }
        remember_leftover(beside);
    }
    bool written = write_all(fd, contents) && fsync(fd) == 0 && fchmod(fd, mode_) == 0;
    int saved = errno;
    if (written && beside.empty()) {
        // A name for the whole file, then the rename; a name taken meanwhile is tried again.
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        for (int attempt = 0; attempt < 100 && beside.empty(); ++attempt) {
            SignalsHeld held;
            std::string name = hidden_name(directory);
            if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                beside = name;
                remember_leftover(beside);
            } else if (errno != EEXIST) {
                break;
            }
        }
        written = !beside.empty();
        saved = errno;
    }
    if (close(fd) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (written) {
        written = rename(beside.c_str(), target_.c_str()) == 0;
        saved = errno;
    }
    {
        SignalsHeld held;
        if (!written && !beside.empty()) {
            unlink(beside.c_str());
        }
        forget_leftover();
    }
    if (!written) {
        return fail(reason("cannot write " + path_, saved));
    }
    return {};
}

void output_files_clean_up_on_signals() {
    // Every signal whose default action ends the process, but those the interruption
    // handling catches.
    auto clean_up_on = [](int signal_number) {
        if (signal_number == SIGINT || signal_number == SIGTERM || signal_number == SIGHUP) {
            return;
        }
        struct sigaction old {};
        if (sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) {
            return;  // ignored or caught: left as it is
        }
        struct sigaction action {};
        action.sa_handler = remove_leftover_and_end;
        sigfillset(&action.sa_mask);
        sigaction(signal_number, &action, nullptr);
    };
    for (int signal_number : SYS_ENDING_SIGNALS) {
        clean_up_on(signal_number);
    }
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        clean_up_on(signal_number);
    }
}

bool standard_streams_open() {
    bool output_open = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            output_open = output_open && fd != 1;
            if (::open("/dev/null", O_RDWR) != fd) {
                return false;
            }
        }
    }
    return output_open;
}
