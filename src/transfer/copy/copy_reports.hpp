// What the copy engine tells while it works: its progress events, the "Checking" heartbeat of a comparison hash,
// and the time and path texts of its ledger lines.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "records/status.hpp"
#include "runtime/events.hpp"
#include "runtime/result.hpp"
#include "state/jobs.hpp"
#include "transfer/copy/copy_engine.hpp"
#include "transfer/progress_events.hpp"

namespace roro::transfer::copying {

// A path as the ledger and the texts show it: ill-formed bytes replaced by U+FFFD.
std::string path_text(const std::filesystem::path &path);

// The clock's Unix seconds for a ledger line; 0 before 1970.
std::int64_t ledger_now(const CopyEngineInputs &inputs);

// A report of the job with the engine's counters as its totals done.
records::TransferProgress progress_of(const ProgressSubject &subject, std::string_view status, std::string current,
                                      const CopyCounters &counters, std::string message);

// What a comparison hash reports while it runs: "Checking" with the item and the counters.
struct HeartbeatContext {
  std::shared_ptr<runtime::EventSink> events;
  const ProgressSubject *subject = nullptr;
  std::string current_file;
  CopyCounters counters;
};

// The SHA-256 of `path` (exactly `expected_size` bytes, unchanged while read), hashed on the blocking pool, with a
// "Checking" event at once and every second while it runs. A cancel of the job ends it with "Transfer cancelled";
// leaving it early stops the hash at its next read.
asio::awaitable<Result<std::string>> hash_with_heartbeat(const std::filesystem::path &path, std::uint64_t expected_size,
                                                         const state::JobControl &control,
                                                         const HeartbeatContext &context);

}  // namespace roro::transfer::copying
