/*
 * Turns written counts lines back into maps, refusing a doubtful line whole rather than returning
 * part of it. The directory reader passes the first line of each finished file to the line parser,
 * and files the result under the file's name or lists that name as unreadable.
 */
#include "heap/counts_reader.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

std::optional<HeapCounts> heap_counts_parse(const std::string& line) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    std::istringstream words(text);
    std::string magic, version, field;
    words >> magic >> version;
    if (magic != HEAP_COUNTS_MAGIC || version != std::to_string(HEAP_COUNTS_VERSION)) {
        return std::nullopt;
    }
    HeapCounts counts;
    while (words >> field) {
        size_t equals = field.find('=');
        // A word without '=' gets empty digits, so the check below refuses it too; "a=b=5" fails
        // because its digits would be "b=5".
        std::string digits = equals == std::string::npos ? "" : field.substr(equals + 1);
        if (equals == 0 || digits.empty() || digits.size() > 20 ||
            digits.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        // The largest 64-bit value, 18446744073709551615, has 20 digits, so the length check alone
        // lets 18446744073709551616 through; strtoull reports that only through errno, which must
        // be cleared first.
        errno = 0;
        unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
        if (errno == ERANGE) {
            return std::nullopt;
        }
        // A repeated key keeps its last value.
        counts[field.substr(0, equals)] = value;
    }
    for (const char* key : {"pid", "parent", "start_ns"}) {
        if (counts.count(key) == 0) {
            return std::nullopt;
        }
    }
    for (const HeapCountName& name : HEAP_COUNT_NAMES) {
        if (counts.count(name.key) == 0) {
            return std::nullopt;
        }
    }
    return counts;
}

HeapCountsFiles heap_counts_read(const std::string& directory) {
    HeapCountsFiles files;
    std::error_code error;
    std::filesystem::directory_iterator entries(directory, error);
    if (error) {
        files.error = error.message();
        return files;
    }
    for (const auto& entry : entries) {
        std::string name = entry.path().filename().string();
        if (name.empty() || name[0] == '.' || entry.path().extension() != ".counts") {
            continue;
        }
        std::ifstream file(entry.path());
        // If the file can't be opened or is empty, the line stays empty, fails to parse and the
        // name lands in `unreadable`.
        std::string line;
        std::getline(file, line);
        std::optional<HeapCounts> counts = heap_counts_parse(line);
        if (counts) {
            files.images[name] = *counts;
        } else {
            files.unreadable.push_back(name);
        }
    }
    return files;
}
