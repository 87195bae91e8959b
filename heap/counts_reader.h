// Reading what the heap library wrote (heap/heap.h states the format): one line, or a
// directory of files, one per process image. For the tests, and for a program that runs a
// command under the library and reports its counts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "heap/counts.h"

// One image's fields by key: "pid", "parent", "start_ns" and every key of HEAP_COUNT_NAMES,
// with any later key a newer library adds.
using HeapCounts = std::map<std::string, uint64_t>;

// The fields of a written line (its newline optional). Nothing unless it starts
// "zalo_heap 1", every field after is KEY=DECIMAL (no sign, within 64 bits), and the
// identity and every known count are there.
std::optional<HeapCounts> heap_counts_parse(const std::string& line);

// The images that wrote to `directory`: every "*.counts" file by name (files being written,
// ".*.part", are not read). A file whose line does not parse is named in `unreadable`.
struct HeapCountsFiles {
    std::map<std::string, HeapCounts> images;  // by file name
    std::vector<std::string> unreadable;
    std::string error;  // the directory could not be read: why
};
HeapCountsFiles heap_counts_read(const std::string& directory);
