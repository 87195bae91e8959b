// Test support: a private directory for each test's files, removed with everything in it at
// the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

struct TempDir {
    std::filesystem::path path;  // empty if the directory could not be made

    // A new directory in the system's temporary one, "zalo-test-" and six random characters.
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zalo-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The path of `name` inside it.
    std::string at(const std::string& name) const { return (path / name).string(); }

    // Writes `contents` into `name` inside it, replacing what was there; returns its path.
    std::string write(const std::string& name, const std::string& contents) const {
        std::string file = at(name);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
        return file;
    }

    // The names in it.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path)) {
            names.insert(e.path().filename().string());
        }
        return names;
    }
};
