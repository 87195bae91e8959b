/*
 * Turns a recorder's raw trace into the kept one, in steps that can start while the raw file still
 * grows. Each advance opens the file, lets the reader walk the blocks past the last position, and
 * receives them through a visitor that gathers, compresses and writes them. The reader's summary,
 * the writer and the position live on between calls in one state object, so a later call continues
 * the same output. Call advance as often as wanted, then finish, which copies the rest and adds
 * the END block. A failure while copying is final.
 */
#include "trace/finalize.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "trace/reader.h"
#include "trace/writer.h"

namespace {

constexpr size_t BATCH_BLOCKS = 64;  // blocks compressed at once, 4 MiB of records

// Writes each block again as it is read. Record blocks are gathered in batches, compressed
// on several threads at once and written in their order.
class Copier : public TraceVisitor {
  public:
    // One compressor for each worker thread: 4 CPUs give 3, 16 give 8, and 1 CPU, or a count of 0
    // when it is not known, gives 1.
    Copier(TraceWriter& writer, bool compress) : writer_(writer), compress_(compress) {
        // Leaves a CPU to the command, which may still run.
        unsigned cores = std::thread::hardware_concurrency();
        compressors_.resize(std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 8u));
    }

    bool header(const TraceSummary& summary, std::string& error) override {
        if (!writer_.header(summary.header, summary.command)) {
            return write_failed(error);
        }
        return true;
    }

    bool records(const TraceBlockPrefix& block, const TraceRecord* /*records*/, uint32_t count,
                 const unsigned char* encoded, size_t encoded_bytes, uint64_t /*offset*/,
                 std::string& error) override {
        if (used_ == batch_.size()) {
            batch_.emplace_back();
        }
        // The encoded bytes are copied because compression happens in a later flush, after this
        // call has returned. The 64th block fills the batch and flushes it at once.
        Gathered& g = batch_[used_++];
        g.prefix = block;
        g.count = count;
        g.records.assign(reinterpret_cast<const char*>(encoded), encoded_bytes);
        return used_ < BATCH_BLOCKS || flush(error);
    }

    // The batch is flushed first, so that the EXEC block lands after the records read before it
    // and records_ already counts them: blocks of 3000 and 1 records give 3001. There is no result
    // to return a failure through, so it is kept with its errno, and the next flush reports it.
    void exec(const std::string& path, const TraceTimes& times, uint64_t /*offset*/) override {
        std::string ignored;
        if (!failed_ &&
            (!flush(ignored) || !writer_.exec(path, static_cast<uint32_t>(records_), times))) {
            failed_ = true;
            errno_ = errno;
        }
    }

