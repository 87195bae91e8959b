/*
 * Resolves a command line to the file that would run, decides whether a heap can be preloaded into
 * it, and converts the result to and from JSON. command_found looks the name up, then checks that
 * the file exists, that it may be executed, that a heap can be preloaded and that the standard
 * input is a regular file; the first check to fail sets the message and exit status. The preload
 * check reads the file's mode, capabilities and first bytes, and calls itself for a script's
 * interpreter. The functions share no state.
 */
#include "compare/model/command.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "compare/model/exit_status.h"
#include "heap/counts.h"
#include "trace/record.h"

namespace {

// The first `size` bytes of `file`, as many as it has.
std::string file_start(const std::string& file, size_t size) {
    std::string bytes(size, '\0');
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return "";
    }
    ssize_t got = pread(fd, bytes.data(), size, 0);
    close(fd);
    // Cuts off the zero padding after a short read; a failed pread returns -1 and leaves an empty
    // string.
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
}

// Whether the ELF image `bytes` (its start, program headers included) has no interpreter: no
// dynamic loader runs for it, and so nothing is preloaded. Unknown layouts count as dynamic.
template <class Header, class ProgramHeader>
bool has_no_interpreter(const std::string& bytes) {
    if (bytes.size() < sizeof(Header)) {
        return false;
    }
    Header h;
    // Copied out because the string's buffer need not be aligned for a header struct.
    std::memcpy(&h, bytes.data(), sizeof h);
    if (h.e_phentsize != sizeof(ProgramHeader)) {
        return false;
    }
    for (size_t i = 0; i < h.e_phnum; ++i) {
        size_t at = h.e_phoff + i * sizeof(ProgramHeader);
        // For a 64-bit image with e_phoff 64 and 56-byte entries, entry 2 starts at 176, so 232
        // bytes must have been read.
        if (at + sizeof(ProgramHeader) > bytes.size()) {
            return false;  // past what was read: not judged
        }
        ProgramHeader p;
        std::memcpy(&p, bytes.data() + at, sizeof p);
        if (p.p_type == PT_INTERP) {
            return false;
        }
    }
    return true;
}

// Scripts may name a script as their interpreter; the kernel follows a few.
constexpr int MAX_INTERPRETERS = 4;

// An empty answer means no reason was found, which includes a file that cannot be examined.
// command_found therefore checks existence and execute permission before it asks.
std::string refusal_of(const std::string& file, int depth) {
    struct stat s {};
    if (stat(file.c_str(), &s) != 0) {
        return "";
    }
    // For a caller with user ID 1000, a set-user-ID file owned by 0 is refused, while one owned by
    // 1000 goes on to the checks below.
    if (((s.st_mode & S_ISUID) != 0 && s.st_uid != getuid()) ||
        ((s.st_mode & S_ISGID) != 0 && s.st_gid != getgid())) {
        return std::string("it is ") +
               ((s.st_mode & S_ISUID) != 0 ? "set-user-ID" : "set-group-ID");
    }
    // Size 0 asks only for the attribute's length. Any error, such as a missing attribute, counts
    // as no capabilities.
    if (getxattr(file.c_str(), "security.capability", nullptr, 0) >= 0) {
        return "it has file capabilities";
    }
    std::string bytes = file_start(file, 64 * 1024);
    // The file itself has depth 0, so depths 0 to 3 are followed. A script at depth 4 falls
    // through to the ELF test, fails it and yields "", which also ends a chain of scripts that
    // name each other.
    if (bytes.starts_with("#!") && depth < MAX_INTERPRETERS) {
        size_t end = bytes.find('\n');
        // In "#!/bin/sh\n" the newline is at 9, so 7 characters from index 2 give "/bin/sh".
        // Without a newline, npos takes the rest.
        std::string line = bytes.substr(2, end == std::string::npos ? end : end - 2);
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos) {
            return "";
        }
        // Stops at the next blank, so an interpreter's argument is left out: " /usr/bin/env sh"
        // gives "/usr/bin/env". Without a blank the count runs past the end and substr clips it.
        std::string interpreter = line.substr(first, line.find_first_of(" \t", first) - first);
        std::string why = refusal_of(interpreter, depth + 1);
        return why.empty() ? "" : "its interpreter " + interpreter + ": " + why;
    }
    // The size test comes first because bytes[EI_CLASS] is read below.
    if (bytes.size() > EI_CLASS && bytes.compare(0, SELFMAG, ELFMAG) == 0) {
        bool is_static = bytes[EI_CLASS] == ELFCLASS64
                             ? has_no_interpreter<Elf64_Ehdr, Elf64_Phdr>(bytes)
                             : has_no_interpreter<Elf32_Ehdr, Elf32_Phdr>(bytes);
        if (is_static) {
            return "it is statically linked";
        }
    }
    return "";
}

}  // namespace

