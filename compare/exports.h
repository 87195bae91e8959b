// The comparison's outputs besides the table, one row each, as hyperfine's export manager keeps
// them: the list is built from the options, every file is checked before anything is measured,
// and each is made and written at the end from what the comparison found. A new output format
// is one row in exports_of and the maker of its contents.
#pragma once

#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "compare/model/messages.h"
#include "compare/options.h"
#include "compare/report/output_file.h"
#include "compare/results/document.h"
#include "sys/result.h"

// What the makers make the outputs from: the comparison as it finished.
struct Finished {
    const Options& options;
    const std::vector<PointResult>& points;
    const std::vector<const Contender*>& contenders;  // those that ran, in their order
    nlohmann::json machine;                           // describe_machine
    nlohmann::json settings;                          // settings_json
    nlohmann::json described_contenders;              // describe_contenders, of those asked for
    std::vector<std::string> notes;                   // under the table
};

// What goes into an output: its contents, or nothing with the reason, said as it is, for which
// the file is left as it was.
struct ExportContents {
    std::optional<std::string> contents;
    std::string left_alone;  // "no chart: no contender gave valid figures; c.png is left ..."
};
using ExportMaker = std::function<Result<ExportContents>(const Finished&, const std::string& path)>;

// One output.
struct Export {
    std::string option;  // the option that names it, for the messages: "--json"
    std::string what;    // what it holds, for the messages: "figures", "memory chart"
    std::string path;
    ExportMaker make;
};

// The outputs that `o` asks for, in the order they are written: the JSON, the cost chart and
// beside it the other passes' charts (for a comparison of one workload), the page.
std::vector<Export> exports_of(const Options& o);

// A file the run reads, which no output may replace: its path and what it is ("the trace").
struct RunInput {
    std::string path;
    std::string what;
};

// The outputs, checked and in their order.
struct PreparedExports {
    std::vector<Export> exports;
    std::deque<OutputFile> files;  // one for each export, in its order
};

// Checks the outputs before anything is measured: each can be written (OutputFile::open), no
// two are the same file ("--json and --chart name the same file, x"), and none is this
// program's own file, one of its standard streams (a rename would replace the file a stream
// writes to, or the table would be lost) or one of `inputs`. A failure with EXIT_USAGE for
// those, EXIT_ERROR for a file that cannot be written.
Result<PreparedExports> prepare_exports(std::vector<Export> exports,
                                        const std::vector<RunInput>& inputs = {});

// Writes the table to standard output, then each output from its maker, each whatever became
// of the others, telling `messages` what was written ("figures written to f.json") or left
// alone; stops at an interruption. EXIT_ALL_DONE, or EXIT_ERROR if an output could not be
// made or written or the program was interrupted.
int write_exports(PreparedExports& prepared, const std::string& table, const Finished& finished,
                  const Messages& messages);
