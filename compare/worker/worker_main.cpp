#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "compare/model/exit_status.h"
#include "compare/model/messages.h"
#include "compare/worker/measures.h"
#include "compare/worker/worker.h"
#include "sys/result.h"
#include "sys/write_all.h"

namespace {

// The one line a failed worker writes to `fd` ({"failed": message}) and, for whoever runs it
// by hand, its message on standard error; its status.
int failed(int fd, const Failure& failure) {
    std::string said = std::string(PROGRAM_NAME) + ": " + failure.message + "\n";
    bool shown = sys_write_all(2, said.data(), said.size());
    (void)shown;  // nowhere left to say it
    std::string line = nlohmann::json{{"failed", failure.message}}.dump(
                           -1, ' ', false, nlohmann::json::error_handler_t::replace) +
                       "\n";
    bool written = sys_write_all(fd, line.data(), line.size());
    (void)written;  // the status tells the parent what happened
    return failure.status;
}

// Address space held through the run and given back before its figures are put together:
// under a memory limit the heaps may take all there is, and the figures, which say that they
// refused requests, still need room. (A JSON value that runs out of memory while it is
// destroyed ends the process.) It is never touched, so it costs no memory.
class FiguresRoom {
  public:
    static constexpr size_t BYTES = size_t{64} << 20;
    FiguresRoom() {
        room_ = mmap(nullptr, BYTES, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    ~FiguresRoom() { give_back(); }
    FiguresRoom(const FiguresRoom&) = delete;
    FiguresRoom& operator=(const FiguresRoom&) = delete;
    void give_back() {
        if (room_ != MAP_FAILED) {
            munmap(room_, BYTES);
            room_ = MAP_FAILED;
        }
    }

  private:
    void* room_;
};

// The worker's run of its arguments: the figures' line to write, or why there is none.
Result<std::string> worker_run(const std::vector<std::string>& args, FiguresRoom& room) {
    const Contender* c = args.empty() ? nullptr : worker_contender(args[0]);
    if (c == nullptr) {
        return fail("a worker takes a known contender and a workload", WORKER_USAGE);
    }
    ComparedWorkload w;  // the contender's name alone: the report's workload
    // A pass may follow the name; the timing pass without one.
    Pass pass = Pass::TIMING;
    size_t first = 1;
    if (args.size() > 1 && pass_named(args[1])) {
        pass = *pass_named(args[1]);
        first = 2;
    }
    if (args.size() > first) {
        Result<ComparedWorkload> given = compared_workload_from_arguments(
            std::vector<std::string>(args.begin() + static_cast<ptrdiff_t>(first), args.end()));
        if (!given) {
            return fail("worker: " + given.message(), WORKER_USAGE);
        }
        w = *given;
    }
    Result<WorkerFigures> figures = run_worker(*c, w, pass);
    room.give_back();
    if (!figures) {
        return figures.failure();
    }
    return to_json(*figures).dump() + "\n";
}

}  // namespace

std::vector<std::string> worker_arguments(const std::string& contender, const ComparedWorkload& w,
                                          Pass pass) {
    std::vector<std::string> args = {"--worker", contender, pass_name(pass)};
    for (std::string& field : workload_arguments(w)) {
        args.push_back(std::move(field));
    }
    return args;
}

int worker_main(const std::vector<std::string>& args) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    measures_count_continues();
    // Standard output carries the figures only: the workload's own lines (the report's
    // "error" for each refused request) go nowhere, since the refusals are counted.
    int figures_fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
    int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (figures_fd < 0 || nowhere < 0 || dup2(nowhere, 1) < 0 || close(nowhere) != 0) {
        return failed(figures_fd >= 0 ? figures_fd : 1,
                      fail(std::string("worker: ") + std::strerror(errno), WORKER_FAILED));
    }
    FiguresRoom room;
    std::optional<Result<std::string>> line;
    try {
        line.emplace(worker_run(args, room));
    } catch (const std::bad_alloc&) {
        // The heap ran out before the run could finish: it has no figures to give.
        line.reset();
        room.give_back();
    }
    if (!line) {
        try {
            return failed(figures_fd,
                          fail("worker: no memory left for its figures", WORKER_OUT_OF_MEMORY));
        } catch (const std::bad_alloc&) {
            return WORKER_OUT_OF_MEMORY;  // not even room to say so: the status says it
        }
    }
    if (!*line) {
        return failed(figures_fd, line->failure());
    }
    std::fflush(stdout);
    if (!sys_write_all(figures_fd, (*line)->data(), (*line)->size()) || close(figures_fd) != 0) {
        return failed(2,
                      fail(std::string("worker: cannot write its figures: ") + std::strerror(errno),
                           WORKER_FAILED));
    }
    return WORKER_DONE;
}

std::string worker_failure_message(const std::string& output) {
    size_t end = output.find_last_not_of('\n');
    if (end == std::string::npos) {
        return "";
    }
    size_t start = output.rfind('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    nlohmann::json j =
        nlohmann::json::parse(output.begin() + static_cast<ptrdiff_t>(start),
                              output.begin() + static_cast<ptrdiff_t>(end) + 1, nullptr, false);
    if (!j.is_object() || !j.contains("failed") || !j["failed"].is_string()) {
        return "";
    }
    return j["failed"].get<std::string>();
}