std::string command_text(const CommandSource& c) {
    std::string text;
    for (const std::string& word : c.argv) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

std::string preload_refusal(const std::string& file) {
    return refusal_of(file, 0);
}

Result<CommandSource> command_found(const std::vector<std::string>& argv,
                                    const std::string& stdin_path) {
    if (argv.empty() || argv[0].empty()) {
        return fail("--run: no command after --", EXIT_USAGE);
    }
    CommandSource c;
    c.argv = argv;
    c.stdin_path = stdin_path;
    int error = 0;
    c.file = command_file(argv[0], error);
    struct stat s {};
    // `s` is filled only while error is 0, which is why the later use of its mode tests error
    // first.
    if (error == 0 && stat(c.file.c_str(), &s) != 0) {
        error = errno;
    }
    if (error == ENOENT || error == ENOTDIR) {
        return fail(argv[0] + ": command not found", EXIT_NOT_FOUND);
    }
    // The directory test comes first: a directory often has execute bits, so access alone would
    // accept it. When access fails, errno is read before another call can change it.
    if (error == 0 && (S_ISDIR(s.st_mode) || access(c.file.c_str(), X_OK) != 0)) {
        error = S_ISDIR(s.st_mode) ? EISDIR : errno;
    }
    if (error != 0) {
        return fail(argv[0] + ": cannot execute: " + std::strerror(error), EXIT_CANNOT_EXECUTE);
    }
    if (std::string why = preload_refusal(c.file); !why.empty()) {
        return fail("--run: " + c.file + ": " + why +
                        ": the dynamic loader would not preload a heap into it, so no heap can be "
                        "swapped in",
                    EXIT_USAGE);
    }
    if (!stdin_path.empty()) {
        struct stat input {};
        int fd = open(stdin_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        bool regular = fd >= 0 && fstat(fd, &input) == 0 && S_ISREG(input.st_mode);
        // Saved before close, which may overwrite errno. It is used only if open failed, and then
        // fstat was never called.
        int cause = errno;
        if (fd >= 0) {
            close(fd);
        }
        if (fd < 0) {
            return fail("--stdin: " + stdin_path + ": " + std::strerror(cause), EXIT_USAGE);
        }
        if (!regular) {
            return fail("--stdin: " + stdin_path +
                            " is not a regular file: each run reads it from its start",
                        EXIT_USAGE);
        }
    }
    return c;
}

std::vector<std::string> command_environment(const std::vector<std::string>& workers) {
    std::vector<std::string> environment;
    for (const std::string& entry : workers) {
        // An entry without '=' is taken whole as its name. Whole names are compared, so a longer
        // name with the same beginning stays.
        std::string name = entry.substr(0, entry.find('='));
        if (name != HEAP_COUNTS_DIR_VARIABLE && name != HEAP_COUNTS_FD_VARIABLE) {
            environment.push_back(entry);
        }
    }
    return environment;
}

nlohmann::json to_json(const CommandSource& c) {
    return {{"argv", c.argv},
            {"file", c.file},
            {"stdin", c.stdin_path.empty() ? "/dev/null" : c.stdin_path},
            {"same_output", c.same_output}};
}

Result<CommandSource> command_source_from_json(const nlohmann::json& j) {
    CommandSource c;
    // The order within the condition matters: each key is looked up only after contains has found
    // it, since operator[] on a const object requires the key to exist.
    if (!j.is_object() || !j.contains("argv") || !j["argv"].is_array() || j["argv"].empty() ||
        !j.contains("file") || !j["file"].is_string() || !j.contains("stdin") ||
        !j["stdin"].is_string() || !j.contains("same_output") || !j["same_output"].is_boolean()) {
        return fail(
            "\"workload\": the command needs \"argv\", \"file\", \"stdin\" and \"same_output\"");
    }
    for (const nlohmann::json& word : j["argv"]) {
        // Checked first because get<std::string> throws on another type, and this function reports
        // bad input as a failure instead.
        if (!word.is_string()) {
            return fail("\"workload\": the command's \"argv\" holds something other than text");
        }
        c.argv.push_back(word.get<std::string>());
    }
    c.file = j["file"].get<std::string>();
    c.stdin_path = j["stdin"].get<std::string>();
    if (c.stdin_path == "/dev/null") {
        c.stdin_path.clear();
    }
    c.same_output = j["same_output"].get<bool>();
    return c;
}
