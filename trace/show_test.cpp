// What `show` says of a trace made by hand: each section's figures, the pool's limits from
// alloc/pool.h, and the way the trace ended.
#include <gtest/gtest.h>

#include "alloc/pool.h"
#include "trace/show.h"
#include "trace/trace_testing.h"

namespace {

// The parameters are not in the order of the record's fields: the result comes last here but
// second in the record. `argument` carries the address for a free and the alignment for the
// aligned kinds.
TraceRecord call(uint64_t sequence, uint8_t kind, uint64_t size, uint64_t argument,
                 uint64_t result) {
    return {sequence, result, size, argument, kind, 0};
}

// Prepares the bytes and returns the text. The check is an EXPECT because gtest's ASSERT macros
// need a function that returns void, so after a failure the text of whatever was prepared still
// comes back.
std::string shown(const std::string& bytes) {
    PreparedTrace trace;
    std::string error;
    EXPECT_TRUE(trace_prepare_bytes(reinterpret_cast<const unsigned char*>(bytes.data()),
                                    bytes.size(), trace, error))
        << error;
    return trace_show_text(trace);
}

// A line of the text, its label padded to the column.
std::string row(const std::string& label, const std::string& value) {
    // The leading newline ties the label to the start of a line. No newline is added at the end,
    // so `value` may be just the beginning of what follows the label.
    return "\n  " + label + std::string(label.size() < 38 ? 38 - label.size() : 1, ' ') + value;
}

// Eleven records go in and three are left out: the frees of 0x7777 and 0x8888, never handed out,
// and the second free of 0x1010. The remaining eight are numbered from 0, so record 7 becomes call
// 6 and record 8 becomes call 7, the numbers the expected text uses.
TEST(Show, EverySection) {
    // One byte more than the pool's largest request, so the limit itself is tested at its edge.
    const uint64_t above_pool = uint64_t{MAX_TOTAL} - HEADER_SIZE + 1;
    // The explicit length keeps the zero bytes that separate the arguments; without it the string
    // would end after "prog".
    HandTrace t(std::string("prog\0-x\0", 8));
    // The block at 0x1000 lives from call 0 to call 3, a lifetime of 3, so it falls in the row
    // 2-3. The malloc of 0 bytes still counts as a block, and the malloc with result 0 counts as a
    // request that returned null.
    t.block(0, {call(0, TRACE_MALLOC, 0, 0, 0x1000), call(1, TRACE_MALLOC, 5, 0, 0x1010),
                call(2, TRACE_CALLOC, 7, 0, 0x1020), call(3, TRACE_FREE, 0, 0x1000, 0),
                call(4, TRACE_POSIX_MEMALIGN, 100, 64, 0x1040),
                call(5, TRACE_MALLOC, above_pool, 0, 0), call(6, TRACE_FREE, 0, 0x7777, 0)});
    // The first free releases a block of thread 0 after 6 - 1 = 5 calls, which gives the row 4-7.
    // The memalign then brings the live bytes to 7 + 100 + 16 = 123, the peak. Its alignment of 16
    // is not above the pool's, so only the posix_memalign with 64 counts there.
    t.block(1, {call(7, TRACE_FREE, 0, 0x1010, 0), call(8, TRACE_MEMALIGN, 16, 16, 0x1100),
                call(9, TRACE_FREE, 0, 0x1010, 0), call(10, TRACE_FREE, 0, 0x8888, 0)});
    std::string text = shown(t.end().bytes);
    // Most entries join a heading to its rows, so an extra, missing or reordered row between them
    // breaks the match.
    for (const std::string& expected : {
             std::string("command: prog -x\n"),
             std::string("\nended: exit\n"),
             std::string("\ncalls: 8") + row("malloc", "3  (1 returned null)") +
                 row("calloc", "1") + row("free", "2") + row("posix_memalign", "1") +
                 row("memalign", "1") + "\n",
             std::string("\nthreads: 2") + row("thread 0 (tid 100)", "6 calls") +
                 row("thread 1 (tid 101)",
                     "2 calls, of which 1 frees and 0 reallocs of blocks another thread got"),
             std::string("\n\nacross threads:") +
                 row("blocks freed by another thread", "1 (50.0% of the frees)") +
                 row("blocks resized by another thread", "0 (0.0% of the reallocs)") +
                 row("waits of a replay on threads",
                     "2 (1 for a block handed over, 0 for an "
                     "address reused, 1 for a thread's start)"),
             // 0, 5, 7, 100, 16, and the one above the pool's largest (2^31 - 15)
             std::string("\nrequests by size, in bytes asked:") + row("0", "1") + row("4-7", "2") +
                 row("16-31", "1") + row("64-127", "1") + row("1073741824-2147483647", "1") + "\n",
             std::string("\npeak live: 123 bytes asked, in 3 blocks, after call 7 of 8\n"),
             std::string("\nblock lifetimes, in calls from hand-out to release:") +
                 row("2-3", "1") + row("4-7", "1") + row("still live at the end", "3"),
             std::string("\nlargest request: 2147483633 bytes (malloc, call 5)\n"),
             row("free of an address never handed out", "2"),
             row("free of a block already freed", "1 (a double free)"),
             row("above its largest request", "1 (more than 2147483632 bytes"),
             row("alignment above 16", "1"),
             row("calloc", "1 (it would have to zero them)"),
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin\n" << text;
    }
}

// Where two calls tie, the first is named: for the live peak and for the largest request.
// The process's start is shown as its date, to the second.
TEST(Show, TiesNameTheFirstCallAndTheStartIsADate) {
    // The nanoseconds stop just short of the next second, so rounding up instead of cutting off
    // would show 12:27:05.
    HandTrace t("p", [](TraceHeaderFields& h) {
        h.start_realtime_ns = 1798115224ull * 1000000000 + 999999999;  // 2026-12-24 12:27:04.999
    });
    // Live bytes reach 100 + 500 = 600 after call 1, fall to 100, and reach 600 again after call
    // 3. The two requests of 500 bytes differ in kind, so the text shows which of them was chosen.
    t.block(0, {call(0, TRACE_MALLOC, 100, 0, 0x1000), call(1, TRACE_CALLOC, 500, 0, 0x2000),
                call(2, TRACE_FREE, 0, 0x2000, 0), call(3, TRACE_MALLOC, 500, 0, 0x3000),
                call(4, TRACE_FREE, 0, 0x3000, 0)});
    std::string text = shown(t.end().bytes);
    for (const std::string& expected : {
             std::string(", started 2026-12-24 12:27:04 UTC\n"),
             std::string("\npeak live: 600 bytes asked, in 2 blocks, after call 1 of 5\n"),
             std::string("\nlargest request: 500 bytes (calloc, call 1)\n"),
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin\n" << text;
    }
}

// A trace that stops inside a block is still prepared without an error, and only its whole blocks
// are counted. The other two traces hold no calls at all, so they also cover the text for an empty
// trace.
TEST(Show, HowTheRecordingEnded) {
    HandTrace cut;
    cut.block(0, {call(0, TRACE_MALLOC, 1, 0, 0x10)});
    // The length of 4 is given because the literal holds zero bytes.
    std::string cut_bytes = cut.bytes + std::string("\1\0\0\0", 4);  // a block begun, no more
    EXPECT_NE(shown(cut_bytes).find("ended: cut short after 1 whole blocks (the recorded file "
                                    "stopped at offset 121)"),
              std::string::npos)
        << shown(cut_bytes);
    HandTrace immediate;
    // The braces set the remaining fields to zero, so just the ending and the exit code matter.
    TraceEnd e{};
    e.ending = TRACE_ENDED_IMMEDIATE;
    e.exit_code = 3;
    immediate.writer.end(e);
    EXPECT_NE(shown(immediate.bytes).find("ended: _exit(3)\n"), std::string::npos);
    HandTrace exec;
    exec.writer.exec("/bin/true", 0);
    EXPECT_NE(shown(exec.bytes).find("ended: exec /bin/true\n"), std::string::npos);
}

// The image's times as the trace has them, or why it has none.
TEST(Show, TheImagesTimes) {
    HandTrace timed;
    // The times are in nanoseconds and shown in milliseconds with one decimal: 1800060000 is
    // 1800.06 ms and rounds to 1800.1.
    TraceEnd e{0, 0, 0, 0, 0, TRACE_ENDED_EXIT, -1, 0, {2500000000, 1800060000, 300000}};
    timed.writer.end(e);
    // This trace is ended properly, so its missing times come from the version and not from a cut.
    HandTrace old("p", [](TraceHeaderFields& h) { h.version = 1; });
    old.end();
    // `end` is never called on this one, which is what makes it a cut trace.
    HandTrace cut;
    cut.block(0, {call(0, TRACE_MALLOC, 1, 0, 0x10)});
    const struct {
        const char* name;
        std::string bytes;
        const char* line;
    } cases[] = {
        {"recorded", timed.bytes,
         "\ntime: 2500.0 ms wall, 1800.1 ms user CPU, 0.3 ms system CPU\n"},
        {"version 1", old.bytes, "\ntime: not recorded (a trace of version 1)\n"},
        {"cut", cut.bytes, "\ntime: not known (the process ended before its recording did)\n"},
    };
    for (const auto& c : cases) {
        std::string text = shown(c.bytes);
        EXPECT_NE(text.find(c.line), std::string::npos) << c.name << "\n" << text;
    }
}

// The command line and the exec path come from the traced program: their escape sequences,
// control characters and invalid UTF-8 are shown escaped, never raw.
TEST(Show, OutsideBytesAreEscaped) {
    const char COMMAND[] = "prog\0\x1b[31mX\x1b]0;T\a\xff";  // and the final '\0'
    // `sizeof` counts the embedded zero byte and the final one, so both arguments arrive complete.
    HandTrace t(std::string(COMMAND, sizeof COMMAND));
    // The last two bytes form one valid UTF-8 character, in contrast to the lone \xff in the
    // command.
    t.writer.exec("/bin/\x1b[2J\xc3\xa9", 0);
    std::string text = shown(t.bytes);
    for (const std::string& expected : {
             std::string("command: prog \\x1b[31mX\\x1b]0;T\\x07\\xff\n"),
             std::string("\nended: exec /bin/\\x1b[2J\xc3\xa9\n"),  // valid UTF-8 kept
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin\n" << text;
    }
    // Searches the whole text, so a raw byte in any other section would fail too.
    EXPECT_EQ(text.find_first_of("\x1b\a\xff"), std::string::npos) << text;
}

}  // namespace
