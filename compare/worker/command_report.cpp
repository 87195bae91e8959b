/*
 * Turns the runner's text back into one RunnerLine per command. The text is cut at newlines, and
 * each line is walked once from left to right, key by key, into two arrays indexed like
 * RUNNER_KEYS: numbers in one, decoded bytes in the other. Only when the whole line has matched
 * are the figures filled from them. The first bad line fails the whole report, dropping the lines
 * already read.
 */
#include "compare/worker/command_report.h"

#include <climits>

#include "compare/model/decimal.h"
#include "compare/worker/command_runner.h"

namespace {

// The bytes of a hexadecimal text, or nothing with `ok` false.
std::string from_hex(const std::string& hex, bool& ok) {
    // An empty text is valid and gives no bytes, as when nothing was left running. Digits must be
    // lower case, as the runner writes them: "4a" gives 4 * 16 + 10 = 74, while "4A" clears `ok`
    // and ends the loop.
    std::string bytes;
    ok = hex.size() % 2 == 0;
    auto digit = [&](char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        ok = false;
        return 0;
    };
    for (size_t i = 0; ok && i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
    }
    return bytes;
}

Result<RunnerLine> line_read(const std::string& line) {
    RunnerLine r;
    size_t blank = line.find(' ');
    r.test = line.substr(0, blank);
    if (r.test != RUNNER_RUN_TEST && r.test != RUNNER_START_UP_TEST) {
        return fail("a line of the runner's report names no test: " + r.test);
    }
    uint64_t values[RUNNER_KEY_COUNT] = {};
    std::string texts[RUNNER_KEY_COUNT];
    // `at` stays on the blank before the next key, or is npos once the line is used up; npos must
    // be tested before compare(), which throws on a position past the end.
    size_t at = blank;
    for (int k = 0; k < RUNNER_KEY_COUNT; ++k) {
        std::string key = std::string(" ") + RUNNER_KEYS[k] + "=";
        if (at == std::string::npos || line.compare(at, key.size(), key) != 0) {
            return fail(std::string("the runner's report lacks ") + RUNNER_KEYS[k]);
        }
        at += key.size();
        size_t end = line.find(' ', at);
        std::string value = line.substr(at, end == std::string::npos ? end : end - at);
        at = end;
        std::string_view name = RUNNER_KEYS[k];
        if (name.ends_with("_hex")) {
            bool ok = false;
            texts[k] = from_hex(value, ok);
            if (!ok) {
                return fail(std::string("the runner's ") + RUNNER_KEYS[k] + " is not hexadecimal");
            }
            continue;
        }
        Result<uint64_t> n = parse_decimal(value, 0, UINT64_MAX);
        if (!n) {
            return fail(std::string("the runner's ") + RUNNER_KEYS[k] + ": " + n.message());
        }
        values[k] = *n;
    }
    // After the last key `at` must be npos, or text follows it. The two INT_MAX bounds keep the
    // casts to int below from changing the value.
    if (at != std::string::npos || values[RUNNER_STATUS] > INT_MAX ||
        values[RUNNER_START_ERROR] > INT_MAX) {
        return fail("the runner's report has a figure out of range or more than its keys");
    }
    r.start_error = static_cast<int>(values[RUNNER_START_ERROR]);
    r.ended = values[RUNNER_ENDED] != 0;
    r.timed_out = values[RUNNER_TIMED_OUT] != 0;
    CommandFigures c;
    // The raw status from wait4, not an exit code: a command that exits with 3 arrives here as 768
    // on Linux.
    c.status = static_cast<int>(values[RUNNER_STATUS]);
    c.wall_ns = values[RUNNER_WALL_NS];
    c.all_ended_ns = values[RUNNER_ALL_ENDED_NS];
    c.user_ns = values[RUNNER_USER_NS];
    c.system_ns = values[RUNNER_SYSTEM_NS];
    c.floor_rss_kb = values[RUNNER_FLOOR_RSS_KB];
    c.reaped = values[RUNNER_REAPED];
    c.left_running = values[RUNNER_LEFT_RUNNING];
    c.left_names = texts[RUNNER_LEFT_NAMES_HEX];
    c.stderr_bytes = values[RUNNER_STDERR_BYTES];
    c.stderr_tail = texts[RUNNER_STDERR_TAIL_HEX];
    TestFigures& t = r.figures;
    t.round_ns = {c.wall_ns};
    // A command may wait for its input or its disk: its wall time passing its CPU time says
    // nothing of contention, so the rule of a round that lost time is not applied.
    t.round_cpu_ns = {-1};
    t.round_stopped = {false};
    t.fill = {0};
    // The largest peak of any single reaped process, not a sum; the floor goes beside it in
    // floor_rss_kb and is not subtracted here.
    t.peak_rss_kb = values[RUNNER_MAX_RSS_KB];
    t.resources = {values[RUNNER_MINOR_FAULTS], values[RUNNER_MAJOR_FAULTS],
                   values[RUNNER_VOLUNTARY], values[RUNNER_INVOLUNTARY]};
    t.command = c;
    r.figures.command->stdout_bytes = values[RUNNER_STDOUT_BYTES];
    r.figures.command->stdout_hash = values[RUNNER_STDOUT_HASH];
    return r;
}

}  // namespace

// An empty text gives an empty list, not a failure, so a caller that needs a line must check for
// it.
Result<std::vector<RunnerLine>> runner_report_read(const std::string& text) {
    std::vector<RunnerLine> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            return fail("the runner's report ends inside a line");
        }
        Result<RunnerLine> line = line_read(text.substr(start, end - start));
        if (!line) {
            return line.failure();
        }
        lines.push_back(std::move(*line));
        start = end + 1;
    }
    return lines;
}
