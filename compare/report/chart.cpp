/*
 * Builds gnuplot scripts, with their data inline, from measured results, and runs gnuplot to turn
 * a script into the bytes of an image. The script builders only put text together;
 * chart_tool_ready and draw_chart are the functions that start a process. A contender's place in
 * the `contenders` list ties everything together: it gives the data column or block, and the line
 * type that holds its colour, so one script must use the same list in the same order throughout.
 * The builders that can find nothing to draw return an empty script, which a caller has to check
 * for before it calls draw_chart.
 */
#include "compare/report/chart.h"

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "process/process.h"

// POSIX has the program declare this itself. gnuplot_setup filters a copy of it.
extern char** environ;

namespace {

// Formats twice: the first snprintf only measures, the second writes. The size passed is one more
// than the text's because the terminator lands on the string's own closing null. A failed
// measurement counts as length 0 and gives an empty string. The values pass through C varargs, so
// each must match its conversion: `%zu` for a size_t, and c_str() for a std::string.
std::string format(const char* pattern, auto... values) {
    int length = std::snprintf(nullptr, 0, pattern, values...);
    std::string text(static_cast<size_t>(std::max(length, 0)), '\0');
    std::snprintf(text.data(), text.size() + 1, pattern, values...);
    return text;
}

// The line type of each of `contenders`, by its place in the list, in the contender's own
// colour (its column of the table): the same contender has the same colour in every chart,
// where gnuplot's own eight would repeat from the ninth.
std::string palette(const std::vector<const Contender*>& contenders) {
    std::string script;
    // gnuplot counts line types from 1, so the contender at index 2 owns line type 3. The plot
    // commands refer to it as `lc 3`, by the same index plus one.
    for (size_t i = 0; i < contenders.size(); ++i) {
        script += format("set linetype %zu lc rgb '%s'\n", i + 1, contenders[i]->colour);
    }
    // The cycle makes numbering wrap after the last contender. It is left out for an empty list,
    // which would otherwise ask for a cycle of 0.
    return contenders.empty() ? script
                              : script + format("set linetype cycle %zu\n", contenders.size());
}

// The summary of `test` for `c` among `summaries`, or null.
const Summary* summary_of(const std::vector<Summary>& summaries, const char* test,
                          const Contender* c) {
    // Tests are matched by text, since equal names may sit at different addresses, but contenders
    // by address: `c` must be the very object the summaries point to. The first match wins.
    for (const Summary& s : summaries) {
        if (s.test == std::string_view(test) && s.contender == c) {
            return &s;
        }
    }
    return nullptr;
}

// A summary of `summaries` with valid figures: runs, none of them void.
bool valid(const Summary* s) {
    // Accepts null, so that the result of summary_of can be passed straight in.
    return s != nullptr && s->runs > 0 && !s->void_figures;
}

}  // namespace

std::optional<ChartFormat> chart_format_of(const std::string& path) {
    // A name shorter than four characters becomes an empty extension and matches neither format.
    // The lambda below takes an unsigned char because tolower is undefined for the negative values
    // a plain char can have.
    std::string extension = path.size() >= 4 ? path.substr(path.size() - 4) : "";
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".png") {
        return ChartFormat::PNG;
    }
    if (extension == ".svg") {
        return ChartFormat::SVG;
    }
    return std::nullopt;
}

