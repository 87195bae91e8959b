#include "trace/finalize.h"

#include <cerrno>
#include <cstring>

#include "trace/reader.h"
#include "trace/writer.h"

namespace {

// Writes each block again as it is read.
class Copier : public TraceVisitor {
  public:
    Copier(TraceWriter& writer, bool compress) : writer_(writer), compress_(compress) {}

    bool header(const TraceSummary& summary, std::string& error) override {
        if (!writer_.header(summary.header, summary.command)) {
            error = std::string("cannot write: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

    bool records(uint32_t thread, uint32_t tid, const unsigned char* records, uint32_t count,
                 uint64_t /*offset*/, std::string& error) override {
        if (!writer_.records(thread, tid, records, count, compress_)) {
            error = std::string("cannot write: ") + std::strerror(errno);
            failed_ = true;
            return false;
        }
        records_ += count;
        return true;
    }

    void exec(const std::string& path, uint64_t /*offset*/) override {
        if (!failed_ && !writer_.exec(path, static_cast<uint32_t>(records_))) {
            failed_ = true;
            errno_ = errno;
        }
    }

    bool failed() const { return failed_; }
    int saved_errno() const { return errno_; }

  private:
    TraceWriter& writer_;
    bool compress_;
    bool failed_ = false;
    int errno_ = 0;
    uint64_t records_ = 0;
};

}  // namespace

bool trace_finalize(const std::string& raw, int out_fd, bool compress, FinalizedTrace& info,
                    std::string& error) {
    info = FinalizedTrace{};
    TraceWriter writer(out_fd);
    Copier copier(writer, compress);
    TraceSummary summary;
    if (!trace_read_file(raw, copier, summary, error)) {
        return false;
    }
    if (copier.failed()) {
        error = "cannot write: " + std::string(std::strerror(copier.saved_errno()));
        return false;
    }
    TraceEnd end = summary.end;
    if (!summary.has_end) {
        end = TraceEnd{};
        end.records = summary.records;
        end.record_blocks = summary.record_blocks;
        end.threads = summary.threads;
        end.exit_code = -1;
        end.ending = summary.cut ? TRACE_ENDED_CUT : TRACE_ENDED_EXEC;
        end.cut_offset = summary.cut ? summary.cut_offset : 0;
    }
    if (!writer.end(end)) {
        error = "cannot write: " + std::string(std::strerror(errno));
        return false;
    }
    info.header = summary.header;
    info.command = summary.command;
    info.records = summary.records;
    info.ending = end.ending;
    info.cut = end.ending == TRACE_ENDED_CUT;
    info.cut_offset = end.cut_offset;
    info.exec_path = summary.exec_path;
    info.raw_bytes = summary.file_bytes;
    info.bytes = writer.bytes_written();
    return true;
}