    // Compresses and writes the blocks gathered so far.
    bool flush(std::string& error) {
        if (failed_) {
            errno = errno_;
            return write_failed(error);
        }
        std::vector<std::thread> workers;
        size_t step = compressors_.size();
        // Worker w takes blocks w, w + step, w + 2 * step and so on; with 3 compressors the first
        // takes 0, 3, 6. No two workers share a block or a compressor, so no lock is needed, as
        // long as batch_ and used_ stay unchanged until the joins.
        for (size_t w = 0; w < step && w < used_; ++w) {
            workers.emplace_back([this, w, step] {
                for (size_t i = w; i < used_; i += step) {
                    Gathered& g = batch_[i];
                    compressors_[w].payload(
                        g.prefix, writer_.version(),
                        reinterpret_cast<const unsigned char*>(g.records.data()), g.records.size(),
                        compress_, g.payload, g.type);
                }
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
        size_t used = used_;
        // Empties the batch but keeps its slots; the loop below goes by the saved count and writes
        // in the order read, whichever worker was done first.
        used_ = 0;
        for (size_t i = 0; i < used; ++i) {
            const Gathered& g = batch_[i];
            if (!writer_.block(g.type, g.count, g.payload)) {
                failed_ = true;
                errno_ = errno;
                return write_failed(error);
            }
            records_ += g.count;
        }
        return true;
    }

    bool failed() const { return failed_; }
    int saved_errno() const { return errno_; }

  private:
    struct Gathered {
        TraceBlockPrefix prefix;
        uint32_t count;
        std::string records;
        std::string payload;
        uint32_t type;
    };

    // Reads errno, so it must come right after the failed call, or after errno has been restored.
    bool write_failed(std::string& error) {
        error = std::string("cannot write: ") + std::strerror(errno);
        failed_ = true;
        return false;
    }

    TraceWriter& writer_;
    bool compress_;
    bool failed_ = false;
    int errno_ = 0;
    // Records written over the whole trace, not only in this batch.
    uint64_t records_ = 0;
    std::vector<Gathered> batch_;  // slots kept, so their memory is reused batch to batch
    size_t used_ = 0;
    std::vector<TraceCompressor> compressors_;
};

}  // namespace

struct TraceFinisher::State {
    std::string raw;
    // Must stay declared before copier, which holds a reference to it.
    TraceWriter writer;
    Copier copier;
    TraceSummary summary;
    uint64_t next = 0;  // where the next read starts; 0 before the header
    bool failed = false;

    State(std::string path, int fd, bool compress)
        : raw(std::move(path)), writer(fd), copier(writer, compress) {}
};

TraceFinisher::TraceFinisher(std::string raw, int out_fd, bool compress)
    : state_(new State(std::move(raw), out_fd, compress)) {}

TraceFinisher::~TraceFinisher() {
    delete state_;
}

uint64_t TraceFinisher::copied_bytes() const {
    return state_->next;
}

bool TraceFinisher::advance(std::string& error, uint64_t most_bytes) {
    State& s = *state_;
    // After a failure some blocks past next may already be written, so another try could write
    // them twice.
    if (s.failed) {
        error = s.raw + ": could not be finished";
        return false;
    }
    TraceFileBytes file;
    if (!file.open(s.raw, error)) {
        s.failed = true;
        return false;
    }
    uint64_t size = file.size();
    uint64_t from = s.next;
    // The recorder writes its header with one write; until it is all there, wait.
    if (s.next == 0) {
        std::string ignored;
        // The header's length is in its bytes 12 to 15, hence the 16 needed first. A short header
        // is no error here: next stays 0, which finish checks.
        const unsigned char* head = size < 16 ? nullptr : file.fetch(0, 16, ignored);
        if (head == nullptr || size < trace_get_u32(head + 12)) {
            return true;
        }
        from = trace_get_u32(head + 12);
    }
    if (size <= s.next) {
        return true;
    }
    // At least the longest block, so that each call gets on.
    most_bytes = std::max<uint64_t>(most_bytes, TRACE_BLOCK_HEADER_BYTES + TRACE_MAX_BLOCK_PAYLOAD);
    // Compared by subtraction, since from + most_bytes would overflow with the default UINT64_MAX.
    // Counting from the header's end on the first call leaves a whole longest block its room.
    if (size - from > most_bytes) {
        file.stop_at(from + most_bytes);
        size = file.size();
    }
    bool ok = trace_read_more(file, s.next, s.copier, s.summary, error);
    std::string flush_error;
    // Flushed even when the batch is not full, so that next never passes a block still unwritten;
    // this also brings out a failure kept by exec.
    if (ok && !s.copier.flush(flush_error)) {
        ok = false;
        error = flush_error;
    }
    if (!ok) {
        error = s.raw + ": " + error;
        s.failed = true;
        return false;
    }
    // When the read stopped inside a block, the next one starts again at that block's beginning.
    s.next = s.summary.cut ? s.summary.cut_offset : size;
    return true;
}

bool TraceFinisher::finish(FinalizedTrace& info, std::string& error) {
    info = FinalizedTrace{};
    if (!advance(error)) {
        return false;
    }
    State& s = *state_;
    if (s.next == 0) {
        // The header never came whole: read it to say why.
        TraceSummary summary;
        if (trace_read_file(s.raw, s.copier, summary, error)) {
            error = s.raw + ": no header";
        }
        return false;
    }
    const TraceSummary& summary = s.summary;
    TraceEnd end = summary.end;
    // Without the recorder's own END, the totals come from the blocks read, and exit_code is -1
    // because no code is known.
    if (!summary.has_end) {
        end = TraceEnd{};
        end.records = summary.records;
        end.record_blocks = summary.record_blocks;
        end.threads = summary.threads;
        end.exit_code = -1;
        end.ending = summary.cut ? TRACE_ENDED_CUT : TRACE_ENDED_EXEC;
        end.cut_offset = summary.cut ? summary.cut_offset : 0;
        end.times = summary.cut ? TraceTimes{} : summary.exec_times;  // a cut one's are not known
    }
    if (!s.writer.end(end)) {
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
    info.missed_calls = end.missed_calls;
    info.lost = end.lost;
    info.raw_bytes = summary.file_bytes;
    // Taken after the END block is written, so that it is counted too.
    info.bytes = s.writer.bytes_written();
    return true;
}

// With no advance before it, finish copies the whole file in its own advance, which has no limit.
bool trace_finalize(const std::string& raw, int out_fd, bool compress, FinalizedTrace& info,
                    std::string& error) {
    TraceFinisher finisher(raw, out_fd, compress);
    return finisher.finish(info, error);
}
