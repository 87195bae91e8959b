// The environment a worker runs in: this program's, less the variables that tune a heap or the
// dynamic loader, so that what a user has set for other work cannot change the figures unseen.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.h"

// Whether the variable of that name tunes a heap or the dynamic loader: every LD_ variable
// (LD_PRELOAD, LD_AUDIT, LD_LIBRARY_PATH, LD_BIND_NOW, ...), and those of each contender's
// tuning column (compare/model/contenders.def): glibc's GLIBC_TUNABLES and MALLOC_ variables
// (MALLOC_PERTURB_, MALLOC_ARENA_MAX, ...; also jemalloc's MALLOC_CONF), jemalloc's
// JE_MALLOC_CONF and _RJEM_MALLOC_CONF, gperftools' TCMALLOC_, HEAPPROFILE, HEAPCHECK and
// PERFTOOLS_ variables, mimalloc's MIMALLOC_, scudo's SCUDO_OPTIONS and tbbmalloc's
// TBB_MALLOC_ variables.
bool tunes_heap_or_loader(std::string_view name);

// The workers' environment and what was done to it.
struct WorkerEnvironment {
    std::vector<std::string> entries;  // "NAME=value", in this program's order
    std::vector<std::string> removed;  // names left out
    std::vector<std::string> kept;     // "NAME=value" of those kept as asked, though they tune
};

// `environment` ("NAME=value" entries) less every variable that tunes a heap or the loader,
// but those named in `keep`. LD_PRELOAD is always left out: each contender sets its own.
WorkerEnvironment worker_environment(const std::vector<std::string>& environment,
                                     const std::vector<std::string>& keep);

// This process's environment as "NAME=value" entries.
std::vector<std::string> this_environment();

// Whether `name` can be kept with --keep-env: a failure saying why not when it is not a
// variable name, LD_PRELOAD (each contender sets its own), or not one that would be removed.
Result<void> keep_check(std::string_view name);

// For the JSON: {"removed": [names], "kept": {"NAME": "value"}}.
nlohmann::json to_json(const WorkerEnvironment& e);

// "removed from the workers' environment: GLIBC_TUNABLES, MALLOC_PERTURB_"; with kept ones
// "kept in the workers' environment as asked: MALLOC_CONF"; empty when neither.
std::string environment_notice(const WorkerEnvironment& e);
