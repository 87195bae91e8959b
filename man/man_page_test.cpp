// The manual pages as `cmake --install` puts them: one for each program built here, each made
// from --help holding every line of it, and each rendered by man without a warning.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/workload.h"
#include "process/process.h"

namespace {

namespace fs = std::filesystem;

// The pages and the programs they describe; `program` is the built program whose --help a
// page is made from, empty for a page written by hand or one not made here.
struct Page {
    const char* name;
    const char* program;
};
const Page PAGES[] = {
    {"zalo_bench", ""}, {"zalo_compare", ZALO_COMPARE}, {"zalo_trace", ZALO_TRACE}};

// Headings of --help that help2man turns into the page's structure: the section each opens,
// the rest of its line that section's first text.
const struct {
    const char* heading;
    const char* section;
} HEADINGS[] = {{"Usage:", "SYNOPSIS"},
                {"usage:", "SYNOPSIS"},
                {"Options:", "OPTIONS"},
                {"exit status:", "EXIT STATUS"}};

// The sections that each page made from --help takes from its include file, or from --help.
const char* const SECTIONS[] = {"SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "EXAMPLES", "SEE ALSO"};

std::string installed_page(const std::string& name) {
    return (fs::path(INSTALL_DIR) / MAN_DIR / (name + ".1.gz")).string();
}

bool made_from_help(const Page& page) {
    return page.program[0] != '\0';
}

// Whether the rendered page has a section of that heading.
bool has_section(const std::string& text, const std::string& section) {
    return text.find("\n" + section + "\n") != std::string::npos;
}

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Words separated by single spaces, whatever spaces and line ends stood between them.
std::string words(const std::string& text) {
    std::istringstream in(text);
    std::string word, joined;
    while (in >> word) {
        joined += (joined.empty() ? "" : " ") + word;
    }
    return joined;
}

ProcessResult run(std::vector<std::string> argv, std::vector<std::string> environment) {
    ProcessSetup setup;
    setup.argv = std::move(argv);
    const char* path = std::getenv("PATH");
    environment.push_back(std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"));
    setup.environment = std::move(environment);
    setup.errors = ProcessSetup::Errors::CAPTURE;
    return process_run(setup);
}

// The page as man renders it in plain text, each paragraph on one line (no line is wide
// enough to be broken or hyphenated); nothing when man is not installed.
std::optional<ProcessResult> rendered(const std::string& page) {
    ProcessResult man = run({"man", "-l", page}, {"LC_ALL=C", "MANWIDTH=10000"});
    if (man.start_error != 0) {
        return std::nullopt;
    }
    return man;
}

const char* const NO_MAN = "man is not installed (Debian's man-db): the pages are not rendered";

class ManPage : public testing::Test {
  protected:
    // The pages installed once, into a directory of the build emptied first, so that a
    // page left from an earlier build cannot pass for one installed now.
    static void SetUpTestSuite() {
        fs::remove_all(INSTALL_DIR);
        installed_ = run(
            {CMAKE_COMMAND, "--install", BUILD_DIR, "--component", "man", "--prefix", INSTALL_DIR},
            {});
    }
    void SetUp() override {
        ASSERT_TRUE(installed_.succeeded())
            << process_describe(installed_) << installed_.output << installed_.errors;
    }
    static inline ProcessResult installed_;
};

// zalo_bench's page always; zalo_compare's and zalo_trace's where they are built and
// help2man made their pages; nothing else.
TEST_F(ManPage, OneForEachProgram) {
    std::set<std::string> expected, found;
    for (const Page& page : PAGES) {
        if (page.name == std::string_view("zalo_bench") || made_from_help(page)) {
            expected.insert(page.name + std::string(".1.gz"));
        }
    }
    for (const fs::directory_entry& entry :
         fs::directory_iterator(fs::path(INSTALL_DIR) / MAN_DIR)) {
        found.insert(entry.path().filename().string());
    }
    EXPECT_EQ(found, expected);
}

// Every line of a program's --help is in its installed page, and the page has the sections
// that --help lacks.
TEST_F(ManPage, HoldsEveryLineOfHelp) {
    if (HELP_PAGES_MISSING[0] != '\0') {
        GTEST_SKIP() << "zalo_compare's and zalo_trace's pages are not made: "
                     << HELP_PAGES_MISSING;
    }
    for (const Page& page : PAGES) {
        if (!made_from_help(page)) {
            continue;
        }
        SCOPED_TRACE(page.name);
        std::optional<ProcessResult> man = rendered(installed_page(page.name));
        if (!man) {
            GTEST_SKIP() << NO_MAN;
        }
        ASSERT_TRUE(man->succeeded()) << process_describe(*man) << man->errors;
        std::string text = man->output;
        std::string text_words = words(text);
        for (const char* section : SECTIONS) {
            EXPECT_TRUE(has_section(text, section)) << "no section " << section;
        }

        ProcessResult help = run({page.program, "--help"}, {});
        ASSERT_TRUE(help.succeeded()) << process_describe(help) << help.errors;
        std::istringstream lines(help.output);
        size_t checked = 0;
        for (std::string line; std::getline(lines, line);) {
            std::string rest = words(line);
            for (const auto& h : HEADINGS) {
                if (rest.starts_with(h.heading)) {
                    EXPECT_TRUE(has_section(text, h.section))
                        << "no section " << h.section << " for the line: " << line;
                    rest = words(rest.substr(std::string(h.heading).size()));
                    break;
                }
            }
            if (!rest.empty()) {
                EXPECT_TRUE(holds(text_words, rest))
                    << "a line of --help that the page lacks: " << line;
                ++checked;
            }
        }
        EXPECT_GT(checked, 10u) << help.output;
    }
}

// zalo_bench's page, written by hand, states the workload that the program runs.
TEST_F(ManPage, BenchmarkPageStatesTheWorkload) {
    std::optional<ProcessResult> man = rendered(installed_page("zalo_bench"));
    if (!man) {
        GTEST_SKIP() << NO_MAN;
    }
    ASSERT_TRUE(man->succeeded()) << process_describe(*man) << man->errors;
    std::string text = words(man->output);
    for (const std::string& part : {std::to_string(ITERATIONS) + " operations on a table of " +
                                        std::to_string(SLOT_COUNT) + " slots",
                                    "the even numbers 0 to " + std::to_string(MAX_SIZE),
                                    std::to_string(ROUNDS) + " rounds", std::string("seed 0")}) {
        EXPECT_TRUE(holds(text, part)) << "the page does not say: " << part << "\n" << man->output;
    }
}

// Every installed page renders as it would on a terminal without a warning from man or groff.
TEST_F(ManPage, RendersWithoutWarnings) {
    for (const fs::directory_entry& entry :
         fs::directory_iterator(fs::path(INSTALL_DIR) / MAN_DIR)) {
        SCOPED_TRACE(entry.path().string());
        ProcessResult man = run({"man", "--warnings", "-l", entry.path().string()}, {"LC_ALL=C"});
        if (man.start_error != 0) {
            GTEST_SKIP() << NO_MAN;
        }
        EXPECT_TRUE(man.succeeded()) << process_describe(man);
        EXPECT_EQ(man.errors, "");
        EXPECT_TRUE(has_section(man.output, "NAME")) << man.output;
    }
}

}  // namespace
