#include "transfer/receive/incoming_job.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "approvals/incoming_approvals.hpp"
#include "destinations/approved.hpp"
#include "platform/memory.hpp"
#include "platform/random.hpp"
#include "records/status.hpp"
#include "records/wire_transfer.hpp"
#include "runtime/failure_marks.hpp"
#include "runtime/log.hpp"
#include "runtime/time.hpp"
#include "state/history_writer.hpp"
#include "state/operations.hpp"
#include "state/schedule_progress.hpp"
#include "transfer/disk/digests.hpp"
#include "transfer/disk/leftovers.hpp"
#include "transfer/failure_texts.hpp"
#include "transfer/heartbeat.hpp"
#include "transfer/log_target.hpp"
#include "transfer/progress_events.hpp"
#include "transfer/protocol/transfer_connection.hpp"
#include "transfer/receive/checkpoint.hpp"
#include "transfer/receive/file_commit.hpp"
#include "transfer/receive/receive_subject.hpp"
#include "transfer/receive/receive_leftovers.hpp"
#include "transfer/receive/received_ledger.hpp"
#include "transfer/receive/rename_details.hpp"
#include "transfer/selection/safe_names.hpp"

// The incoming job, step by step, in this order and never repeated:
// - a keep-awake activity of its own for the job ("Received", "Checking"), then the preamble's ends;
// - a send-only connection is refused (recorded in the history) with IncomingApproval {false, false, "The recipient
//   configured this connection for sending only"};
// - the approved destination and the chosen subfolder are resolved; a retryable refusal (or the sharing-off
//   sentence) ends the job without a word, any other one is sent as PreflightBlocked;
// - the sending device's incoming policy answers: refused and waiting are sent as IncomingApproval (waiting ends
//   retryable, so the sender comes back), allowed as {true, false, "Incoming transfer allowed by the recipient"};
// - the renames are read, the Incoming row goes "Running", and the receive checkpoint is loaded on the blocking pool
//   while the sender hears PreparationProgress ("Receiver checking saved files: {n} checked · {s}s elapsed") every
//   second, the first at once; then the checkpoints no transfer reads again are swept (receive_leftovers.hpp);
// - receive_transfer runs. Failed pre-transfer checks block the row and are sent as PreflightBlocked; a retryable
//   stop leaves the row "Waiting"; the sender's cancellation is the receive's own; any other failure resets a
//   "Running" row to "Waiting" at once.
// - Completed: the incoming request goes, the ledger and one "Completed" history record are written, the row
//   finishes, Complete is sent and the checkpoint file removed. When a step after the history record fails, the
//   checkpoint stays and remembers that the record was written, so the sender's next attempt completes without a
//   second one; the row waits for that attempt.
// Whatever ends the job, a checkpoint load still running on the blocking pool is asked to stop.