std::string chart_data(const std::vector<Summary>& summaries,
                       const std::vector<const Contender*>& contenders) {
    // The tests in the summaries' order: the generated workload's two, or a trace's one.
    std::vector<const char*> tests;
    // Keeps the first appearance of each name. Only the pointers are stored, so the names must
    // outlive this call's use of them.
    for (const Summary& s : summaries) {
        if (std::none_of(tests.begin(), tests.end(),
                         [&](const char* t) { return std::string_view(t) == s.test; })) {
            tests.push_back(s.test);
        }
    }
    std::string data;
    for (const char* test : tests) {
        // Cold comes before steady, so each test gives two neighbouring rows, such as "malloc
        // cold" and then "malloc steady".
        for (bool steady : {false, true}) {
            std::string values;
            std::string left_out;
            for (const Contender* c : contenders) {
                const Summary* found = summary_of(summaries, test, c);
                if (!valid(found)) {
                    // Three placeholders keep the columns aligned. chart_script finds a
                    // contender's figures by position, so leaving them out would shift every
                    // contender after this one.
                    values += " NaN NaN NaN";
                    left_out += std::string(left_out.empty() ? "" : ", ") + c->name +
                                (found != nullptr && found->void_figures ? " void" : " no runs");
                    continue;
                }
                const Spread& v = steady ? found->steady : found->cold;
                values += format(" %.3f %.3f %.3f", v.median, v.min, v.max);
            }
            data += format("\"%s %s", test, steady ? "steady" : "cold");
            if (!left_out.empty()) {
                // Writes a backslash and an 'n', not a line break: gnuplot turns the pair into a
                // new line inside the quoted label, while a real line break would end the data
                // row.
                data += "\\n(" + left_out + ")";
            }
            data += "\"" + values + "\n";
        }
    }
    return data;
}

std::string chart_script(ChartFormat type, const std::vector<Summary>& summaries,
                         const std::vector<const Contender*>& contenders) {
    std::string script = type == ChartFormat::SVG ? "set terminal svg size 1000,600 dynamic\n"
                                                  : "set terminal pngcairo size 1000,600\n";
    script += palette(contenders);
    script += "set title 'Cost per operation, median of the repetitions (bars: min to max)'\n";
    script += "set ylabel 'nanoseconds per operation (log scale)'\n";
    // The axis starts at 1 ns, or at the power of ten below the fastest bar's whisker, so that
    // a figure under a nanosecond (the floor on a trace) still has its bar.
    double fastest = 1;
    // Void summaries are ignored here, as their bars are not drawn. Because the search starts from
    // 1, a chart whose figures are all above 1 ns still starts its axis at 1.
    for (const Summary& s : summaries) {
        if (valid(&s)) {
            fastest = std::min({fastest, s.cold.min, s.steady.min});
        }
    }
    // For a fastest figure of 0.4, log10 is about -0.4, its floor is -1, and the axis starts at
    // 0.1. A minimum of 0 has no logarithm, so it falls back to 1.
    double low = fastest > 0 ? std::pow(10, std::floor(std::log10(fastest))) : 1;
    script += format("set logscale y\nset yrange [%g:*]\nset grid ytics\n", low);
    script += "set key outside right top\nset bmargin 4\n";
    script += "set style data histograms\nset style histogram errorbars gap 2 lw 1\n";
    script += "set style fill solid 0.8 border -1\nset boxwidth 0.9\n";
    script += "$costs << EOD\n" + chart_data(summaries, contenders) + "EOD\n";
    // A contender without a valid figure has no bars to draw, and gnuplot refuses to plot it.
    std::string plots;
    for (size_t i = 0; i < contenders.size(); ++i) {
        if (!has_valid_figures(summaries, contenders[i])) {
            continue;
        }
        // Column 1 holds the label and each contender takes three more, so index 2 reads columns
        // 8, 9 and 10: median, min and max, the order that errorbars expects.
        size_t column = 2 + 3 * i;
        // The row labels need to be attached just once, so the first contender actually plotted
        // carries xtic(1), whichever that is. The colour follows the index in the full list, so a
        // skipped contender does not shift the colours of the others.
        plots += (plots.empty() ? "" : ", ") +
                 format("$costs using %zu:%zu:%zu", column, column + 1, column + 2) +
                 (plots.empty() ? ":xtic(1)" : "") + format(" lc %zu", i + 1) + " title '" +
                 contenders[i]->name + "'";
    }
    // At least one contender must have valid figures, or the plot command would have no arguments.
    return script + "plot " + plots + "\n";
}

