/*
 * Carries the outputs of a comparison from the options to the written files, in three steps that
 * must run in order. exports_of lists the outputs with a maker for each, prepare_exports opens and
 * checks their files before the measuring, and write_exports calls the makers on the finished
 * comparison and writes what they return. Exports and files are matched by index, so neither list
 * may be reordered alone. A maker answers with contents, with no contents and perhaps a reason, or
 * with a failure, and write_exports treats the three differently.
 */
#include "compare/exports.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "compare/model/exit_status.h"
#include "compare/report/chart.h"
#include "compare/report/html_report.h"
#include "process/process.h"

namespace {

// "interrupted by SIGINT".
std::string interrupted() {
    // sigabbrev_np gives the name without its prefix, "INT" for SIGINT. It has no name for 0, so
    // call this only once process_interruption() is known to be non-zero.
    return std::string("interrupted by SIG") + sigabbrev_np(process_interruption());
}

bool has_pass(const Options& o, Pass pass) {
    return std::find(o.passes.begin(), o.passes.end(), pass) != o.passes.end();
}

// The document; nothing that goes wrong in putting the figures together may lose the table
// or the charts.
Result<ExportContents> figures_json(const Finished& f, const std::string& path) try {
    // The try covers the whole function body, so an exception from building the JSON or from
    // turning it into text becomes a failure, which write_exports reports before it goes on to the
    // next output.
    return ExportContents{
        json_text(comparison_json(f.machine, f.settings, f.described_contenders, f.points,
                                  f.options.sweep ? f.options.sweep->field : nullptr)),
        ""};
} catch (const std::exception& e) {
    return fail("cannot put the figures together for " + path + ": " + e.what());
}

// A chart drawn from `script`; nothing to draw without one.
Result<ExportContents> drawn(ChartFormat format, const std::string& script,
                             std::string left_alone = "") {
    // An empty script is not an error: the result has no contents, and `left_alone` tells why.
    // Where the caller gives no reason, write_exports passes over the output silently.
    if (script.empty()) {
        return ExportContents{std::nullopt, std::move(left_alone)};
    }
    Result<std::string> chart = draw_chart(format, script);
    if (!chart) {
        return chart.failure();
    }
    return ExportContents{std::move(*chart), ""};
}

// The sweep's field, or null without a sweep, goes to the script along with all points. The reason
// is handed over in every case, but drawn uses it only when the script is empty.
Result<ExportContents> cost_chart(const Finished& f, const std::string& path) {
    const WorkloadField* sweep_field = f.options.sweep ? f.options.sweep->field : nullptr;
    return drawn(
        f.options.chart_format,
        comparison_chart_script(f.options.chart_format, f.points, f.contenders, sweep_field),
        "no chart: no contender gave valid figures; " + path + " is left as it was");
}

// The pass is captured by value because the maker is called long after this function has returned.
// It draws the first point alone, so there must be one; exports_of adds this maker only when there
// is no sweep.
ExportMaker pass_chart(Pass pass) {
    return [pass](const Finished& f, const std::string&) {
        return drawn(f.options.chart_format, pass_chart_script(f.options.chart_format, pass,
                                                               f.points.front(), f.contenders));
    };
}

// The page: every table, the cost chart and, for one workload, the other passes' charts, all
// as SVG.
Result<ExportContents> page(const Finished& f, const std::string&) {
    const WorkloadField* sweep_field = f.options.sweep ? f.options.sweep->field : nullptr;
    std::vector<PageChart> charts;
    for (const PassRow& row : PASSES) {
        // In a sweep, passes other than timing get an empty script, for which drawn returns no
        // contents, so the page simply lacks those charts. The format is SVG here whatever
        // options.chart_format says.
        std::string script =
            row.pass == Pass::TIMING
                ? comparison_chart_script(ChartFormat::SVG, f.points, f.contenders, sweep_field)
            : sweep_field == nullptr
                ? pass_chart_script(ChartFormat::SVG, row.pass, f.points.front(), f.contenders)
                : "";
        Result<ExportContents> svg = drawn(ChartFormat::SVG, script);
        // A chart that cannot be drawn fails the whole page, unlike one with nothing to draw,
        // which is skipped below.
        if (!svg) {
            return svg.failure();
        }
        if (svg->contents) {
            charts.push_back({row.chart_heading, std::move(*svg->contents), row.chart_caption});
        }
    }
    Result<std::string> contents =
        comparison_page(f.machine, f.settings, f.points, f.notes, charts);
    if (!contents) {
        return contents.failure();
    }
    return ExportContents{std::move(*contents), ""};
}

}  // namespace