namespace roro::transfer {
namespace {

namespace fs = std::filesystem;
using records::TransferControl;

using records::kReceived;

std::string compact_duration(runtime::Duration elapsed) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(elapsed).count();
  auto with = [](double value, std::string_view unit) {
    std::string text = std::to_string(value);
    text.erase(text.find_last_not_of('0') + 1);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text + std::string(unit);
  };
  if (ns >= 1'000'000'000) return with(static_cast<double>(ns) / 1e9, "s");
  if (ns >= 1'000'000) return with(static_cast<double>(ns) / 1e6, "ms");
  if (ns >= 1'000) return with(static_cast<double>(ns) / 1e3, "µs");
  return std::to_string(ns) + "ns";
}

records::ReuseStats reused_of(const records::ReceiveCheckpoint &checkpoint) {
  records::ReuseStats reused;
  for (const auto &[path, entry] : checkpoint.entries) {
    if (!entry.reused || !entry.completed) continue;
    reused.bytes += entry.size;
    reused.files += 1;
  }
  return reused;
}

std::uint64_t kept_count(const records::ReceiveCheckpoint &checkpoint) {
  return static_cast<std::uint64_t>(std::count_if(checkpoint.entries.begin(), checkpoint.entries.end(),
                                                  [](const auto &item) {
                                                    return item.second.kept_existing || kept_as_identical(item.second);
                                                  }));
}

// Whether the history already holds the "Completed" record of this receive: a
// failure after it was written keeps the checkpoint, and the sender's next
// attempt finishes the same job again.
Result<bool> completion_recorded(state::KestrelState &state, std::string_view job_id, std::string_view peer_name) {
  auto lists = state.persisted.read();
  if (!lists) return std::move(lists).take_error();
  return std::any_of((*lists)->history.begin(), (*lists)->history.end(), [&](const records::TransferRecord &record) {
    return record.direction == kReceived && record.outcome == records::kOutcomeCompleted && record.job_id == job_id &&
           record.peer_name == peer_name;
  });
}

// The "Completed" record of this receive when the history holds one for the same totals: the job was received in
// full and its save receipt sent, though perhaps never read by the sender.
Result<std::optional<records::TransferRecord>> completed_receive(state::KestrelState &state,
                                                                 const records::TransferStart &start,
                                                                 std::string_view peer_name) {
  auto lists = state.persisted.read();
  if (!lists) return std::move(lists).take_error();
  for (const auto &record : (*lists)->history) {
    if (record.direction == kReceived && record.outcome == records::kOutcomeCompleted &&
        record.job_id == start.job_id && record.peer_name == peer_name && record.planned_bytes == start.total_bytes &&
        record.planned_files == start.total_files) {
      return std::optional<records::TransferRecord>(record);
    }
  }
  return std::optional<records::TransferRecord>();
}

// The receipt's sentence as the record keeps it: its detail up to " · Saved to ", else the plain one.
std::string receipt_message_of(const records::TransferRecord &record) {
  const auto end = record.detail.find(" · Saved to ");
  if (end == std::string::npos || end == 0) return std::string(kCommittedEverything);
  return record.detail.substr(0, end);
}

class IncomingHandler {
 public:
  IncomingHandler(IncomingHandlerContext &context, IncomingTransfer transfer)
      : context_(context), clock_(context.state.clock), transfer_(std::move(transfer)) {}

  ~IncomingHandler() { stop_->store(true); }

  // The last message sent reaches the sender before the connection goes.
  asio::awaitable<void> close_connection() { co_await close_after_delivery(transfer_.channel, clock_); }

  asio::awaitable<Status> run() {
    const auto &start = transfer_.start;
    const auto &peer = transfer_.device;
    activity_ = context_.events.keep_awake().begin(start.job_id, std::string(kReceived), std::nullopt);
    context_.events.keep_awake().update_activity(start.job_id, kReceived, "Checking");
    transfer_.preamble_activity.reset();

    if (peer.connection_mode == records::ConnectionMode::send_only) {
      approvals::IncomingApprovals approvals(context_.state, context_.events, clock_);
      if (auto recorded = approvals.refuse_send_only_transfer(peer, start); !recorded) {
        log::warn(kLogTarget, "Could not record a refused send-only transfer attempt: " + recorded.error());
      }
      TransferControl refusal{records::ControlIncomingApproval{false, false, std::string(approvals::kSendOnlyRefusal)}};
      (void)co_await send(refusal);
      co_return fail(std::string(approvals::kSendOnlyRefusal));
    }

    auto destination = resolve_destination();
    if (!destination) {
      std::string text = destination.error();
      if (!is_retryable_message(text)) {
        TransferControl blocked = fit_control_message(TransferControl{records::ControlPreflightBlocked{text}});
        (void)co_await send(blocked);
      }
      co_return fail(std::move(text));
    }
    receive_folder_ = destination->folder;
    destination_label_ = destination->name;

    auto repeated = co_await repeat_receipt_if_received();
    if (!repeated) co_return std::move(repeated).take_error();
    if (*repeated) co_return Status{};

    if (auto admitted = co_await admit(); !admitted) co_return admitted;

    auto renames = co_await read_rename_details(transfer_.channel, clock_, start.rename_count);
    if (!renames) co_return std::move(renames).take_error();
    job_.renames = std::move(*renames);
    job_.schedule_id = start.job_id;
    transfer_.start.renames = job_.renames;

    auto current = receive_checkpoint_path(context_.state, peer.id, start.job_id);
    if (!current) co_return std::move(current).take_error();
    auto older = receive_checkpoint_path(context_.state, peer.id, transfer_.sender_job_id);
    if (!older) co_return std::move(older).take_error();
    checkpoint_path_ = *current;

    if (auto started = context_.schedules.start(start.job_id, start, peer); !started) co_return started;
    if (auto base = context_.schedules.saved_progress(start.job_id)) base_ = *base;

    if (auto loaded = co_await load_checkpoint(*older); !loaded) co_return loaded;
    // Each admitted transfer bounds what the device's refused and failed attempts left.
    (void)co_await context_.runtime.blocking(
        [&] { return sweep_checkpoints_on_admission(context_.state, peer.id, checkpoint_path_); });

    std::error_code error;
    fs::create_directories(checkpoint_.receive_root, error);
    if (error) {
      (void)context_.schedules.pause(start.job_id, saved_.bytes, saved_.files, transfer_.device.display_name);
      co_return fail("Could not create the receive folder: " + error.message());
    }
    (void)state::save_schedule_progress(context_.state, start.job_id, saved_.bytes, saved_.files);

    co_return co_await receive();
  }

 private:
  Result<destinations::DestinationFolder> resolve_destination() {
    std::optional<destinations::ResolvedDestination> resolved;
    {
      auto lists = context_.state.persisted.read();
      if (!lists) return std::move(lists).take_error();
      const fs::path receive_folder((*lists)->receive_folder);
      const destinations::DestinationLists lent{(*lists)->peers, (*lists)->approved_destinations, receive_folder};
      auto found = destinations::resolve_approved_destination(
          lent, transfer_.device.id, destination_id_or_default(transfer_.start.destination_id));
      if (!found) return std::move(found).take_error();
      resolved = std::move(*found);
    }
    return destinations::resolve_approved_destination_path(*resolved, transfer_.start.destination_path, true);
  }

  // A start for a job this device has already received completely, and whose checkpoint went with the receipt,
  // comes from a sender that never read that receipt: it hears the receipt again at once, instead of an answer to
  // its offer, and nothing is received twice or asked again. True when it was answered so.
  asio::awaitable<Result<bool>> repeat_receipt_if_received() {
    const auto &start = transfer_.start;
    auto record = completed_receive(context_.state, start, transfer_.device.display_name);
    if (!record) co_return std::move(record).take_error();
    if (!*record) co_return false;
    auto current = receive_checkpoint_path(context_.state, transfer_.device.id, start.job_id);
    if (!current) co_return std::move(current).take_error();
    std::error_code error;
    if (fs::exists(*current, error) || error) co_return false;  // a kept checkpoint finishes through the receive
    log::info(kLogTarget,
              "Transfer " + start.job_id + " was already received completely; its save receipt is sent again");
    TransferControl receipt{
        records::ControlComplete{true, receipt_message_of(**record), destination_label_, (*record)->reused}};
    if (auto sent = co_await send(receipt); !sent) co_return std::move(sent).take_error();
    co_return true;
  }

  asio::awaitable<Status> admit() {
    approvals::IncomingApprovals approvals(context_.state, context_.events, clock_);
    auto permission = approvals.request_permission(transfer_.device, transfer_.start, destination_label_);
    if (!permission) co_return std::move(permission).take_error();
    using Answer = approvals::IncomingPermission::Answer;
    const bool waiting = permission->answer == Answer::waiting;
    if (permission->answer != Answer::allowed) {
      TransferControl answer{records::ControlIncomingApproval{false, waiting, permission->message}};
      (void)co_await send(answer);
      co_return fail(waiting ? retryable_error_owned(permission->message) : permission->message);
    }
    TransferControl allowed{records::ControlIncomingApproval{true, false, std::string(kTransferAllowed)}};
    co_return co_await send(allowed);
  }

  // The checkpoint is loaded on the blocking pool while the sender hears how
  // far it got.
  asio::awaitable<Status> load_checkpoint(const fs::path &older_path) {
    const auto &start = transfer_.start;
    auto checked = std::make_shared<std::atomic<std::uint64_t>>(0);
    CheckpointLoadRequest request{.older_path = older_path,
                                  .current_path = checkpoint_path_,
                                  .sender_job_id = transfer_.sender_job_id,
                                  .offer = start,
                                  .peer_id = transfer_.device.id,
                                  .receive_folder = receive_folder_,
                                  .hooks = {transfer_.session->connection_disabled, stop_, checked}};
    auto job = [request = std::move(request)]() { return load_receive_checkpoint_blocking(request); };
    const auto began = clock_.now();
    auto executor = co_await asio::this_coro::executor;
    std::function<asio::awaitable<std::optional<Result<LoadedCheckpoint>>>(runtime::TaskScope &)> body =
        [&](runtime::TaskScope &scope) -> asio::awaitable<std::optional<Result<LoadedCheckpoint>>> {
      auto work = scope.spawn(executor, context_.runtime.blocking(std::move(job)));
      auto join = [&work] { return work.join(); };
      auto beat = [&](std::int64_t seconds) -> asio::awaitable<Status> {
        const std::string text = checking_saved_files_text(checked->load(), static_cast<std::uint64_t>(seconds));
        emit_transfer_progress(context_.events,
                               progress("Checking", "Checking saved files", base_.first, base_.second, text));
        TransferControl note{records::ControlPreparationProgress{text}};
        co_return co_await send(note);
      };
      auto ended = co_await await_with_heartbeat(clock_, join, beat, FirstBeat::kUnlessDone);
      if (!ended) {
        stop_->store(true);
        (void)co_await work.join();
        co_return Result<LoadedCheckpoint>(std::move(ended).take_error());
      }
      if (!*ended) co_return std::nullopt;
      co_return std::move(**ended);
    };
    auto outcome = co_await runtime::with_task_scope(body);
    // The row went "Running" before the load: whatever stopped it, it waits for the next attempt.
    if (!outcome || !*outcome) {
      std::string text = outcome ? for_user_to_mend(outcome->error(), true) : std::string(kReceiveCheckFailed);
      if (text.starts_with(kAttentionPrefix)) {
        co_await block(text, base_.first, base_.second);
      } else {
        (void)context_.schedules.pause(start.job_id, base_.first, base_.second, transfer_.device.display_name);
      }
      co_return fail(std::move(text));
    }
    checkpoint_ = std::move((*outcome)->checkpoint);
    saved_ = {(*outcome)->verified.bytes, (*outcome)->verified.files};
    log::info(kLogTarget, "Resume preparation: checked " + std::to_string(checked->load()) + " saved entries in " +
                              compact_duration(clock_.now() - began));
    const auto reused = reused_of(checkpoint_);
    Status counted = update_record_counters(context_.state, start.job_id, reused.bytes, reused.files);
    if (!counted) {
      (void)context_.schedules.pause(start.job_id, base_.first, base_.second, transfer_.device.display_name);
    }
    co_return counted;
  }

  asio::awaitable<Status> receive() {
    const auto &start = transfer_.start;
    ReceiveContext receive{transfer_.channel,
                           clock_,
                           context_.runtime,
                           context_.events,
                           context_.state.conflict_reviews,
                           start,
                           transfer_.device,
                           checkpoint_,
                           checkpoint_path_,
                           transfer_.session->connection_disabled,
                           transfer_.session};
    const fs::path root(checkpoint_.receive_root);
    auto place = record_writing_place(context_.state, root);
    if (!place) co_return std::move(place).take_error();
    auto ended = co_await receive_transfer(receive, root, job_, saved_, context_.state, context_.schedules.rows);
    if (!ended) {
      std::string text = for_user_to_mend(ended.error(), false);
      if (text.starts_with(kAttentionPrefix)) {
        co_await block(text, saved_.bytes, saved_.files);
      } else {
        // An unexpected failure leaves nothing running: the row waits for the
        // sender's next attempt.
        (void)context_.schedules.pause(start.job_id, saved_.bytes, saved_.files, transfer_.device.display_name);
        if (is_retryable_message(text)) {
          emit_transfer_progress(context_.events, progress("Waiting", "Waiting for connection", saved_.bytes,
                                                           saved_.files, std::string(kConnectionPausedMessage)));
        }
      }
      co_return fail(std::move(text));
    }
    if (*ended == ReceiveEnd::cancelled) co_return Status{};
    Status completed = co_await complete();
    // Committed but not answered: the row waits for the sender's next attempt, which finishes it
    // (a row already finished stays so).
    if (!completed) {
      (void)context_.schedules.pause(start.job_id, saved_.bytes, saved_.files, transfer_.device.display_name);
    }
    co_return completed;
  }

  asio::awaitable<Status> complete() {
    const auto &start = transfer_.start;
    const auto &peer = transfer_.device;
    const auto kept = kept_count(checkpoint_);
    const std::string message = kept > 0 ? "Transfer reviewed and verified; recipient chose to keep " +
                                               std::to_string(kept) + " existing file(s) instead of the incoming copy"
                                         : std::string(kCommittedEverything);
    emit_transfer_progress(context_.events,
                           progress("Completed", "Complete", start.total_bytes, start.total_files, message));
    approvals::IncomingApprovals approvals(context_.state, context_.events, clock_);
    if (auto removed = approvals.remove_request(peer.id, start.job_id); !removed) co_return removed;
    const fs::path root(checkpoint_.receive_root);
    record_received_ledger(context_.state, start, peer, root, checkpoint_, build_rename_source_map(job_.renames),
                           "Completed", true);

    const auto reused = reused_of(checkpoint_);
    auto recorded = completion_recorded(context_.state, start.job_id, peer.display_name);
    if (!recorded) co_return std::move(recorded).take_error();
    if (!*recorded) {
      auto id = platform::uuid_v4();
      if (!id) co_return std::move(id).take_error();
      records::TransferRecord record;
      record.record_id = std::move(*id);
      record.reused = reused;
      record.job_id = start.job_id;
      record.direction = std::string(kReceived);
      record.source_name = start.source_name;
      record.peer_name = peer.display_name;
      record.local_path = root.string();
      record.bytes_transferred = record.planned_bytes = start.total_bytes;
      record.files_transferred = record.planned_files = start.total_files;
      record.outcome = "Completed";
      record.detail = job_.renames.empty() ? message + " · Saved to " + root.string()
                                           : "Saved to " + root.string() + " · " + summarize_renames(job_.renames);
      record.finished_at = state::unix_seconds_at(clock_.wall_now());
      record.scheduled = start.scheduled;
      record.renamed_files = job_.renames;
      if (auto added = state::add_history_record(context_.state, std::move(record)); !added) co_return added;
    }
    if (auto finished = context_.schedules.finish(start.job_id, root.string()); !finished) co_return finished;
    TransferControl receipt{records::ControlComplete{true, message, destination_label_, reused}};
    if (auto sent = co_await send(receipt); !sent) co_return sent;
    (void)discard_receive_checkpoint(checkpoint_path_, checkpoint_, false);
    co_return Status{};
  }

  // The row is blocked with the text, the page and the sender are told; a failed send changes nothing.
  asio::awaitable<void> block(const std::string &text, std::uint64_t bytes, std::uint64_t files) {
    (void)context_.schedules.block(transfer_.start.job_id, text, bytes, files);
    emit_transfer_progress(context_.events,
                           progress("Blocked", "Pre-transfer checks need attention", bytes, files, text));
    TransferControl blocked = fit_control_message(TransferControl{records::ControlPreflightBlocked{text}});
    (void)co_await send(blocked);
  }

  records::TransferProgress progress(std::string status, std::string current_file, std::uint64_t bytes,
                                     std::uint64_t files, std::string message) const {
    return receive_subject(transfer_.start, transfer_.device)
        .report(status, std::move(current_file), bytes, files, std::move(message));
  }

  asio::awaitable<Status> send(const TransferControl &message) {
    co_return co_await send_control_message(transfer_.channel, clock_, message);
  }

  IncomingHandlerContext &context_;
  runtime::Clock &clock_;
  IncomingTransfer transfer_;
  std::unique_ptr<runtime::AwakeActivity> activity_;
  state::SharedFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  fs::path receive_folder_;
  std::string destination_label_;
  fs::path checkpoint_path_;
  IncomingJob job_;
  std::pair<std::uint64_t, std::uint64_t> base_{0, 0};
  records::ReceiveCheckpoint checkpoint_;
  SavedCounters saved_;
};

}  // namespace

std::string for_user_to_mend(std::string text, bool loading) {
  if (text.starts_with(kAttentionPrefix) || is_retryable_message(text)) return text;
  if (text == kVerificationStopped || text == kTransferCancelled || text == kCancelledBySender) return text;
  static constexpr std::string_view kStorageErrors[] = {"(os error 28)", "(os error 122)", "(os error 30)",
                                                        "(os error 13)", "(os error 1)"};
  const bool storage = std::any_of(std::begin(kStorageErrors), std::end(kStorageErrors),
                                   [&](std::string_view code) { return text.ends_with(code); });
  if (storage) {
    return needs_attention("The receiving device could not write the received data: " + text +
                           ". Free space or fix write access to the receive folder, then retry.");
  }
  if (!loading) return text;
  return needs_attention(
      "The receiving device could not open the saved progress of this transfer: " + text +
      ". Cancel the transfer and send it again, or repair the receiving device's storage and retry.");
}

std::string checking_saved_files_text(std::uint64_t checked, std::uint64_t seconds) {
  return "Receiver checking saved files: " + std::to_string(checked) + " checked · " + std::to_string(seconds) +
         "s elapsed";
}

asio::awaitable<Status> handle_incoming_transfer(IncomingHandlerContext &context, IncomingTransfer transfer) {
  Status outcome;
  {
    IncomingHandler handler(context, std::move(transfer));
    outcome = co_await handler.run();
    co_await handler.close_connection();
  }
  // The receive's checkpoint, manifest and tables are gone now; the space they took goes back.
  platform::release_free_memory();
  co_return outcome;
}

}  // namespace roro::transfer
