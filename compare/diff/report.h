// What `zalo_compare --diff` prints: a table of the changes for each point, the geometric
// mean and the count of each verdict, the figures not compared and why, and the differences
// between the documents that were noted or accepted. Every text that came from the files (a
// contender's name, a field's value, a trace's command line) is escaped (printable_text).
#pragma once

#include <string>

#include "compare/diff/change.h"

// The report of `result`, with `old_path` and `new_path` naming the files (escaped here too).
std::string diff_report(const DiffResult& result, const std::string& old_path,
                        const std::string& new_path, const DiffOptions& options);

// Why the documents are not compared: "the documents differ in machine.kernel (\"Linux 6.1\"
// in OLD, \"Linux 6.2\" in NEW); --allow-different machine compares them all the same", one
// line, escaped. Empty when result.refused is false.
std::string diff_refusal(const DiffResult& result);

// "5%" or "2.5%".
std::string percent_text(double fraction);