std::vector<Export> exports_of(const Options& o) {
    // The JSON is always in the list and comes first, so it is written before any chart is drawn
    // and a failed chart cannot cost the figures.
    std::vector<Export> exports = {{"--json", "figures", o.json_path, figures_json}};
    if (o.chart_path) {
        exports.push_back({"--chart", "chart", *o.chart_path, cost_chart});
        // The other passes' charts go beside the cost chart, named after it ("c-memory.png"),
        // for a comparison of one workload.
        for (const PassRow& row : PASSES) {
            // A pass gets its own file only if it has a chart name, was asked for and there is no
            // sweep. A null chart_name must be ruled out first, since the body makes a std::string
            // of it.
            if (row.chart_name != nullptr && !o.sweep && has_pass(o, row.pass)) {
                exports.push_back({"--chart", std::string(row.chart_name) + " chart",
                                   chart_beside(*o.chart_path, row.chart_name),
                                   pass_chart(row.pass)});
            }
        }
    }
    if (o.html_path) {
        exports.push_back({"--html", "page", *o.html_path, page});
    }
    return exports;
}

Result<PreparedExports> prepare_exports(std::vector<Export> exports,
                                        const std::vector<RunInput>& inputs) {
    PreparedExports prepared;
    prepared.exports = std::move(exports);
    const std::vector<Export>& all = prepared.exports;
    // A deque grows at its end without moving the files already opened in it.
    std::deque<OutputFile>& files = prepared.files;
    for (const Export& e : all) {
        if (Result<void> opened = files.emplace_back().open(e.path); !opened) {
            // Opening a pipe waits for its reader, and a signal may end the wait.
            return fail(process_interruption() != 0
                            ? interrupted() + " before anything was measured"
                            : opened.message(),
                        EXIT_ERROR);
        }
    }
    // All files are open by now, so each pair is compared once: three outputs give 0-1, 0-2 and
    // 1-2. The shared index finds the options to name in the message.
    for (size_t i = 0; i < files.size(); ++i) {
        for (size_t j = i + 1; j < files.size(); ++j) {
            if (files[i].same_file(files[j])) {
                return fail(
                    all[i].option + " and " + all[j].option + " name the same file, " + all[i].path,
                    EXIT_USAGE);
            }
        }
    }
    for (const OutputFile& out : files) {
        // On Linux this link leads to the running executable, whatever path it was started by.
        if (out.same_file_as("/proc/self/exe")) {
            return fail(out.path() + " is this program's own file", EXIT_USAGE);
        }
        for (const RunInput& in : inputs) {
            if (out.same_file_as(in.path)) {
                return fail(out.path() + " is " + in.what + ": it would be lost", EXIT_USAGE);
            }
        }
        static constexpr const char* STREAMS[] = {"standard input", "standard output",
                                                  "standard error"};
        // A regular file would be replaced under any stream that writes to it or reads it; a
        // pipe written in place would mix the figures into standard output's table. A device
        // (/dev/null, a terminal) takes both.
        for (int fd = out.in_place() ? 1 : 0; fd <= (out.in_place() ? 1 : 2); ++fd) {
            if (out.same_file_as(fd) && !out.character_device()) {
                return fail(out.path() + " is where " + STREAMS[fd] + " goes: it would be lost",
                            EXIT_USAGE);
            }
        }
    }
    return prepared;
}

int write_exports(PreparedExports& prepared, const std::string& table, const Finished& finished,
                  const Messages& messages) {
    int status = EXIT_ALL_DONE;
    // Records the error and lets the work go on, so one failed output does not keep the later ones
    // from being written; the status stays EXIT_ERROR even if they succeed.
    auto failed = [&](const std::string& message) {
        messages.say(message);
        status = EXIT_ERROR;
    };
    if (!write_all(1, table)) {
        failed(std::string("cannot write standard output: ") + std::strerror(errno));
    }
    for (size_t i = 0; i < prepared.files.size(); ++i) {
        const Export& e = prepared.exports[i];
        // Looked at before each maker, so that no work starts after a signal. At i == 0 no file
        // has been written yet; later, earlier outputs may have been, and they stay.
        if (process_interruption() != 0) {
            messages.say(interrupted() +
                         (i == 0 ? ": no file written" : ": the rest were not written"));
            return EXIT_ERROR;
        }
        Result<ExportContents> made = e.make(finished, e.path);
        // Asked again before `made` is looked at: making can take long, and a signal during it
        // should be reported as the interruption, not as whatever failure it may have caused.
        // Contents already made are dropped.
        if (process_interruption() != 0) {
            messages.say(interrupted() + ": the " + e.what + " was not written");
            return EXIT_ERROR;
        }
        if (!made) {
            failed(made.message());
        } else if (!made->contents) {
            // Leaving a file alone is not a failure, so the status is unchanged. An empty reason,
            // as from pass_chart, prints nothing.
            if (!made->left_alone.empty()) {
                messages.say(made->left_alone);
            }
        } else if (Result<void> written = prepared.files[i].write(*made->contents); written) {
            messages.notice(e.what + " written to " + prepared.files[i].path());
        } else {
            failed(written.message());
        }
    }
    return status;
}
