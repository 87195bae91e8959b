/*
 * Exercises OutputFile and write_all against the real file system, devices and pipes. Fixture
 * tests work in a fresh directory: they open an output, usually write it, then compare contents,
 * permissions, inode or the directory listing, so that a stray file shows up as well as a wrong
 * result. Failures are checked by their exact message, which done() takes out of the Result. Some
 * tests change state of the whole process (umask, file size limit, signal handling) and put it
 * back before the later checks; the permission test forks, so that its change of user stays in the
 * child.
 */
#include "compare/report/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

// Whether the step was done; its failure's message into `error`, for the checks that follow.
bool done(const Result<void>& step, std::string& error) {
    // Success empties the string, so one variable can serve several steps without showing an
    // earlier step's message.
    error = step ? "" : step.message();
    return step.ok();
}

namespace fs = std::filesystem;

// A private directory for each test, removed afterwards.
class OutputFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "output-file-test-XXXXXX").string();
        // mkdtemp replaces the X's in the string it is given, so the name can be taken from
        // `pattern` only after the call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string at(const std::string& name) const { return (dir / name).string(); }

    // Lists names in this directory only, not below it. Hidden files are included, so a leftover
    // temporary file makes the set differ from the expected one.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) {
            names.insert(e.path().filename().string());
        }
        return names;
    }

    fs::path dir;
};

// A file that cannot be opened reads as an empty string, the same as an empty file. On a pipe this
// returns only when every writer has closed it.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void make_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the mode changes, even when the new mode is read-only.
    std::ofstream(path, std::ios::binary) << text;
    // Set explicitly because the umask would take bits away from a mode given at creation.
    chmod(path.c_str(), mode);
}

