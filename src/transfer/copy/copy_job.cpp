/*
 * Takes a local or NAS copy request from its first checks to its final answer. The path is linear:
 * probe the destination, walk the sources, create the folder, run the preflight, then hand one job
 * record to the registered phase, which runs the engine between opening and closing the ledger.
 * Failures before registration return straight to the caller and leave no ledger or history
 * record. The job's control is shared by the keep-awake activity, the job registry and the engine,
 * so a pause or cancel reaches whichever step is running. Blocking disk work is sent to the
 * runtime's blocking pool, while the coroutines keep the order of steps.
 */
#include "transfer/copy/copy_job.hpp"

#include <algorithm>
#include <utility>

#include "destinations/nas.hpp"
#include "ledger/ledger_files.hpp"
#include "ledger/ledger_writer.hpp"
#include "ledger/text.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "records/json.hpp"
#include "records/status.hpp"
#include "runtime/tasks.hpp"
#include "state/history_writer.hpp"
#include "state/jobs.hpp"
#include "transfer/copy/copy_engine.hpp"
#include "transfer/disk/leftovers.hpp"
#include "transfer/failure_texts.hpp"
#include "transfer/progress_events.hpp"
#include "transfer/selection/source_scan.hpp"

namespace roro::transfer {
namespace {

namespace fs = std::filesystem;

// The path's raw bytes need not be valid UTF-8, so the name goes through the ledger's text
// conversion before it is shown or stored.
std::string job_path_text(const fs::path &path) { return ledger::utf8_or_replaced(path.native()); }

// "/data/photos" and "/data/photos/" both give "photos". The root has no name of its own and gets
// the fixed text.
std::string destination_name(const std::string &destination) {
  fs::path path(destination);
  // A trailing separator leaves an empty final component; the folder's own name is before it.
  if (!path.has_filename()) path = path.parent_path();
  auto name = path.filename();
  // The parent of "/" is "/" again, so the root still has an empty file name here.
  if (name.empty() || path == path.root_path()) return "Local folder";
  return job_path_text(name);
}

// Whole components: /a/b lies below /a, /a2 does not.
bool lies_within(const fs::path &inner, const fs::path &outer) {
  // The four-iterator form stops at the end of the shorter path. With outer /a/b and inner /a it
  // stops at b, which is not outer's end, so the answer is false; equal paths run to the end and
  // count as within.
  auto [stop, rest] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return stop == outer.end();
}

struct Totals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Folders are left out of the file count, since the engine counts only files. Two files of 10 and
// 20 bytes and a folder of size 0 give 2 files and 30 bytes.
Totals planned_totals(const std::vector<ManifestItem> &items) {
  Totals totals;
  for (const auto &item : items) {
    if (!item.is_directory) totals.files += 1;
    totals.bytes += item.size;
  }
  return totals;
}

// A cancel is recognised by its exact text alone. Wrapping or extending that text on the way here
// would turn the outcome into a failure.
std::string failure_outcome(const std::string &text) {
  return std::string(text == kTransferCancelled ? records::kOutcomeCancelled : records::kOutcomeFailed);
}

// The job from its registration on: progress, ledger, engine, trailer, deregistration, history.
struct RunningCopy {
  // Refers to the request owned by the calling coroutine, which must stay suspended in its own
  // frame until the copy has ended.
  LocalCopyRequest &request;
  std::string job_id;
  state::JobControl control;
  // The engine reads this list by reference, so it must not change until the engine has returned.
  std::vector<ManifestItem> items;
  Totals planned;
  std::string source_name;
  std::string destination_name;
  // The canonical folder the engine writes below. The ledger and the history keep the destination
  // as the request spelled it.
  fs::path root;
  // Holds the checker the engine goes on using for each item, so it has to live as long as the
  // engine.
  CopyPreflight preflight;
  bool verify = false;
};

// The values are positional: bytes come before files, and both have the same type here, so a swap
// would compile.
ProgressSubject copy_subject(const RunningCopy &job) {
  return ProgressSubject{job.job_id, std::string(records::kLocal), job.source_name, job.destination_name,
                         job.planned.bytes, job.planned.files};
}

// The ledger is given a pointer to the clock, which therefore has to outlive it; the caller passes
// the runtime's own clock.
ledger::LedgerWriter open_copy_ledger(const RunningCopy &job, runtime::Clock &clock) {
  return ledger::open_ledger(job.request.state->state_path,
                             records::LedgerHeader{.job_id = job.job_id,
                                                   .direction = std::string(records::kLocal),
                                                   .source_name = job.source_name,
                                                   .peer_name = job.destination_name,
                                                   .started_at = clock.unix_seconds(),
                                                   .planned_files = job.planned.files,
                                                   .planned_bytes = job.planned.bytes,
                                                   .root = job.request.destination,
                                                   .app_version = std::string(ledger::kAppVersion)},
                             false, ledger::LedgerIo{.clock = &clock});
}

// How the copy ended, as the ledger and the history record tell it.
struct CopyEnding {
  std::string outcome;
  std::string detail;
};

// "Completed" with the job's detail, after the last progress event; else the failure's outcome and text.
CopyEnding report_copy_end(const RunningCopy &job, const ProgressSubject &subject, const Status &copied) {
  std::string detail = std::string(job.verify ? kVerifiedDetail : kHashedDetail);
  // No event is sent for a failure here. A cancel gets its event later, once the ticker has ended.
  if (!copied) return CopyEnding{failure_outcome(copied.error()), copied.error()};
  // Reports the planned totals rather than the counters, so the last event stands at the full
  // amount.
  emit_transfer_progress(*job.request.events, subject.report(records::kProgressCompleted, "Complete",
                                                             job.planned.bytes, job.planned.files, detail));
  return CopyEnding{std::string(records::kOutcomeCompleted), std::move(detail)};
}

// A cancelled copy's last event, after its ticker ended: "Cancelled" with the counters reached, delta 0.
void report_copy_cancelled(const RunningCopy &job, const ProgressSubject &subject, const CopyCounters &counters,
                           const Status &copied) {
  // Success and ordinary failures leave without an event; only the exact cancel text goes on.
  if (copied || copied.error() != kTransferCancelled) return;
  emit_transfer_progress(*job.request.events,
                         subject.report(records::kProgressCancelled, "Cancelled", counters.bytes_copied,
                                        counters.files_copied, std::string(kTransferCancelled)));
}

// The history record of the copy, when the request asks for one; the text of a failure to save it.
std::optional<std::string> record_copy_history(const RunningCopy &job, const CopyCounters &counters,
                                               const CopyEnding &ending, runtime::Clock &clock) {
  const auto &request = job.request;
  // A request that wants no history counts as no error, just like a saved record.
  if (!request.record_history) return std::nullopt;
  // Failed and cancelled copies are recorded too, with the counters they reached beside the
  // planned totals. A clock reading below zero is stored as 0.
  Status added = state::add_history_record(
      *request.state, records::TransferRecord{.record_id = "",
                                              .reused = {counters.reused_bytes, counters.reused_files},
                                              .job_id = job.job_id,
                                              .direction = std::string(records::kLocal),
                                              .source_name = job.source_name,
                                              .peer_name = job.destination_name,
                                              .local_path = request.destination,
                                              .bytes_transferred = counters.bytes_copied,
                                              .files_transferred = counters.files_copied,
                                              .planned_bytes = job.planned.bytes,
                                              .planned_files = job.planned.files,
                                              .outcome = ending.outcome,
                                              .detail = ending.detail,
                                              .finished_at = std::max<std::int64_t>(clock.unix_seconds(), 0),
                                              .scheduled = request.scheduled,
                                              .renamed_files = {}});
  if (!added) return added.error();
  return std::nullopt;
}

// The answer of a copy whose every file is in place: a lost history record is told, not turned into a failure.
records::SendResult copied_result(const RunningCopy &job, const CopyCounters &counters, std::string detail,
                                  const std::optional<std::string> &history_error) {
  // The copy stays completed; the caller learns of the lost record only from this added text.
  if (history_error) detail += std::string(kHistoryNotSaved) + *history_error;
  return records::SendResult{.reused = {counters.reused_bytes, counters.reused_files},
                             .job_id = job.job_id,
                             .completed = true,
                             .queued = false,
                             .bytes_transferred = job.planned.bytes,
                             .files_transferred = job.planned.files,
                             .message = std::move(detail),
                             .renamed_files = {}};
}

// The job lives in the caller's frame: GCC 12 mishandles a large temporary passed into a co_await.
asio::awaitable<Result<records::SendResult>> copy_registered(RunningCopy &job) {
  auto &request = job.request;
  // Comes before the ledger is opened, so a refused registration leaves no ledger behind.
  auto registration = state::register_job(request.state->jobs, job.job_id, job.control);
  if (!registration) co_return fail(registration.error());

  ProgressSubject subject = copy_subject(job);
  auto ticker = ProgressTicker::start(request.events, subject);
  auto &clock = request.events->runtime()->clock();
  auto ledger = open_copy_ledger(job, clock);

  CopyCounters counters;
  // The inputs point at the ledger, the ticker's progress and the job's checker. All of them live
  // in this frame or the caller's, and so outlast the awaited engine.
  CopyEngineInputs inputs{.events = request.events,
                          .subject = subject,
                          .control = job.control,
                          .nas = request.nas,
                          .checker = &job.preflight.checker,
                          .destination = job.root,
                          .policy = request.policy,
                          .verify = job.verify,
                          .ledger = &ledger,
                          .progress = &ticker.progress()};
  Status copied = co_await copy_locally(job.items, inputs, counters);

  // The order matters: the completed event goes out before the ticker ends, the cancelled one
  // after it, and the ledger is closed for every outcome. Its last argument is true only for a
  // copy that both succeeded and was verified.
  CopyEnding ending = report_copy_end(job, subject, copied);
  ticker.end();
  report_copy_cancelled(job, subject, counters, copied);
  ledger::close_ledger(std::move(ledger), ending.outcome, copied && job.verify);
  // The job leaves the registry before its history record is written.
  if (auto released = registration->release(); !released) co_return fail(released.error());

  auto history_error = record_copy_history(job, counters, ending, clock);
  // After a failed copy the history error replaces the copy's text, as every file did not arrive.
  if (!copied) co_return fail(history_error ? *history_error : copied.error());
  co_return copied_result(job, counters, std::move(ending.detail), history_error);
}

}  // namespace

// Blocks on disk access, so the caller runs it on the blocking pool. An error means the checks
// could not go on; findings about the items come back in the report, whose issues the caller must
// look at.
Result<CopyPreflight> run_copy_preflight_blocking(const fs::path &destination, const std::vector<ManifestItem> &items,
                                                  const std::vector<std::string> &paths,
                                                  const std::optional<records::MountedNas> &nas,
                                                  std::uint64_t planned_files, std::uint64_t planned_bytes) {
  // Both sides are compared in canonical form, so that a symbolic link cannot hide a destination
  // that lies inside a source.
  auto root = platform::canonical_path(destination);
  if (!root) return fail(root.error());
  for (const auto &selected : paths) {
    std::error_code error;
    // A selected file cannot contain the destination. The error-code form answers false instead of
    // throwing when the path cannot be examined.
    if (!fs::is_directory(selected, error)) continue;
    auto folder = platform::canonical_path(selected);
    if (!folder) return fail(folder.error());
    // With source /data/photos, both /data/photos and /data/photos/backup are refused as
    // destinations, while /data/photos2 passes. Without this the copy would write into the tree it
    // reads.
    if (lies_within(*root, *folder)) {
      return fail(std::string(kAttentionPrefix) + "Choose a destination outside the source folder");
    }
  }
  // Only a starting value: both branches below replace it before it is read.
  Result<PreflightChecker> checker = fail("");
  if (nas) {
    // The saved folder's identity is checked before anything else looks at the destination.
    RORO_TRY(destinations::verify_saved_folder_identity(*nas));
    checker = check_receive_folder_kind(destination);
  } else {
    checker = ensure_receive_folder(destination);
  }
  if (!checker) return fail(checker.error());
  // Folders are checked as well as files, before any data moves.
  for (const auto &item : items) {
    check_destination_names(*checker, preflight_entry(item));
  }
  auto report = check_destination_writable(*checker, planned_files, planned_bytes, 0);
  // The checker travels with the report because the engine checks each item against it again.
  return CopyPreflight{std::move(*checker), std::move(report)};
}

// The request is taken by value so that it lives in this coroutine's frame. The lambdas and the
// job record refer to it across every suspension.
asio::awaitable<Result<records::SendResult>> run_local_copy_job(LocalCopyRequest request) {
  auto &runtime = *request.events->runtime();
  auto place = record_writing_place(*request.state, request.destination);
  if (!place) co_return fail(place.error());
  if (request.nas) {
    // The two paths are compared as text, so another spelling of the same folder is refused.
    if (request.nas->path != request.destination) co_return fail(std::string(kNasDestinationMismatch));
    auto probe = [&nas = *request.nas, &state_file = request.state->state_path] {
      return destinations::probe_folder_write_access(nas, state_file);
    };
    auto probed = co_await runtime.blocking(probe);
    if (!probed) co_return fail(probed.error());
  }
  // A NAS copy is verified even when the request did not ask for it. The engine then commits each
  // group in line instead of beside the next writes.
  bool verify = request.verify_destination || request.nas.has_value();
  auto job_id = platform::uuid_v4();
  if (!job_id) co_return fail(job_id.error());
  // Copies of the control share its flags, which are held through pointers, so a cancel set
  // through one is seen by all.
  auto control = state::new_job_control();

  // Begun before the source walk, so that the preparation of a large selection is covered too.
  auto activity = request.events->keep_awake().begin(*job_id, std::string(records::kLocal),
                                                     runtime::ActivityFlags{control.paused, control.cancelled});
  activity->set_status(records::kProgressPreparing);

  auto walk = co_await runtime.blocking([&] { return walk_source_selection(request.paths); });
  if (!walk) co_return fail(walk.error());
  // Counted before the items are moved into the job record below.
  auto planned = planned_totals(walk->items);
  auto source_name = selection_source_name(request.paths);

  fs::path destination(request.destination);
  // The folder has to exist before the preflight resolves its canonical path. A NAS folder is
  // never created here.
  if (!request.nas) {
    auto made = co_await runtime.blocking([&] { return platform::create_folders(destination); });
    if (!made) co_return fail(made.error());
  }
  auto preflight = co_await runtime.blocking([&] {
    return run_copy_preflight_blocking(destination, walk->items, request.paths, request.nas, planned.files,
                                       planned.bytes);
  });
  if (!preflight) co_return fail(preflight.error());
  (void)request.events->emit(kPreflightResultEvent, records::json_value(preflight->report));
  // The report has already been sent as an event, so listeners get all its findings even when the
  // copy is refused.
  if (!preflight->report.issues.empty()) co_return fail(preflight_blocking_text(preflight->report));
  // Copied out while the preflight is still whole, as it is moved into the job record next.
  fs::path root = preflight->checker.root;  // canonical

  RunningCopy running{.request = request,
                      .job_id = *job_id,
                      .control = control,
                      .items = std::move(walk->items),
                      .planned = planned,
                      .source_name = source_name,
                      .destination_name = destination_name(request.destination),
                      .root = std::move(root),
                      .preflight = std::move(*preflight),
                      .verify = verify};
  co_return co_await copy_registered(running);
}

}  // namespace roro::transfer
