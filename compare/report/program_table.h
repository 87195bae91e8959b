// A trace's replay in the program's terms as a table: per heap the time its calls would take
// in the recorded program (the cold round), their share of the recorded run, the difference
// to libc's and that difference's share, and a line saying what it comes to.
#pragma once

#include <string>

#include "compare/report/table.h"
#include "compare/results/program_terms.h"

// "heap calls: 38% of the run under libc; jemalloc would save about 25% of it (78 ms)", or
// what is said in its place when the run's time, libc's figures or a saving are missing.
std::string program_verdict(const ProgramTerms& p);

// The table of `p`, the program's terms of the trace of `w`, with program_verdict first under
// it.
Table program_table(const ComparedWorkload& w, const ProgramTerms& p);