std::string sweep_chart_data(const std::vector<SweepPoint>& points,
                             const std::vector<const Contender*>& contenders) {
    std::string data;
    for (size_t t = 0; t < TEST_COUNT; ++t) {
        // A block is written for every pair of test and contender, even if it holds nothing but
        // NaN, so that each name used by sweep_chart_script exists. The two functions must build
        // the names alike: `$t0c2` is the first test and the third contender.
        for (size_t k = 0; k < contenders.size(); ++k) {
            data += format("$t%zuc%zu << EOD\n", t, k);
            for (const SweepPoint& p : points) {
                const Summary* s = summary_of(p.summaries, WORKLOAD_TESTS[t].name, contenders[k]);
                if (!valid(s)) {
                    data += format("%u NaN NaN NaN NaN\n", p.value);
                    continue;
                }
                // The columns are 1 the swept value, 2 the median, 3 the min, 4 the max and 5 the
                // memory; sweep_chart_script picks them by number. Kilobytes are divided by 1024,
                // so 2048 is written as 2.0.
                data += format("%u %.3f %.3f %.3f %.1f\n", p.value, s->steady.median, s->steady.min,
                               s->steady.max, static_cast<double>(s->peak_rss_kb) / 1024.0);
            }
            data += "EOD\n";
        }
    }
    return data;
}

std::string sweep_chart_script(ChartFormat type, const char* parameter,
                               const std::vector<SweepPoint>& points,
                               const std::vector<const Contender*>& contenders) {
    std::string script = type == ChartFormat::SVG ? "set terminal svg size 1200,900 dynamic\n"
                                                  : "set terminal pngcairo size 1200,900\n";
    script += palette(contenders);
    // The data blocks have to be defined before the plot commands that name them.
    script += sweep_chart_data(points, contenders);
    // Two rows with a column per test. gnuplot fills the grid row by row, which is why the loops
    // below run over the costs for every test first and then over the memory.
    script += format(
        "set multiplot layout 2,%zu title 'Steady cost and peak memory against %s, "
        "medians of the repetitions (bands: min to max)'\n",
        TEST_COUNT, parameter);
    // A largest size of 0 has no place on a logarithmic axis.
    uint32_t low = points.empty() ? 0 : points.front().value;
    // The first and last points are taken as the lowest and highest values, so the points must
    // come in ascending order.
    uint32_t high = points.empty() ? 0 : points.back().value;
    script += low > 0 ? "set logscale x 2\n" : "";
    script += "set grid\nset key top left box opaque Left reverse\n";
    script += format("set xlabel '%s'\n", parameter);
    for (int panel = 0; panel < 2; ++panel) {
        bool costs = panel == 0;
        script += costs ? "set logscale y\nset ylabel 'steady ns per operation (log scale)'\n"
                        : "set logscale y\nset ylabel 'peak RSS, MiB (log scale)'\n";
        for (size_t t = 0; t < TEST_COUNT; ++t) {
            // One key, in the first panel: the colours are the same in all four.
            script += panel == 0 && t == 0 ? "" : "unset key\n";
            script += format("set title '%s test'\nplot ", WORKLOAD_TESTS[t].name);
            // A panel without a single valid figure has nothing to scale its axes by.
            bool any = std::any_of(points.begin(), points.end(), [&](const SweepPoint& p) {
                return std::any_of(contenders.begin(), contenders.end(), [&](const Contender* c) {
                    return valid(summary_of(p.summaries, WORKLOAD_TESTS[t].name, c));
                });
            });
            if (!any) {
                // The label must be set before the plot command it belongs to, but "plot " has
                // already been appended, so the line is inserted in front of it. The search runs
                // from the end because "multiplot " near the top contains the same text.
                script.insert(script.rfind("plot "),
                              "set label 1 'no valid figures' at graph 0.5,0.5 center\n");
                // Ranges are given by hand, as gnuplot cannot derive them from NaN alone. Values
                // from 16 to 4096 give an x range of 8 to 8192. With a lowest value of 0 the x
                // axis is linear, so it can start at -1. The y range just has to be positive for
                // the log scale.
                script += format("[%g:%g][1:10] ", low > 0 ? low / 2.0 : -1.0,
                                 high > 0 ? high * 2.0 : 1.0);
            }
            for (size_t k = 0; k < contenders.size(); ++k) {
                std::string block = format("$t%zuc%zu", t, k);
                if (costs) {
                    // The band comes first so that the line is drawn over it. It can end in a
                    // comma unconditionally because the line's own entry follows.
                    script += format(
                        "%s using 1:3:4 with filledcurves fs transparent solid 0.2 "
                        "lc %zu notitle, ",
                        block.c_str(), k + 1);
                }
                // The last contender's entry ends the plot command with a line break, so the list
                // must not be empty.
                script += format("%s using 1:%d with linespoints lc %zu pt 7 title '%s'%s",
                                 block.c_str(), costs ? 2 : 5, k + 1, contenders[k]->name,
                                 k + 1 < contenders.size() ? ", " : "\n");
            }
            // Labels persist from panel to panel, so the message is removed before the next one.
            script += "unset label 1\n";
        }
    }
    return script + "unset multiplot\n";
}

