/*
 * Checks the page on two levels: as a string, by looking for exact fragments of what html_escape,
 * html_cell_is_numeric, svg_inline and html_render return, and, when built with HTML_TEST_BROWSER,
 * as a browser builds and draws it. The rendering tests share sample_report, which takes the chart
 * as a parameter so that a test can pass a good, a refused or an invisible one. They rely on the
 * positions of its blocks and on the colours in the sample charts. Tests that need gnuplot or the
 * browser are skipped when it cannot be used.
 */
#include "compare/report/html.h"
#include "compare/report/svg.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "process/process.h"
#ifdef HTML_TEST_BROWSER
#include "testing/browser_testing.h"
#include "testing/temp_dir.h"
#endif

namespace {

// Whether `text` is UTF-8, checked against RFC 3629's table of well-formed sequences
// (independently of the decoder under test): each row is a lead byte range and the ranges
// its continuation bytes must fall in.
bool is_utf8(const std::string& text) {
    // A row's length follows from `next`: a lead byte plus one byte for each range. Only the first
    // continuation byte ever has a range narrower than 80 to BF; that is what shuts out overlong
    // forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
    struct Row {
        unsigned char lead_low, lead_high;
        std::vector<std::pair<unsigned char, unsigned char>> next;
    };
    static const std::vector<Row> TABLE = {
        {0x00, 0x7F, {}},
        {0xC2, 0xDF, {{0x80, 0xBF}}},
        {0xE0, 0xE0, {{0xA0, 0xBF}, {0x80, 0xBF}}},
        {0xE1, 0xEC, {{0x80, 0xBF}, {0x80, 0xBF}}},
        {0xED, 0xED, {{0x80, 0x9F}, {0x80, 0xBF}}},
        {0xEE, 0xEF, {{0x80, 0xBF}, {0x80, 0xBF}}},
        {0xF0, 0xF0, {{0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}},
        {0xF1, 0xF3, {{0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}},
        {0xF4, 0xF4, {{0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}},
    };
    for (size_t i = 0; i < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        const Row* row = nullptr;
        for (const Row& r : TABLE) {
            if (lead >= r.lead_low && lead <= r.lead_high) {
                row = &r;
            }
        }
        // The bytes 80 to C1 and F5 to FF match no row, so they cannot start a sequence. The
        // length is checked before the continuation bytes are read; i is below the size here, so
        // the subtraction cannot wrap.
        if (row == nullptr || text.size() - i < 1 + row->next.size()) {
            return false;
        }
        for (size_t k = 0; k < row->next.size(); ++k) {
            unsigned char b = static_cast<unsigned char>(text[i + 1 + k]);
            if (b < row->next[k].first || b > row->next[k].second) {
                return false;
            }
        }
        i += 1 + row->next.size();
    }
    return true;
}

const std::string FFFD = "\xEF\xBF\xBD";

// The number of U+FFFD expected depends on how far a sequence was still possible. E2 82 is a valid
// beginning, so the cut form gives one; in E0 80 AF the 80 may not follow E0 (A0 to BF may), so
// the lead is replaced alone and each of the other two bytes is then a stray one, three in all.
TEST(HtmlEscape, SpecialCharactersBadBytesAndControls) {
    // The input is a std::string, not a char pointer, so that the last case can hold a NUL: it is
    // built with its length of 3, where a C string would end after the "a".
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain text 1.52x", "plain text 1.52x"},
        {"a & b < c > d \" e ' f", "a &amp; b &lt; c &gt; d &quot; e &#39; f"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"tab\tline\nreturn\r", "tab\tline\nreturn\r"},
        {"\x01\x1F\x7F", FFFD + FFFD + FFFD},             // C0 controls and DEL
        {"\xC2\x85", FFFD},                               // a C1 control
        {"a\x80z", "a" + FFFD + "z"},                     // a stray continuation byte
        {"\xC3", FFFD},                                   // cut off at the end
        {"\xE2\x82z", FFFD + "z"},                        // a cut 3-byte form: one part
        {"\xF0\x9F\x98z", FFFD + "z"},                    // a cut 4-byte form: one part
        {"\xC0\xAF", FFFD + FFFD},                        // overlong '/': never a lead
        {"\xE0\x80\xAF", FFFD + FFFD + FFFD},             // overlong 3-byte form
        {"\xED\xA0\x80", FFFD + FFFD + FFFD},             // a surrogate, U+D800
        {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},  // above U+10FFFF
        {"\xF5\xFF", FFFD + FFFD},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF itself
        {std::string("a\0b", 3), "a" + FFFD + "b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(html_escape(c.in), c.out) << c.in;
    }
}

// Every one- and two-byte input, and a sample of three-byte ones: the result is UTF-8, and
// an input that was UTF-8 without specials or controls comes back as it was.
TEST(HtmlEscape, EveryShortInputComesOutAsUtf8) {
    // An ASSERT that fails in here returns from the lambda only; the loops below go on to the next
    // input.
    auto check = [](const std::string& in) {
        std::string out = html_escape(in);
        ASSERT_TRUE(is_utf8(out)) << testing::PrintToString(in);
        // Decides whether the input must come back unchanged. It leaves out all bytes below 0x20,
        // so tab and the line ends, which html_escape keeps, are covered by the table of cases
        // above and not by this comparison.
        bool plain = is_utf8(in) && in.find_first_of("&<>\"'\x7F") == std::string::npos &&
                     std::none_of(in.begin(), in.end(),
                                  [](char c) { return static_cast<unsigned char>(c) < 0x20; }) &&
                     in.find("\xC2\x80") == std::string::npos;  // no C1 controls in 2 bytes
        // C2 80 to C2 9F are the C1 controls U+0080 to U+009F, which are valid UTF-8 but come out
        // as U+FFFD. From C2 A0 on, a two-byte character has to come back as it was.
        if (plain &&
            !(in.size() == 2 && in[0] == '\xC2' && static_cast<unsigned char>(in[1]) <= 0x9F)) {
            ASSERT_EQ(out, in) << testing::PrintToString(in);
        }
    };
    for (int a = 0; a < 256; ++a) {
        check(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) {
            check(std::string{static_cast<char>(a), static_cast<char>(b)});
        }
    }
    // The leads run from E0 in steps of 3, so they take in three-byte leads, the four-byte lead F2
    // and bytes such as F5 that are never leads. The other two bytes run from 70 to CF, past both
    // ends of the continuation range 80 to BF, so that well-formed and broken sequences both
    // occur: 11 × 20 × 14 = 3080 inputs.
    for (int a = 0xE0; a < 0x100; a += 3) {
        for (int b = 0x70; b < 0xD0; b += 5) {
            for (int c = 0x70; c < 0xD0; c += 7) {
                check(
                    std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
            }
        }
    }
}

// A number needs only to begin the cell, as in "4, 1 failed", but a placeholder must be the whole
// of it: "--" counts while "---" and "-x" do not. A sign without a digit after it counts only when
// it is the placeholder "-".
TEST(HtmlCells, NumbersAreRightAlignedAndWordsAreNot) {
    const struct {
        const char* cell;
        bool numeric;
    } cases[] = {
        {"12.3", true},
        {"0", true},
        {"-4", true},
        {"+0.5%", true},
        {".5", true},
        {"1.52x", true},
        {"1.52x [1.40, 1.61]", true},
        {"4, 1 failed", true},
        {"  7", true},
        {"--", true},
        {"-", true},
        {"\u2014", true},
        {"\u2013", true},
        {"pool", false},
        {"malloc", false},
        {"", false},
        {"   ", false},
        {"-x", false},
        {"x1", false},
        {"---", false},
        {"+", false},
        {"n/a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(html_cell_is_numeric(c.cell), c.numeric) << '"' << c.cell << '"';
    }
}

// gnuplot's own SVG, as the comparison's charts are made: inlined whole.
std::optional<std::string> gnuplot_svg(const std::string& script) {
    // With no file argument gnuplot reads its commands from standard input, which is where the
    // script goes. A program that did not start and one that failed both give nullopt, so a caller
    // cannot tell them apart and treats the chart as not available.
    ProcessSetup setup;
    setup.argv = {"gnuplot"};
    setup.input = script;
    setup.errors = ProcessSetup::Errors::CAPTURE;
    setup.timeout = std::chrono::seconds(30);
    ProcessResult result = process_run(setup);
    if (result.start_error != 0 || !result.succeeded()) {
        return std::nullopt;
    }
    return result.output;
}

// The angle brackets in the title show whether text inside a chart stays escaped. The colour and
// the thick line are there for the browser test, which counts pixels near #d62728; changing either
// affects that count. The "e" ends the data that plot '-' reads inline.
const char* GNUPLOT_SCRIPT =
    "set terminal svg size 1000,600 dynamic\n"
    "set title 'pool <single calls>'\n"
    "set logscale y\n"
    "plot '-' with linespoints linewidth 4 linecolor rgb '#d62728' title 'pool'\n"
    "50 10\n90 14\n99 30\n99.9 120\ne\n";

TEST(HtmlSvg, GnuplotsChartsAreInlined) {
    std::optional<std::string> chart = gnuplot_svg(GNUPLOT_SCRIPT);
    if (!chart) {
        GTEST_SKIP() << "gnuplot is not installed (Debian's gnuplot-nox)";
    }
    Result<std::string> svg = svg_inline(*chart, "chart2-");
    ASSERT_TRUE(svg) << svg.message();
    // Even a namespace declaration would hold "http", so this demands that those are dropped too,
    // not just links.
    EXPECT_EQ(svg->find("http"), std::string::npos);
    // A reference inside the chart has to get the same prefix as the id it points to, or the
    // markers would no longer be found.
    EXPECT_NE(svg->find("xlink:href=\"#chart2-gpPt"), std::string::npos);
    EXPECT_NE(svg->find("pool &lt;single calls&gt;"), std::string::npos) << *svg;
}

// The order of the blocks is part of what the tests check: the chart is at index 1 and the table
// at index 2, which error messages count as blocks 2 and 3. There are five blocks in all, and the
// browser test tells from a sixth that gnuplot's chart was added. The bad byte, the script tag and
// the brackets in the title are outside text that must come out harmlessly as text.
HtmlReport sample_report(const std::string& chart_svg) {
    HtmlReport r;
    r.title = "zalo_compare <single calls> & more";
    r.blocks.push_back(HtmlKeyValues{
        "Machine", {{"cpu", "AMD EPYC"}, {"kernel", "Linux 6.18"}, {"bad bytes", "a\xFFz"}}});
    r.blocks.push_back(HtmlChart{"Distribution", chart_svg, "percentile against ns"});
    r.blocks.push_back(HtmlTable{"Single calls",
                                 {"contender", "p50 ns", "p99 ns", "max ns"},
                                 {{"pool", "10", "30", "1200"},
                                  {"glibc", "18", "45", "--"},
                                  {"<script>alert(1)</script>", "1.52x [1.40, 1.61]", "x", "9"}},
                                 {"* void figures", "ratios over the pool's"}});
    r.blocks.push_back(HtmlKeyValues{"Settings", {{"repetitions", "5"}, {"seed", "0"}}});
    r.blocks.push_back(HtmlNotes{"Notes", {"Runs taken while the probe was high: 2 of 35."}});
    return r;
}

// The id on the bar and the <use> that refers to it show whether both get the chart's prefix. The
// namespace declarations contain "http:", which must not reach the page. The bar's fill is the
// colour the browser tests look for, and one of them replaces that exact string.
const char* MARKED_SVG = R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 400 100">
<rect x="0" y="0" width="400" height="100" fill="#ffffff"/>
<rect id="bar" x="20" y="20" width="300" height="60" fill="#1f77b4"/>
<use xmlns:xlink="http://www.w3.org/1999/xlink" xlink:href="#bar" x="0" y="0"/>
</svg>)svg";

TEST(HtmlRender, ThePageHoldsEveryBlockEscapedAndNoReferenceOutside) {
    Result<std::string> page = html_render(sample_report(MARKED_SVG));
    ASSERT_TRUE(page) << page.message();
    // Searching backwards from position 0 can match at the very start only, so this is a test for
    // a prefix.
    EXPECT_EQ(page->rfind("<!DOCTYPE html>\n<html lang=\"en\">", 0), 0u);
    // The <svg> fragment has viewBox as its first attribute, so it also shows that xmlns is gone.
    // The prefix "chart1-" on the second block shows that charts are numbered among themselves,
    // not by their place among the blocks.
    for (const char* part : {
             "<meta charset=\"utf-8\">",
             "content=\"default-src 'none'; style-src 'unsafe-inline'\"",
             "<title>zalo_compare &lt;single calls&gt; &amp; more</title>",
             "<h1>zalo_compare &lt;single calls&gt; &amp; more</h1>",
             "<tr><th scope=\"row\">cpu</th><td>AMD EPYC</td></tr>",
             "<td>a\xEF\xBF\xBDz</td>",
             "<th scope=\"col\">p50 ns</th>",
             "<tr><td>pool</td><td class=\"num\">10</td><td class=\"num\">30</td>"
             "<td class=\"num\">1200</td></tr>",
             "<td class=\"num\">--</td>",
             "<td>&lt;script&gt;alert(1)&lt;/script&gt;</td>",
             "<td class=\"num\">1.52x [1.40, 1.61]</td><td>x</td>",
             "<li>* void figures</li>",
             "<figure>\n<svg viewBox=\"0 0 400 100\">",
             "<rect id=\"chart1-bar\"",
             "<figcaption>percentile against ns</figcaption>",
             "<p>Runs taken while the probe was high: 2 of 35.</p>",
         }) {
        EXPECT_NE(page->find(part), std::string::npos) << part;
    }
    EXPECT_LT(page->find("Machine"), page->find("Distribution"));
    EXPECT_LT(page->find("Single calls"), page->find("Settings")) << "blocks in their order";
    EXPECT_EQ(page->find("<script"), std::string::npos);
    // "src=" does not clash with the page's own policy, where "default-src" and "style-src" are
    // followed by a space.
    for (const char* reference : {"http:", "https:", "src=", "@import", "@font-face"}) {
        EXPECT_EQ(page->find(reference), std::string::npos) << reference;
    }
    EXPECT_TRUE(is_utf8(*page));
}

TEST(HtmlRender, ABadTableOrChartRefusesThePageSayingWhich) {
    HtmlReport r = sample_report(MARKED_SVG);
    // Index 2 is the table and index 1 its "glibc" row; the message counts both from 1, hence
    // block 3 and row 2, left with 3 cells of 4.
    std::get<HtmlTable>(r.blocks[2]).rows[1].pop_back();
    Result<std::string> refused = html_render(r);
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.message(),
              "block 3 (table \"Single calls\"): row 2 has 3 cells, the header 4");

    r = sample_report("<svg><script>x</script></svg>");
    refused = html_render(r);
    EXPECT_FALSE(refused);
    // Only the beginning of the message is compared, so the words after the element's name may
    // change freely.
    EXPECT_EQ(
        refused.message().rfind(
            "block 2 (chart \"Distribution\"): the chart is refused: the element <script>", 0),
        0u)
        << refused.message();

    // The same chart twice, because ids are shared by a whole HTML document: without a prefix of
    // its own, the second chart's <use> would point to the first chart's bar.
    HtmlReport two_charts;
    two_charts.blocks = {HtmlChart{"a", MARKED_SVG, ""}, HtmlChart{"b", MARKED_SVG, ""}};
    Result<std::string> page = html_render(two_charts);
    ASSERT_TRUE(page) << page.message();
    EXPECT_NE(page->find("id=\"chart1-bar\""), std::string::npos);
    EXPECT_NE(page->find("id=\"chart2-bar\""), std::string::npos) << "no id shared by two charts";
    EXPECT_NE(page->find("xlink:href=\"#chart2-bar\""), std::string::npos);
}

#ifdef HTML_TEST_BROWSER

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    // The search resumes one character further on, so overlapping matches would count; tags such
    // as "<table" cannot overlap themselves.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// How many pixels of the screenshot are within `tolerance` of `rgb` in each channel.
size_t pixels_near(const BrowserImage& image, uint32_t rgb, int tolerance) {
    size_t n = 0;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            uint32_t p = image.rgb(x, y);
            bool near = true;
            // Colours are 0xRRGGBB, so the shifts pick red, green and blue in turn. With 0x1F77B4
            // and a tolerance of 8, red (31) passes from 23 to 39, and all three channels must
            // pass for the pixel to count.
            for (int shift : {16, 8, 0}) {
                int a = static_cast<int>((p >> shift) & 0xFF),
                    b = static_cast<int>((rgb >> shift) & 0xFF);
                near = near && std::abs(a - b) <= tolerance;
            }
            n += near;
        }
    }
    return n;
}

// Finds the browser and holds a directory for the pages. GoogleTest makes a new fixture for each
// test, so no test sees another's files.
class HtmlInBrowser : public testing::Test {
  protected:
    void SetUp() override {
        std::optional<std::string> found = browser_find();
        if (!found) {
            // A skip in SetUp also keeps the body of the test from running, so the tests may take
            // browser_ as found.
            GTEST_SKIP() << "no chromium in PATH (Debian's chromium package)";
        }
        browser_ = *found;
        ASSERT_FALSE(dir_.path.empty());
    }
    std::string browser_;
    TempDir dir_;
};

// The report as a person sees it: the browser builds the tables and the charts from the page,
// draws them, and asks the network for nothing.
TEST_F(HtmlInBrowser, TheReportIsDrawnWithItsTablesAndChartsAndLoadsNothing) {
    HtmlReport report = sample_report(MARKED_SVG);
    // Without gnuplot the test still runs, with the hand-written chart alone.
    if (std::optional<std::string> chart = gnuplot_svg(GNUPLOT_SCRIPT)) {
        report.blocks.push_back(HtmlChart{"gnuplot's chart", *chart, ""});
    }
    Result<std::string> page = html_render(report);
    ASSERT_TRUE(page) << page.message();
    BrowserPage seen = browser_render(browser_, dir_.write("report.html", *page));
    ASSERT_EQ(seen.error, "");

    // The document the browser built: every table, the cells, the charts as SVG elements.
    EXPECT_EQ(count_of(seen.dom, "<table"), 3u) << seen.dom;
    EXPECT_NE(seen.dom.find("<td class=\"num\">1200</td>"), std::string::npos);
    EXPECT_NE(seen.dom.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(seen.dom.find("<script"), std::string::npos) << "outside text stays text";
    // The sample's five blocks hold one chart; a sixth block is gnuplot's.
    size_t charts = report.blocks.size() == 6 ? 2 : 1;
    EXPECT_EQ(count_of(seen.dom, "<svg"), charts);
    EXPECT_NE(seen.dom.find("<rect id=\"chart1-bar\""), std::string::npos);

    // The screenshot: a page that is not blank, and the chart's bar drawn in its colour
    // (300 × 60 of 400 × 100 view units, scaled to the page's width: far more than 10 000
    // pixels).
    ASSERT_EQ(seen.image.width, 1200);
    // With a tolerance of 0 only pure white counts, so a blank white page would give exactly width
    // times height and fail.
    size_t white = pixels_near(seen.image, 0xFFFFFF, 0);
    EXPECT_LT(white, static_cast<size_t>(seen.image.width * seen.image.height)) << "blank page";
    // The bar covers 300/400 × 60/100 = 45 % of the chart. Were the chart drawn 800 pixels wide,
    // it would be 200 high and the bar 600 × 120 = 72,000 pixels, so the limit leaves ample room
    // for margins and layout.
    EXPECT_GT(pixels_near(seen.image, 0x1F77B4, 8), 10'000u) << "the SVG chart was not drawn";
    if (charts == 2) {
        // A thin line is blended with the background along its edges, so both the tolerance and
        // the limit are looser than for the solid bar.
        EXPECT_GT(pixels_near(seen.image, 0xD62728, 40), 500u) << "gnuplot's line was not drawn";
    }
    // The message after << is evaluated only when the check fails, so front() is never called on
    // an empty list.
    EXPECT_TRUE(seen.page_requests.empty()) << seen.page_requests.front();
}

// The checks above can fail: a page that loads an image is seen asking for it, and one whose
// chart draws nothing has no pixel of the chart's colour.
TEST_F(HtmlInBrowser, APageThatReachesOutOrDrawsNothingIsSeen) {
    // The host is under .invalid, a top-level name reserved never to exist, so nothing can answer:
    // what counts is that the request was made, not that it succeeded.
    BrowserPage loading = browser_render(
        browser_, dir_.write("loading.html",
                             "<!DOCTYPE html><html><body><p>x</p>"
                             "<img src=\"http://zalo-test.invalid/probe.png\"></body></html>"));
    ASSERT_EQ(loading.error, "");
    ASSERT_FALSE(loading.page_requests.empty());
    EXPECT_EQ(loading.page_requests.front(), "http://zalo-test.invalid/probe.png");

    // The report's own policy stops a reference that slipped past the SVG reader: the browser
    // does not even ask.
    Result<std::string> page = html_render(sample_report(MARKED_SVG));
    ASSERT_TRUE(page) << page.message();
    // The image is put in after html_render has returned, so no check made while rendering can
    // stop it; the policy in the page's head is what is left to do so.
    page->insert(page->find("</body>"), "<img src=\"http://zalo-test.invalid/slipped.png\">");
    BrowserPage blocked = browser_render(browser_, dir_.write("slipped.html", *page));
    ASSERT_EQ(blocked.error, "");
    EXPECT_TRUE(blocked.page_requests.empty()) << blocked.page_requests.front();

    std::string empty_chart = MARKED_SVG;
    // The 7 characters of the colour become "none", which keeps the SVG well-formed and accepted
    // while the bar is not painted; the <use> copies the same rect and so paints nothing either.
    empty_chart.replace(empty_chart.find("#1f77b4"), 7, "none");
    page = html_render(sample_report(empty_chart));
    ASSERT_TRUE(page) << page.message();
    BrowserPage undrawn = browser_render(browser_, dir_.write("undrawn.html", *page));
    ASSERT_EQ(undrawn.error, "");
    // The same colour and tolerance as in the test above: zero here means that nothing else on the
    // page has that colour, so the pixels counted there do come from the chart.
    EXPECT_EQ(pixels_near(undrawn.image, 0x1F77B4, 8), 0u);
}

#else

// Stands in under the same suite name, so that a build without the browser tests reports a skip
// with its reason instead of passing over them in silence.
TEST(HtmlInBrowser, NeedsLibpng) {
    GTEST_SKIP() << "built without libpng (Debian's libpng-dev), which reads the screenshots";
}

#endif

}  // namespace
