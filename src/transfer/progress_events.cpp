/*
 * Carries a job's byte counts from its data path to the page as events. The data path stores the
 * new totals and adds to the reporter's count; a ticker coroutine calls flush() at each interval,
 * which takes the count, fills in the totals and emits. Both sides share one JobProgress through
 * shared pointers. Ending has a fixed order: finish() flushes and closes the reporter, and the
 * ticker is aborted after that.
 */
#include "transfer/progress_events.hpp"

#include <utility>

#include "records/json.hpp"
#include "runtime/time.hpp"

namespace roro::transfer {
namespace {

void emit_progress(runtime::EventSink &events, const records::TransferProgress &progress) {
  (void)events.emit(kTransferProgressEvent, records::json_value(progress));
}

// Loops until its task is aborted. `progress` is held by value so the coroutine's frame keeps it
// alive; `clock` is a reference and must outlive the task.
asio::awaitable<void> run_progress_ticker(std::shared_ptr<JobProgress> progress, runtime::Clock &clock) {
  runtime::Interval interval(clock, kProgressTick);
  for (;;) {
    co_await interval.tick();
    progress->flush();
  }
}

}  // namespace

void emit_transfer_progress(runtime::EventSink &events, records::TransferProgress progress) {
  events.keep_awake().update_activity(progress.job_id, progress.direction, progress.status);
  progress.payload_delta = 0;
  emit_progress(events, progress);
}

// full_report() reads `subject_` while `reporter_` is being built, so `subject_` must stay
// declared before `reporter_`: members are initialized in declaration order.
JobProgress::JobProgress(std::shared_ptr<runtime::EventSink> events, ProgressSubject subject)
    : events_(std::move(events)), subject_(std::move(subject)), reporter_(full_report("", "Transferring", "")) {}

records::TransferProgress ProgressSubject::report(std::string_view status, std::string current_file,
                                                 std::uint64_t bytes_done, std::uint64_t files_done,
                                                 std::string message) const {
  return records::TransferProgress{.job_id = job_id,
                                   .direction = direction,
                                   .status = std::string(status),
                                   .source_name = source_name,
                                   .peer_name = peer_name,
                                   .current_file = std::move(current_file),
                                   .bytes_done = bytes_done,
                                   .total_bytes = total_bytes,
                                   .files_done = files_done,
                                   .total_files = total_files,
                                   .message = std::move(message)};
}

records::TransferProgress JobProgress::full_report(std::string current_file, std::string status,
                                                   std::string message) const {
  // The zero totals are placeholders; emit_delta() writes the current ones over them before a
  // delta goes out.
  return subject_.report(status, std::move(current_file), 0, 0, std::move(message));
}

void JobProgress::record_moved(std::uint64_t bytes_done, std::uint64_t files_done, std::uint64_t moved) {
  bytes_done_.store(bytes_done, std::memory_order_relaxed);
  files_done_.store(files_done, std::memory_order_relaxed);
  // A ticker that takes these bytes also sees the totals stored before them.
  std::atomic_thread_fence(std::memory_order_release);
  reporter_.count_moved(moved);
}

void JobProgress::set_detail(std::string current_file, std::string status, std::string message) {
  (void)reporter_.report(full_report(std::move(current_file), std::move(status), std::move(message)));
}

void JobProgress::flush() {
  std::lock_guard lock(flush_mutex_);
  if (!finished_) emit_delta();
}

void JobProgress::finish() {
  std::lock_guard lock(flush_mutex_);
  // A second call does nothing. In the first, the delta goes out before the reporter is closed,
  // because a closed reporter's tick returns nothing and the last bytes would go unreported.
  if (finished_) return;
  emit_delta();
  finished_ = true;
  reporter_.finish();
}

void JobProgress::emit_delta() {
  auto delta = reporter_.tick();
  if (!delta) return;
  // Pairs with the release fence in record_moved(). The totals can be ahead of the delta: after
  // 100 bytes were counted, a call recording 300 done and 200 moved may have stored its 300 but
  // not yet added its 200. This event then says 300 done with delta 100, and the 200 follow in the
  // next.
  std::atomic_thread_fence(std::memory_order_acquire);
  delta->bytes_done = bytes_done_.load(std::memory_order_relaxed);
  delta->files_done = files_done_.load(std::memory_order_relaxed);
  if (events_) emit_progress(*events_, *delta);
}

ProgressTicker ProgressTicker::start(std::shared_ptr<runtime::EventSink> events, ProgressSubject subject) {
  // Read before `events` is moved into the JobProgress, which leaves this pointer null.
  runtime::Runtime *runtime = events ? events->runtime() : nullptr;
  auto progress = std::make_shared<JobProgress>(std::move(events), std::move(subject));
  std::optional<runtime::JoinHandle<void>> ticker;
  if (runtime != nullptr) ticker.emplace(runtime->spawn(run_progress_ticker(progress, runtime->clock())));
  return ProgressTicker(std::move(progress), std::move(ticker));
}

void ProgressTicker::end() {
  // Null after an earlier end() and in a moved-from handle, so the destructor can call this on
  // either. progress() dereferences the same pointer and must not be called afterwards.
  if (!progress_) return;
  // A tick already under way when the ticker is aborted must not report after the last flush.
  progress_->finish();
  if (ticker_) ticker_->abort();
  ticker_.reset();
  progress_.reset();
}

Status update_record_counters(state::KestrelState &state, std::string_view job_id, std::uint64_t reused_bytes,
                              std::uint64_t reused_files) {
  return state.persisted.with_write([&](state::PersistedState &persisted) {
    for (auto &row : persisted.schedules) {
      if (row.id != job_id) continue;
      // Replaces the row's earlier figures instead of adding to them, and the search stops at this
      // first match.
      row.reused = records::ReuseStats{.bytes = reused_bytes, .files = reused_files};
      return;
    }
  });
}

}  // namespace roro::transfer