namespace {

// gnuplot run with `args`, its standard error collected, in this process's environment less
// the variables that would change what gnuplot reads or where it looks for its drivers.
ProcessSetup gnuplot_setup(std::vector<std::string> args) {
    ProcessSetup setup;
    // With `-d` gnuplot skips the user's own start-up file, so the chart does not depend on
    // personal settings. The environment filter below serves the same end.
    setup.argv = {"gnuplot", "-d"};
    setup.argv.insert(setup.argv.end(), args.begin(), args.end());
    setup.errors = ProcessSetup::Errors::CAPTURE;
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry = *e;
        // The first test drops a whole family of variables by prefix; the second includes the '='
        // so that it matches that one name exactly. Everything else, PATH included, is passed on.
        if (!entry.starts_with("GNUPLOT_") && !entry.starts_with("GNUTERM=")) {
            environment.emplace_back(entry);
        }
    }
    setup.environment = environment;
    return setup;
}

}  // namespace

Result<void> chart_tool_ready() {
    ProcessSetup setup = gnuplot_setup({"--version"});
    setup.timeout = std::chrono::seconds(30);
    ProcessResult result = process_run(setup);
    if (result.succeeded()) {
        return {};
    }
    // A missing program can show up in two ways: the start itself fails with ENOENT, or a process
    // starts and exits with 127, the conventional status for a command not found. The exit status
    // is looked at only if the start succeeded.
    if (result.start_error == ENOENT || (result.start_error == 0 && WIFEXITED(result.status) &&
                                         WEXITSTATUS(result.status) == 127)) {
        return fail("gnuplot is needed for the chart (Debian: gnuplot-nox)");
    }
    if (result.start_error != 0) {
        return fail(std::string("cannot start gnuplot: ") + std::strerror(result.start_error));
    }
    return fail("gnuplot does not run: " + process_describe(result));
}

// Guards against output cut short by checking how the image begins and ends. What lies between is
// not examined.
bool chart_is_whole(ChartFormat format, const std::string& bytes) {
    if (format == ChartFormat::PNG) {
        // The lengths are given explicitly because the end marker begins with null bytes, and a
        // string built without a length would stop at the first of them.
        static const std::string SIGNATURE("\x89PNG\r\n\x1a\n", 8);
        // The last chunk: length 0, "IEND", and its fixed checksum.
        static const std::string END("\0\0\0\0IEND\xae\x42\x60\x82", 12);
        // Requiring 8 + 12 = 20 bytes means that the two markers cannot overlap.
        return bytes.size() >= SIGNATURE.size() + END.size() && bytes.starts_with(SIGNATURE) &&
               bytes.ends_with(END);
    }
    size_t first = bytes.find_first_not_of(" \t\r\n");
    size_t last = bytes.find_last_not_of(" \t\r\n");
    // Empty or blank output has no first character. This must be settled before the positions are
    // used to form the view.
    if (first == std::string::npos) {
        return false;
    }
    std::string_view text(bytes.data() + first, last - first + 1);
    // An XML declaration alone does not make a chart, so the `<svg` tag is also looked for. The
    // trimming above lets a file end in a line break after `</svg>`.
    return (text.starts_with("<?xml") || text.starts_with("<svg")) &&
           text.find("<svg") != std::string_view::npos && text.ends_with("</svg>");
}

