// Telling the page how far a running job is, with the event "transfer-progress".
//
// Two paths lead to the event:
// - emit_transfer_progress: a change of status, file or message, emitted at once with delta 0.
//   Keep-awake hears the job's status first (only "Checking", "Preparing" and "Transferring" keep
//   the machine awake), so a paused job lets it sleep and a resumed one holds it again.
// - JobProgress: while file data moves, the job only records its totals and the bytes it just
//   moved (two plain stores and one atomic addition); a ticker running every 100 ms turns what was
//   moved since its last look into one event carrying the current totals and the detail texts.
//   Every recorded byte lands in exactly one event's payloadDelta; a tick with nothing moved emits
//   nothing, so a stalled transfer keeps showing its last event until the job says more.
// Emission failures are ignored throughout: progress never fails a job.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "records/reports.hpp"
#include "runtime/events.hpp"
#include "runtime/result.hpp"
#include "runtime/tasks.hpp"
#include "state/kestrel_state.hpp"
#include "transfer/progress.hpp"

namespace roro::transfer {

inline constexpr std::string_view kTransferProgressEvent = "transfer-progress";

// Tells keep-awake the job's status, then emits `progress` with its delta set to 0.
void emit_transfer_progress(runtime::EventSink &events, records::TransferProgress progress);

// What a job's progress says about it for its whole data phase.
struct ProgressSubject {
  std::string job_id;
  std::string direction;  // "Sent", "Received" or "Local"
  std::string source_name;
  std::string peer_name;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_files = 0;

  // The one way a report of this job is made: its status, current file and message, with the
  // totals done so far and a delta of 0.
  records::TransferProgress report(std::string_view status, std::string current_file, std::uint64_t bytes_done,
                                   std::uint64_t files_done, std::string message) const;
};

// The progress of one job in its data phase, shared by the job and its ticker. Status starts as
// "Transferring", the current file and message empty, the totals done at 0.
class JobProgress {
 public:
  JobProgress(std::shared_ptr<runtime::EventSink> events, ProgressSubject subject);

  // The data path: the new totals done, then the file-data bytes just moved.
  void record_moved(std::uint64_t bytes_done, std::uint64_t files_done, std::uint64_t moved);
  // Replaces all three texts that the next ticked event carries.
  void set_detail(std::string current_file, std::string status, std::string message);
  // Emits what was moved since the last flush, if anything; a flush after finish() emits nothing.
  void flush();
  // One last flush, then nothing more: a flush running on another thread either ends before it
  // or emits nothing, so no counted byte is lost and nothing is reported after the last flush.
  void finish();

 private:
  records::TransferProgress full_report(std::string current_file, std::string status, std::string message) const;
  void emit_delta();  // flush_mutex_ held

  std::shared_ptr<runtime::EventSink> events_;
  ProgressSubject subject_;
  ProgressReporter reporter_;
  std::atomic<std::uint64_t> bytes_done_{0};
  std::atomic<std::uint64_t> files_done_{0};
  std::mutex flush_mutex_;
  bool finished_ = false;
};

// A job's progress with its ticker task on the events handle's runtime (the first tick at once,
// then every kProgressTick). The job's reporting ends with end(), or with the handle going, on
// every path: one last flush reports the bytes of the final partial interval, then the ticker is
// aborted. Without a runtime on the handle there is no ticker, and only that last flush reports.
class ProgressTicker {
 public:
  static ProgressTicker start(std::shared_ptr<runtime::EventSink> events, ProgressSubject subject);
  ProgressTicker(ProgressTicker &&) = default;
  ProgressTicker &operator=(ProgressTicker &&) = delete;
  ~ProgressTicker() { end(); }

  JobProgress &progress() { return *progress_; }
  void end();

 private:
  ProgressTicker(std::shared_ptr<JobProgress> progress, std::optional<runtime::JoinHandle<void>> ticker)
      : progress_(std::move(progress)), ticker_(std::move(ticker)) {}
  std::shared_ptr<JobProgress> progress_;
  std::optional<runtime::JoinHandle<void>> ticker_;
};

// Records the reused figures in the schedule row whose id is `job_id`, under the state's write
// lock; no such row changes nothing. Nothing is saved here: the job's or the runner's next save
// stores the figures. "State lock poisoned".
Status update_record_counters(state::KestrelState &state, std::string_view job_id, std::uint64_t reused_bytes,
                              std::uint64_t reused_files);

}  // namespace roro::transfer