TEST_F(OutputFileTest, NewFileIsWrittenWithTheUsualPermissions) {
    // The expected mode depends on the umask, so it is fixed here: 0666 without the bits of 022 is
    // 0644.
    mode_t old_mask = umask(022);
    std::string error;
    OutputFile out;
    ASSERT_TRUE(done(out.open(at("new.json")), error)) << error;
    EXPECT_FALSE(fs::exists(at("new.json"))) << "nothing appears before the write";
    ASSERT_TRUE(done(out.write("{\"a\": 1}\n"), error)) << error;
    umask(old_mask);
    EXPECT_EQ(contents(at("new.json")), "{\"a\": 1}\n");
    struct stat st {};
    ASSERT_EQ(stat(at("new.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(entries(), std::set<std::string>{"new.json"}) << "no file is left beside it";
}

TEST_F(OutputFileTest, ExistingFileIsReplacedWholeKeepingItsPermissions) {
    // The old text is longer than the new, so writing over it without truncating would leave a
    // visible tail. Mode 0600 differs from what a new file would usually get, so keeping it can be
    // told from creating afresh.
    make_file(at("old.json"), "old contents, longer than the new ones\n", 0600);
    struct stat before {};
    stat(at("old.json").c_str(), &before);
    std::string error;
    OutputFile out;
    ASSERT_TRUE(done(out.open(at("old.json")), error)) << error;
    ASSERT_TRUE(done(out.write("new\n"), error)) << error;
    EXPECT_EQ(contents(at("old.json")), "new\n");
    struct stat after {};
    stat(at("old.json").c_str(), &after);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a rename, not rewritten in place";
    EXPECT_EQ(entries(), std::set<std::string>{"old.json"});
}

TEST_F(OutputFileTest, LinkIsFollowedAndKept) {
    fs::create_directory(dir / "real");
    make_file(at("real/chart.png"), "old");
    // The link's target is relative and resolves from the directory of the link, not from the
    // working directory of the test.
    fs::create_symlink("real/chart.png", dir / "link.png");
    std::string error;
    OutputFile out;
    ASSERT_TRUE(done(out.open(at("link.png")), error)) << error;
    ASSERT_TRUE(done(out.write("new"), error)) << error;
    EXPECT_TRUE(fs::is_symlink(dir / "link.png"));
    EXPECT_EQ(contents(at("real/chart.png")), "new");
}

// A write that fails part-way, here at the file size limit (a full disk fails the same way),
// leaves the existing file exactly as it was and nothing beside it.
TEST_F(OutputFileTest, FailedWriteLeavesTheExistingFileAsItWas) {
    make_file(at("figures.json"), "precious\n");
    std::string error;
    OutputFile out;
    ASSERT_TRUE(done(out.open(at("figures.json")), error)) << error;

    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered, so an unprivileged process can raise it again afterwards.
    small.rlim_cur = 4096;
    // The default action of SIGXFSZ ends the process. With the signal ignored, a write beyond the
    // limit fails with EFBIG instead, which is the "File too large" expected below.
    sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    // 1 MiB against a limit of 4096 bytes: the start fits and the rest cannot, so the failure
    // comes with part of the data already written.
    bool written = done(out.write(std::string(1 << 20, 'x')), error);
    // The limit goes back before the signal handler, so no write can meet the small limit with the
    // default action in force, and before the checks, whose own output may go to a file.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(written);
    EXPECT_EQ(error, "cannot write " + at("figures.json") + ": File too large");
    EXPECT_EQ(contents(at("figures.json")), "precious\n");
    EXPECT_EQ(entries(), std::set<std::string>{"figures.json"});
}

TEST_F(OutputFileTest, PreparedButNeverWrittenLeavesNothingBehind) {
    make_file(at("chart.png"), "old");
    {
        std::string error;
        OutputFile out;
        ASSERT_TRUE(done(out.open(at("chart.png")), error)) << error;
        EXPECT_EQ(entries(), std::set<std::string>{"chart.png"})
            << "the new file is made only when it is written";
    }
    // The OutputFile has been destroyed by now, so this also covers what its destructor does when
    // write() was not called.
    EXPECT_EQ(entries(), std::set<std::string>{"chart.png"});
    EXPECT_EQ(contents(at("chart.png")), "old");
}

TEST_F(OutputFileTest, DevicesAndPipesAreWrittenInPlace) {
    std::string error;
    {
        OutputFile out;
        ASSERT_TRUE(done(out.open("/dev/null"), error)) << error;
        EXPECT_TRUE(done(out.write("anything"), error)) << error;
    }
    EXPECT_TRUE(fs::is_character_file("/dev/null")) << "a device is never replaced";

    // /dev/full opens normally and fails every write with ENOSPC, so the error has to come from
    // write() and not from open().
    OutputFile full;
    ASSERT_TRUE(done(full.open("/dev/full"), error)) << error;
    EXPECT_FALSE(done(full.write("x"), error));
    EXPECT_EQ(error, "cannot write /dev/full: No space left on device");
    EXPECT_TRUE(fs::is_character_file("/dev/full"));

    ASSERT_EQ(mkfifo(at("pipe").c_str(), 0600), 0);
    std::string read_back;
    // The reader runs in its own thread because opening a pipe for reading waits for a writer, and
    // a writer needs a reader.
    std::thread reader([&] { read_back = contents(at("pipe")); });
    OutputFile piped;
    ASSERT_TRUE(done(piped.open(at("pipe")), error)) << error;
    EXPECT_TRUE(done(piped.write("through the pipe\n"), error)) << error;
    // The reader finishes only at end of file, while `piped` is still alive here. So write()
    // itself has to close the pipe: left to the destructor, this join would wait forever.
    reader.join();
    EXPECT_EQ(read_back, "through the pipe\n");
    EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
}

TEST_F(OutputFileTest, OutputsThatCannotBeWrittenAreRefusedUpFront) {
    fs::create_directory(dir / "sub");
    fs::create_symlink("nowhere/x.json", dir / "dangling.json");
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {at("missing/x.json"),
         "cannot write " + at("missing/x.json") + ": No such file or directory"},
        {at("sub"), "cannot write " + at("sub") + ": Is a directory"},
        {at("sub") + "/", "cannot write " + at("sub") + "/: Is a directory"},
        {at("dangling.json"),
         "cannot write " + at("dangling.json") + ": it is a link to a file that does not exist"},
        {"", "an output path is empty"},
    };
    for (const auto& c : cases) {
        std::string error;
        OutputFile out;
        EXPECT_FALSE(done(out.open(c.path), error)) << c.path;
        EXPECT_EQ(error, c.error);
    }
    // Only the two entries made above are there: a refused open() creates nothing.
    EXPECT_EQ(entries(), (std::set<std::string>{"sub", "dangling.json"}));
}

// Without write permission an output is refused up front, whether it exists or not, even
// though the directory would let a rename replace the file. Run as an unprivileged user:
// root, which bypasses permissions, drops to "nobody" in a child process.
TEST_F(OutputFileTest, OutputsWithoutPermissionAreRefusedUpFront) {
    fs::create_directory(dir / "mine");
    make_file(at("mine/read-only.json"), "kept\n", 0444);
    // mkdtemp makes the directory with mode 0700. A child running as another user needs the
    // execute bit to reach anything inside.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(dir / "mine", fs::perms::owner_all | fs::perms::group_exec |
                                      fs::perms::others_exec | fs::perms::group_read |
                                      fs::perms::others_read);
    // The child reports through its exit status, as failures recorded by gtest there would not
    // reach the parent. It leaves with _exit, so it does not run the fixture's TearDown and remove
    // the directory the parent still checks. Codes 10, 11 and 12 tell which step failed.
    pid_t pid = fork();
    if (pid == 0) {
        // The group is changed first: once the user is no longer root, setgid would be refused.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(10);
        }
        std::string error;
        OutputFile existing;
        if (done(existing.open(at("mine/read-only.json")), error) ||
            error != "cannot write " + at("mine/read-only.json") + ": Permission denied") {
            _exit(11);
        }
        OutputFile fresh;
        if (done(fresh.open(at("mine/new.json")), error) ||
            error != "cannot write " + at("mine/new.json") + ": Permission denied") {
            _exit(12);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(contents(at("mine/read-only.json")), "kept\n");
    EXPECT_EQ(fs::directory_iterator(dir / "mine")->path().filename(), "read-only.json");
}

TEST_F(OutputFileTest, SameFileUnderAnyName) {
    fs::create_directory(dir / "sub");
    make_file(at("a.json"), "a");
    fs::create_hard_link(dir / "a.json", dir / "hard.json");
    fs::create_symlink("a.json", dir / "soft.json");
    make_file(at("b.json"), "b");
    // The pairs cover one inode under two names, a link and its target, and paths spelled with "."
    // and "..". For names with no file yet there is no inode to compare; the same name in two
    // directories has to stay distinct.
    const struct {
        std::string first, second;
        bool same;
    } cases[] = {
        {at("a.json"), at("hard.json"), true},
        {at("a.json"), at("soft.json"), true},
        {at("a.json"), at("sub/../a.json"), true},
        {at("new.png"), at("sub/../new.png"), true},  // neither exists yet
        {at("new.png"), at("./new.png"), true},
        {at("a.json"), at("b.json"), false},
        {at("new.png"), at("new.svg"), false},
        {at("new.png"), at("sub/new.png"), false},
    };
    for (const auto& c : cases) {
        std::string error;
        // Both are opened and neither is written, so names that do not exist stay so for the
        // following cases.
        OutputFile first, second;
        ASSERT_TRUE(done(first.open(c.first), error)) << error;
        ASSERT_TRUE(done(second.open(c.second), error)) << error;
        EXPECT_EQ(first.same_file(second), c.same) << c.first << " and " << c.second;
    }
    std::string error;
    OutputFile out;
    ASSERT_TRUE(done(out.open(at("a.json")), error));
    // Opened through the other hard link, so only the file's identity, not its name, can give the
    // match.
    int fd = open(at("hard.json").c_str(), O_RDONLY);
    EXPECT_TRUE(out.same_file_as(fd));
    close(fd);
    fd = open(at("b.json").c_str(), O_RDONLY);
    EXPECT_FALSE(out.same_file_as(fd));
    close(fd);
}

TEST(WriteAll, EverythingOrAnError) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // 1 MiB is more than a pipe holds by default, so write_all has to wait for the reader and
    // cannot finish before it starts.
    std::string big(1 << 20, 'z');
    std::string got;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
            got.append(buffer, static_cast<size_t>(n));
        }
    });
    EXPECT_TRUE(write_all(fds[1], big));
    // read() returns 0 only once the write end is closed, so this has to come before the join.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not a megabyte of text.
    EXPECT_TRUE(got == big) << got.size();
    EXPECT_FALSE(write_all(-1, "x"));
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