Result<std::string> draw_chart(ChartFormat format, const std::string& script) {
    ProcessSetup setup = gnuplot_setup({});
    // The script goes in through standard input, so no temporary file is needed.
    setup.input = script;
    setup.timeout = std::chrono::minutes(2);
    ProcessResult result = process_run(setup);
    // Drops trailing line breaks so that the text fits at the end of a message. If there is
    // nothing else in it, find_last_not_of gives npos, and adding 1 wraps to 0, which leaves an
    // empty string. The text is used only in failures; after a success it is discarded.
    std::string said = result.errors.substr(0, result.errors.find_last_not_of("\n") + 1);
    if (!result.succeeded()) {
        return fail("gnuplot could not draw the chart (" + process_describe(result) + ")" +
                    (said.empty() ? "" : ": " + said));
    }
    // A successful exit is not enough: gnuplot may still have written nothing or only part of an
    // image.
    if (!chart_is_whole(format, result.output)) {
        return fail(std::string("gnuplot wrote ") +
                    (result.output.empty() ? "nothing" : "something other than a whole chart") +
                    (said.empty() ? "" : ": " + said));
    }
    // The move is explicit because a member of a local object is not moved from automatically on
    // return.
    return std::move(result.output);
}

std::string comparison_chart_script(ChartFormat format, const std::vector<PointResult>& points,
                                    const std::vector<const Contender*>& contenders,
                                    const WorkloadField* sweep_field) {
    // This is also true of an empty list, so the front() below has a point to return.
    if (std::none_of(points.begin(), points.end(),
                     [](const PointResult& p) { return has_valid_figures(p.summaries); })) {
        return "";
    }
    if (sweep_field == nullptr) {
        return chart_script(format, points.front().summaries, contenders);
    }
    std::vector<SweepPoint> sweep_points;
    for (const PointResult& p : points) {
        // `->` binds tighter than `.*`: the member pointer is taken from the sweep field first,
        // and then applied to this point's generated workload to read the swept value.
        sweep_points.push_back({p.workload.generated.*sweep_field->member, p.summaries});
    }
    return sweep_chart_script(format, sweep_field->name, sweep_points, contenders);
}

namespace {

std::string terminal(ChartFormat type, int width, int height,
                     const std::vector<const Contender*>& contenders) {
    return (type == ChartFormat::SVG
                ? format("set terminal svg size %d,%d dynamic\n", width, height)
                : format("set terminal pngcairo size %d,%d\n", width, height)) +
           palette(contenders);
}

// A quoted gnuplot title for a contender's name: the names are the program's own or a
// --preload name of letters, digits, '-' and '_', so they need no escaping.
std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

}  // namespace

