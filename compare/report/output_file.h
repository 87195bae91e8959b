// Output files named on the command line: checked before anything is measured, and written
// whole or not at all.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "sys/result.h"

// Writes all of `data` to `fd`, going on after partial writes and after signals that do not
// end the program. False, with errno set, when a write fails or the program is interrupted
// (process_catch_interruptions).
bool write_all(int fd, std::string_view data);

// One output. open() checks it up front; write() puts the contents in place at the end.
//   - A regular file, or a missing one, is written into a new file in the same directory
//     (so on the same file system), flushed to disk and renamed over it: an existing file is
//     replaced whole, keeping its permissions, or left exactly as it was. A symbolic link is
//     followed: the file it names is replaced and the link is kept. The new file is made only
//     by write(), unnamed where the file system allows (O_TMPFILE) and given a hidden name
//     just before the rename, so that an end by any signal, SIGKILL included, leaves nothing
//     behind; a named one is removed on every path that does not rename it, and on every
//     signal that output_files_clean_up_on_signals() covers.
//   - A file that exists and is not a regular file (a device such as /dev/null, a pipe) is
//     opened at once and written in place, never replaced.
class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Checks that `path` can be written. A failure saying why: an empty path, a missing
    // directory, a file or directory without write permission, a directory, a dangling link, a
    // name longer than its file system allows.
    Result<void> open(const std::string& path);

    // Whether two outputs, or an output and an open file descriptor or a path, are the same
    // file.
    bool same_file(const OutputFile& other) const;
    bool same_file_as(int fd) const;
    bool same_file_as(const std::string& path) const;

    // Puts `contents` in place. A failure naming the file and the reason when any step fails;
    // a file that was replaced is then as it was.
    Result<void> write(std::string_view contents);

    const std::string& path() const { return path_; }
    // Whether it is a device or a pipe, written in place.
    bool in_place() const { return in_place_; }
    // Whether it is a character device (/dev/null, a terminal), written in place.
    bool character_device() const { return character_device_; }

  private:
    std::string path_;       // as named
    std::string target_;     // the file a rename replaces: the path with its links resolved
    bool in_place_ = false;  // a device or a pipe, open on fd_
    bool character_device_ = false;
    int fd_ = -1;       // open on the target when written in place
    dev_t device_ = 0;  // identity of an existing target
    ino_t inode_ = 0;
    bool exists_ = false;
    mode_t mode_ = 0666;  // permissions the written file gets
};

// From now on a signal whose default action ends the process, and that this process neither
// ignores nor catches already, first removes the named file that an OutputFile is writing, if
// any, then ends the process as that signal would. (SIGINT, SIGTERM and SIGHUP are caught by
// process_catch_interruptions, whose callers stop writing and remove the file themselves.)
void output_files_clean_up_on_signals();

// Standard input, output and error are open from here on (on /dev/null where one was closed),
// so that no file this program opens takes their place. False if standard output was closed:
// what the program writes there would have nowhere to go.
bool standard_streams_open();
