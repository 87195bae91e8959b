// `zalo_trace show`: what a prepared trace holds, as text for people: the process, how its
// recording ended, calls by kind, threads, requests by power-of-two size, the peak of live
// bytes and when, block lifetimes, the largest request, what was left out, and what the
// pool (alloc/pool.h) could not serve as asked. The recorded command line and exec path pass
// through printable_text (trace/printable.h): a trace's bytes never reach a terminal raw.
#pragma once

#include <string>

#include "trace/replay.h"

std::string trace_show_text(const PreparedTrace& trace);