std::string paging_chart_script(ChartFormat type, const PointResult& point,
                                const std::vector<const Contender*>& contenders) {
    std::vector<const char*> tests = workload_tests(point.workload);
    // Looks for one usable run before building anything; without it the caller gets an empty
    // script.
    bool any = std::any_of(point.paging.begin(), point.paging.end(), [](const PagingSummary& m) {
        return !m.samples.empty() && !m.void_figures;
    });
    if (!any) {
        return "";
    }
    // Panels are stacked, 500 units high each, so two tests make a chart 1000 high.
    std::string script = terminal(type, 1200, 500 * static_cast<int>(tests.size()), contenders);
    // The data: one block per test and contender, a line per sample: calls, RSS, requested MiB.
    for (size_t t = 0; t < tests.size(); ++t) {
        for (size_t k = 0; k < contenders.size(); ++k) {
            script += format("$m%zuc%zu << EOD\n", t, k);
            // Void runs are written too. They stay undrawn because the plot loop further down
            // checks for them before it names a block.
            for (const PagingSummary& m : point.paging) {
                if (m.contender != contenders[k] || std::string_view(m.test) != tests[t]) {
                    continue;
                }
                for (const MemorySample& s : m.samples) {
                    // Bytes become MiB, so 3145728 is written as 3.000. The calls stay unscaled
                    // here and are divided in the plot command.
                    script += format("%llu %.3f %.3f\n", static_cast<unsigned long long>(s.calls),
                                     static_cast<double>(s.rss_bytes) / (1 << 20),
                                     static_cast<double>(s.requested_bytes) / (1 << 20));
                }
            }
            script += "EOD\n";
        }
    }
    script += format(
        "set multiplot layout %zu,1 title 'Memory over the paging pass, the run of median peak: "
        "resident (solid) and requested by the live blocks (dashed)'\n",
        tests.size());
    // The calls in whole units of a scale that suits the run, so that a tick reads 1.5, not 2M.
    uint64_t most_calls = 0;
    for (const PagingSummary& m : point.paging) {
        for (const MemorySample& s : m.samples) {
            most_calls = std::max(most_calls, s.calls);
        }
    }
    // A run of 2500000 calls is divided by 1e6 and ends at 2.5 (millions), one of 4500 ends at 4.5
    // (thousands), and one of 900 is left as it is.
    double scale = most_calls >= 1000000 ? 1e6 : most_calls >= 1000 ? 1e3 : 1;
    const char* unit = scale == 1e6 ? " (millions)" : scale == 1e3 ? " (thousands)" : "";
    script += format("set grid\nset key outside right top\nset xlabel 'heap operations%s'\n", unit);
    script += "set ylabel 'MiB'\nset format x '%g'\n";
    for (size_t t = 0; t < tests.size(); ++t) {
        script += format("set title '%s'\n", tests[t]);
        std::string plots;
        for (size_t k = 0; k < contenders.size(); ++k) {
            bool has = std::any_of(point.paging.begin(), point.paging.end(), [&](const auto& m) {
                return m.contender == contenders[k] && std::string_view(m.test) == tests[t] &&
                       !m.samples.empty() && !m.void_figures;
            });
            if (!has) {
                continue;
            }
            std::string block = format("$m%zuc%zu", t, k);
            // Each contender gets two curves from the same block in the same colour. Only the
            // solid one has a title, so the key names a contender once.
            plots += (plots.empty() ? "" : ", ") +
                     format("%s using ($1/%g):2 with lines lw 2 lc %zu title ", block.c_str(),
                            scale, k + 1) +
                     quoted(contenders[k]->name) +
                     format(", %s using ($1/%g):3 with lines dt 2 lc %zu notitle", block.c_str(),
                            scale, k + 1);
        }
        // An empty panel must still plot something, because a plot command is what moves the
        // multiplot layout on to its next cell. NaN with fixed ranges draws bare axes under the
        // label.
        script += plots.empty() ? "set label 1 'no samples' at graph 0.5,0.5 center\nplot "
                                  "[0:1][0:1] NaN notitle\nunset label 1\n"
                                : "plot " + plots + "\n";
    }
    return script + "unset multiplot\n";
}

