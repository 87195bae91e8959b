// Output files named on the command line: checked before anything is measured, and written
// whole or not at all.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

// Writes all of `data` to `fd`, going on after partial writes and after signals that do not
// end the program. False, with errno set, when a write fails or the program is interrupted
// (process_catch_interruptions).
bool write_all(int fd, std::string_view data);

// One output. open() prepares it up front; write() puts the contents in place at the end.
//   - A regular file, or a missing one, is written into a new file beside it (in the same
//     directory, so on the same file system), flushed to disk and renamed over it: an
//     existing file is replaced whole, keeping its permissions, or left exactly as it was.
//     A symbolic link is followed: the file it names is replaced and the link is kept.
//   - A file that exists and is not a regular file (a device such as /dev/null, a pipe) is
//     opened at once and written in place, never replaced.
// The file beside is removed on every path that does not rename it.
class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Prepares `path` for writing. False, with `error` saying why, if it cannot be written:
    // a missing directory, a file or directory without write permission, a directory, a
    // dangling link.
    bool open(const std::string& path, std::string& error);

    // Whether two outputs, or an output and an open file descriptor, are the same file.
    bool same_file(const OutputFile& other) const;
    bool same_file_as(int fd) const;

    // Puts `contents` in place. False, with `error` naming the file and the reason, when any
    // step fails; a file that was replaced is then as it was.
    bool write(std::string_view contents, std::string& error);

    const std::string& path() const { return path_; }

  private:
    std::string path_;    // as named
    std::string target_;  // the file a rename replaces: the path with its links resolved
    std::string beside_;  // the new file beside it; empty when written in place
    int fd_ = -1;         // open on beside_, or on the target itself when written in place
    dev_t device_ = 0;    // identity of an existing target
    ino_t inode_ = 0;
    bool exists_ = false;
    mode_t mode_ = 0666;  // permissions the written file gets
};
