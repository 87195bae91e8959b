// The real program's page (--html): every table of the run and every chart, inline, drawn by
// a real browser from the file alone, asking the network for nothing.
#include <gtest/gtest.h>

#include "compare/program_testing.h"
#ifdef COMPARE_PAGE_BROWSER
#include "testing/browser_testing.h"
#endif

namespace {

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The page holds what the table shows, cell for cell, and the chart, whole.
TEST(ComparePage, EveryTableAndChartOfTheRun) {
    if (!gnuplot_installed()) {
        GTEST_SKIP() << "gnuplot is not installed (tools/setup compare): the page needs it";
    }
    TempDir dir;
    ProcessResult run = run_compare({"-r", "2", "-c", "pool,libc,floor", "--iterations", "20000",
                                     "-j", "f.json", "--no-chart", "--html", "page.html"},
                                    dir.path.string());
    ASSERT_EQ(exit_status(run), 0) << run.errors;
    EXPECT_NE(run.errors.find("page written to page.html"), std::string::npos) << run.errors;
    std::string page = file_contents(dir.at("page.html"));
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
    EXPECT_EQ(count_of(page, "<table"), 6u)
        << "timing, statistics, memory, latency, machine, settings";
    EXPECT_EQ(count_of(page, "<svg"), 3u) << "the costs, memory over time, single calls";
    // No address outside the page: gnuplot's SVG names its namespace, which the page drops.
    EXPECT_EQ(page.find("href=\"http"), std::string::npos);
    EXPECT_EQ(page.find("src="), std::string::npos);
    nlohmann::json doc = nlohmann::json::parse(file_contents(dir.at("f.json")));
    // Each row's steady median as the table prints it, in a cell of the page.
    for (const nlohmann::json& s : doc["summary"]) {
        char cell[64];
        std::snprintf(cell, sizeof cell, ">%.1f<", s["steady_ns_per_op"]["median"].get<double>());
        EXPECT_NE(page.find(cell), std::string::npos) << s["contender"] << " " << cell;
    }
    EXPECT_NE(page.find(doc["machine"]["cpu"].get<std::string>()), std::string::npos);

#ifdef COMPARE_PAGE_BROWSER
    std::optional<std::string> browser = browser_find();
    if (!browser) {
        GTEST_SKIP() << "no chromium in PATH (Debian's chromium package)";
    }
    BrowserPage seen = browser_render(*browser, dir.at("page.html"));
    ASSERT_EQ(seen.error, "");
    EXPECT_EQ(count_of(seen.dom, "<table"), 6u);
    EXPECT_EQ(count_of(seen.dom, "<svg"), 3u);
    EXPECT_NE(seen.dom.find(">pool<"), std::string::npos);
    EXPECT_TRUE(seen.page_requests.empty()) << seen.page_requests.front();
    // Drawn, not blank: of the 1200 x 1800 pixels, many are neither white nor the text's.
    size_t coloured = 0;
    for (int y = 0; y < seen.image.height; ++y) {
        for (int x = 0; x < seen.image.width; ++x) {
            uint32_t p = seen.image.rgb(x, y);
            int r = static_cast<int>(p >> 16), g = static_cast<int>((p >> 8) & 0xFF),
                b = static_cast<int>(p & 0xFF);
            coloured += std::max({r, g, b}) - std::min({r, g, b}) > 60;
        }
    }
    EXPECT_GT(coloured, 5'000u) << "the chart's bars were not drawn";
#else
    GTEST_SKIP() << "libpng is not installed (tools/setup all): the page is not looked at";
#endif
}

}  // namespace