std::string latency_chart_script(ChartFormat type, const PointResult& point,
                                 const std::vector<const Contender*>& contenders) {
    // The panels: each test's two kinds of call with the most calls.
    struct Panel {
        const char* test;
        std::string kind;
        uint64_t calls;
    };
    std::vector<Panel> panels;
    for (const char* test : workload_tests(point.workload)) {
        std::vector<Panel> here;
        for (const LatencySummary& l : point.latency) {
            if (std::string_view(l.test) != test || l.void_figures) {
                continue;
            }
            for (const KindLatencySummary& k : l.kinds) {
                // Gathers the kinds across contenders. The count kept is the largest, not the sum,
                // so 1000 calls from one contender and 1200 from another rank the kind at 1200,
                // however many contenders were run.
                auto at = std::find_if(here.begin(), here.end(),
                                       [&](const Panel& p) { return p.kind == k.kind; });
                if (at == here.end()) {
                    here.push_back({test, k.kind, k.calls});
                } else {
                    at->calls = std::max(at->calls, k.calls);
                }
            }
        }
        std::sort(here.begin(), here.end(),
                  [](const Panel& a, const Panel& b) { return a.calls > b.calls; });
        // A test with fewer than two kinds adds just what it has. Kinds with equal counts may come
        // in either order, as std::sort is not stable.
        for (size_t i = 0; i < here.size() && i < 2; ++i) {
            panels.push_back(here[i]);
        }
    }
    if (panels.empty()) {
        return "";
    }
    // The percentiles drawn, on an axis of nines: x = -log10(1 - p/100).
    static constexpr double PERCENTS[] = {0,  10, 20, 30,   40,   50,    60,    70,    80,
                                          90, 95, 99, 99.5, 99.9, 99.95, 99.99, 99.995};
    // Two panels to a row, rounded up: three panels take two rows.
    size_t rows = (panels.size() + 1) / 2;
    std::string script = terminal(type, 1500, 450 * static_cast<int>(rows), contenders);
    for (size_t p = 0; p < panels.size(); ++p) {
        // Blocks are numbered by panel here, not by test, since one test can have two panels.
        for (size_t k = 0; k < contenders.size(); ++k) {
            script += format("$l%zuc%zu << EOD\n", p, k);
            for (const LatencySummary& l : point.latency) {
                if (l.contender != contenders[k] || std::string_view(l.test) != panels[p].test) {
                    continue;
                }
                for (const KindLatencySummary& kind : l.kinds) {
                    if (kind.kind != panels[p].kind) {
                        continue;
                    }
                    for (double percent : PERCENTS) {
                        // A histogram that yields no value is treated as 0 ns and then raised to
                        // 1, since a log axis cannot show 0. As an example, 250 ticks at 0.4 ns
                        // each give 100 ns.
                        std::optional<uint64_t> ticks = histogram_percentile(kind.ticks, percent);
                        double ns = ticks ? static_cast<double>(*ticks) * kind.ns_per_tick : 0;
                        // The percentages must stay below 100, where the logarithm has no finite
                        // value. 90 lands at 1, 99 at 2, and the last, 99.995, at about 4.3, just
                        // inside the x range set below.
                        script += format("%.5f %.3f\n", -std::log10(1 - percent / 100),
                                         std::max(ns, 1.0));
                    }
                }
            }
            script += "EOD\n";
        }
    }
    script += format(
        "set multiplot layout %zu,2 title 'The cost of single calls: percentile against "
        "nanoseconds (log scale; below 1 ns drawn at 1)'\n",
        rows);
    script += "set grid\nset logscale y\nset key outside right top\nset ylabel 'ns'\n";
    // The tick positions are the same transform worked out by hand, such as -log10(0.5) = 0.30103
    // for '50', so they must change together with the formula above.
    script += "set xtics ('0' 0, '50' 0.30103, '90' 1, '99' 2, '99.9' 3, '99.99' 4)\n";
    script += "set xlabel 'percentile'\nset xrange [0:4.4]\n";
    for (size_t p = 0; p < panels.size(); ++p) {
        script += format("set title '%s test: %s'\n", panels[p].test, panels[p].kind.c_str());
        std::string plots;
        for (size_t k = 0; k < contenders.size(); ++k) {
            // Every panel came from some summary that is not void, so at least one curve is found
            // here as long as that summary's contender is in `contenders`.
            bool has = std::any_of(point.latency.begin(), point.latency.end(), [&](const auto& l) {
                return l.contender == contenders[k] && std::string_view(l.test) == panels[p].test &&
                       !l.void_figures &&
                       std::any_of(l.kinds.begin(), l.kinds.end(),
                                   [&](const auto& kind) { return kind.kind == panels[p].kind; });
            });
            if (has) {
                plots += (plots.empty() ? "" : ", ") +
                         format("$l%zuc%zu using 1:2 with linespoints pt 7 ps 0.5 lc %zu title ", p,
                                k, k + 1) +
                         quoted(contenders[k]->name);
            }
        }
        script += "plot " + plots + "\n";
    }
    return script + "unset multiplot\n";
}

std::string pass_chart_script(ChartFormat type, Pass pass, const PointResult& point,
                              const std::vector<const Contender*>& contenders) {
    switch (pass) {
        // Timing has no chart of this sort and ends in the same empty script as a pass with
        // nothing to draw.
        case Pass::TIMING:
            break;
        case Pass::PAGING:
            return paging_chart_script(type, point, contenders);
        case Pass::LATENCY:
            return latency_chart_script(type, point, contenders);
    }
    return "";
}

std::string chart_beside(const std::string& chart_path, const char* what) {
    // "out/run.png" with "paging" becomes "out/run-paging.png", and the extension keeps its case.
    // The path should be one that chart_format_of accepts, since the last four characters are
    // taken as the extension unseen; a shorter path has the suffix put in front.
    size_t dot = chart_path.size() >= 4 ? chart_path.size() - 4 : 0;  // ".png" or ".svg"
    return chart_path.substr(0, dot) + "-" + what + chart_path.substr(dot);
}
