// Test support for trace/: a private directory, files in and out, traces made by hand, the
// real zalo_trace run with its two streams apart, and a trace's records in their order.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "process/process.h"
#include "testing/program_setup.h"
#include "testing/temp_dir.h"
#include "trace/format.h"
#include "trace/reader.h"
#include "trace/writer.h"

// A directory of its own for each test, removed at the end: the trace tests' name for the
// tests' one TempDir.
using TraceTempDir = TempDir;

inline std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void put_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A record, encoded as a trace of `version` holds it.
inline std::string encoded(const TraceRecord& r, uint32_t version = TRACE_VERSION) {
    std::string bytes(TRACE_RECORD_BYTES, '\0');
    bytes.resize(trace_encode_record(reinterpret_cast<unsigned char*>(bytes.data()), r, version));
    return bytes;
}

// A trace made by hand: a header, then blocks of records per thread, then an END block. Of
// version 2 unless the header's fields are changed: one sequence across threads, which a
// test writes out by hand (version 3's numbers per address slot have tests of their own).
inline constexpr uint32_t HAND_TRACE_VERSION = 2;

struct HandTrace {
    std::string bytes;
    TraceWriter writer{bytes};
    uint64_t records = 0;
    uint64_t blocks = 0;
    uint32_t threads = 0;
    uint64_t clock_ns = 1000;  // the next block's first time

    explicit HandTrace(const std::string& command = std::string("prog\0arg\0", 9))
        : HandTrace(command, [](TraceHeaderFields&) {}) {}
    // With the header's fields as `change` leaves them (the lengths are the command's).
    template <typename Change>
    HandTrace(const std::string& command, Change change) {
        TraceHeaderFields fields = trace_header_fields(4242, TRACE_ORIGIN_EXEC, command);
        fields.version = HAND_TRACE_VERSION;
        change(fields);
        writer.header(fields, command);
    }
    // A block of `thread`'s records; its times, 1000 ns a record from the last block's
    // (version 3), unless given.
    HandTrace& block(uint32_t thread, const std::vector<TraceRecord>& rs, bool compress = false,
                     uint64_t first_ns = 0, uint64_t last_ns = 0) {
        std::string packed;
        for (const TraceRecord& r : rs) {
            packed += encoded(r, writer.version());
        }
        if (first_ns == 0 && last_ns == 0) {
            first_ns = clock_ns;
            last_ns = clock_ns += 1000 * rs.size();
        }
        writer.records({thread, 100 + thread, first_ns, last_ns},
                       reinterpret_cast<const unsigned char*>(packed.data()), packed.size(),
                       static_cast<uint32_t>(rs.size()), compress);
        records += rs.size();
        ++blocks;
        threads = std::max(threads, thread + 1);
        return *this;
    }
    HandTrace& end(uint32_t ending = TRACE_ENDED_EXIT) {
        TraceEnd e{};
        e.records = records;
        e.record_blocks = blocks;
        e.threads = threads;
        e.ending = ending;
        e.exit_code = -1;
        e.cut_offset = ending == TRACE_ENDED_CUT ? 1 : 0;
        writer.end(e);
        return *this;
    }
};

// Every record of a trace with its thread, in sequence order.
struct OrderedRecord {
    TraceRecord record;
    uint32_t thread;
};

class RecordList : public TraceVisitor {
  public:
    std::vector<OrderedRecord> all;
    bool records(const TraceBlockPrefix& block, const TraceRecord* records, uint32_t count,
                 const unsigned char*, size_t, uint64_t, std::string&) override {
        for (uint32_t i = 0; i < count; ++i) {
            all.push_back({records[i], block.thread});
        }
        return true;
    }
    void sort() {
        std::sort(all.begin(), all.end(), [](const OrderedRecord& a, const OrderedRecord& b) {
            return a.record.sequence < b.record.sequence;
        });
    }
};

#ifdef ZALO_TRACE
// The real zalo_trace with `args`, in `directory`, its two output streams apart, with
// `env` added to this process's environment.
inline ProcessResult run_zalo_trace(const std::vector<std::string>& args,
                                    const std::string& directory = "",
                                    const std::vector<std::string>& env = {},
                                    const std::string& program = ZALO_TRACE) {
    return process_run(program_setup(program, args, directory, env, std::chrono::minutes(2)));
}
#endif
