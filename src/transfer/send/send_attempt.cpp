#include "transfer/send/send_attempt.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "ledger/ledger_files.hpp"
#include "ledger/ledger_writer.hpp"
#include "platform/memory.hpp"
#include "records/json.hpp"
#include "records/status.hpp"
#include "runtime/log.hpp"
#include "runtime/time.hpp"
#include "sessions/frames.hpp"
#include "state/operations.hpp"
#include "state/queries.hpp"
#include "transfer/byte_size.hpp"
#include "transfer/disk/hash_ahead.hpp"
#include "transfer/failure_texts.hpp"
#include "transfer/heartbeat.hpp"
#include "transfer/log_target.hpp"
#include "transfer/progress_events.hpp"
#include "transfer/protocol/batches.hpp"
#include "transfer/protocol/file_exchange.hpp"
#include "transfer/protocol/offer_rules.hpp"
#include "transfer/protocol/resume_checks.hpp"
#include "transfer/protocol/transfer_codec.hpp"
#include "transfer/selection/safe_names.hpp"
#include "transfer/selection/source_scan.hpp"
#include "transfer/send/data_phase.hpp"

namespace roro::transfer {
namespace {

using records::TransferControl;

constexpr std::string_view kMiddleDot = " \u00b7 ";

// What the attempt reads of its schedule row at the start; all absent or 0 without a row.
struct RowValues {
  std::optional<std::string> destination_id;
  std::optional<std::string> destination_path;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_files = 0;
};

// The figures of one progress event: done of total, for bytes and for files.
struct Figures {
  std::uint64_t bytes_done = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t files_done = 0;
  std::uint64_t total_files = 0;
};

std::string elapsed_text(runtime::Duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + "s";
}

std::string join(const std::vector<std::string> &parts, std::string_view separator) {
  std::string joined;
  for (const auto &part : parts) {
    if (!joined.empty()) joined += separator;
    joined += part;
  }
  return joined;
}

records::TransferEntry entry_of(const ManifestItem &item) {
  return {item.relative_path, item.size, item.is_directory};
}

bool is_exactly_cancelled(std::string_view text) { return text == kTransferCancelled; }

// One attempt, phase by phase. Each phase either passes on or ends the attempt with its text.
//
// The phases, in order: connect and learn the receiver's protocol version (13 or newer, else "Pre-transfer checks
// need attention: Update Rorozavari on both devices for content-verified recovery and file conflict review."); scan
// the selection on the blocking pool while the connection is kept alive with one KeepAlive and one "Preparing" event
// a second; make the names destination-safe; offer (Start); await the receiver's decision; send the renames; run the
// receiver's pre-transfer checks; take the receiver's saved totals and the inventory of its saved files, checked
// against this manifest; stream the files (transfer/send/data_phase.hpp); await the save receipt. Once the manifest
// is made, the first file's SHA-256 is computed on the blocking pool while the phases before the data phase wait for
// the receiver; the data phase takes that digest under its own rule for a digest computed ahead.
//
// - every reply is awaited at most 12 s, and every KeepAlive or PreparationProgress starts the wait again (the
//   sentence of a PreparationProgress becomes a progress event of the waiting phase); PreflightBlocked at any wait
//   ends the attempt with the attention prefix exactly once;
// - a reply of the wrong kind ends the attempt with the text of the phase that awaited it;
// - the progress events carry direction "Sent" and, until the data phase, the row's totals and the job's counters as
//   they were at the start; the job itself never reports "Blocked", "Cancelled", "Declined" or "Failed";
// - the ledger is untouched until the data phase; each attempt that reaches it appends its own header; its trailer
//   says "Completed" after an accepted receipt, "Cancelled" or "Failed" when the data phase fails (Cancel is sent to
//   the receiver after "Transfer cancelled"), and there is none when the attempt ends any other way;
// - the row's reuse figures change in memory only (the caller saves); the job's counters take the receiver's saved
//   totals, then grow with the data phase;
// - the attempt may be abandoned at any wait: it then sends nothing more, and the connection, the scan (told to stop
//   and waited for), the progress ticker and the ledger are released.
class SendAttempt {
 public:
  SendAttempt(const SendServices &services, SendRequest request)
      : services_(services),
        state_(*services.state),
        clock_(services.runtime->clock()),
        request_(std::move(request)),
        counters_at_start_{request_.control.transferred_bytes->load(), 0, request_.control.transferred_files->load(),
                           0} {}

  asio::awaitable<Result<records::SendResult>> run() {
    if (Status read = read_row(); !read) co_return std::move(read).take_error();
    report(records::kProgressConnecting, "Reconnecting securely \u2014 saved progress is kept");
    if (auto connected = co_await connect(); !connected) co_return std::move(connected).take_error();
    if (auto scanned = co_await scan(); !scanned) co_return std::move(scanned).take_error();
    if (Status made = make_manifest(); !made) co_return std::move(made).take_error();
    start_hashing_first_file();
    if (auto offered = co_await offer(); !offered) co_return std::move(offered).take_error();
    if (repeated_receipt_) co_return completed_earlier(*repeated_receipt_);
    if (auto checked = co_await preflight(); !checked) co_return std::move(checked).take_error();
    if (auto resumed = co_await take_saved_progress(); !resumed) co_return std::move(resumed).take_error();
    co_return co_await transfer();
  }

 private:
  // ---- progress ----

  ProgressSubject subject(std::uint64_t total_bytes, std::uint64_t total_files) const {
    return ProgressSubject{request_.job_id,
                           std::string(records::kSent),
                           request_.source_name,
                           request_.device.display_name,
                           total_bytes,
                           total_files};
  }
  void report(std::string_view status, std::string current_file, std::string message, Figures figures) {
    emit_transfer_progress(*services_.events,
                           subject(figures.total_bytes, figures.total_files)
                               .report(status, std::move(current_file), figures.bytes_done, figures.files_done,
                                       std::move(message)));
  }
  // The text as current file and message, with the figures of the attempt's start.
  void report(std::string_view status, const std::string &text) {
    Figures figures = counters_at_start_;
    figures.total_bytes = row_.total_bytes;
    figures.total_files = row_.total_files;
    report(status, text, text, figures);
  }
  Figures manifest_figures(std::uint64_t bytes_done, std::uint64_t files_done) const {
    return {bytes_done, byte_total_, files_done, file_count_};
  }

  // ---- the connection ----
  // GCC 12 mishandles class temporaries inside a co_await expression (it copies them bitwise and
  // destroys them twice), so every message and callback here is named before it is awaited.

  sessions::SecureChannel &channel() { return connection_->channel; }

  asio::awaitable<Status> send(const TransferControl &message) {
    co_return co_await send_control_message(channel(), clock_, message);
  }

  // The next reply other than KeepAlive and PreparationProgress, each of which starts the 12 s
  // again; a PreparationProgress is handed to `on_progress`.
  asio::awaitable<Result<TransferControl>> await_reply(const std::function<void(std::string)> &on_progress) {
    while (true) {
      auto payload = co_await runtime::with_timeout(clock_, channel().receive(), kTransferStepLimit);
      if (!payload) co_return fail(retryable_error(kWaitTimedOut));
      if (!*payload) co_return std::move(*payload).take_error();
      auto message = parse_control_message(sessions::text_of(**payload));
      if (!message) co_return std::move(message).take_error();
      if (std::holds_alternative<records::ControlKeepAlive>(message->value)) continue;
      if (const auto *progress = std::get_if<records::ControlPreparationProgress>(&message->value)) {
        on_progress(progress->message);
        continue;
      }
      if (const auto *blocked = std::get_if<records::ControlPreflightBlocked>(&message->value))
        co_return fail(preflight_attention_message(blocked->message));
      co_return std::move(*message);
    }
  }
  // A wait whose progress events carry `status` and the receiver's sentence.
  asio::awaitable<Result<TransferControl>> await_reply(std::string_view status) {
    const std::function<void(std::string)> on_progress = [this, status](std::string message) {
      report(status, message);
    };
    co_return co_await await_reply(on_progress);
  }

  // ---- the phases ----

  Status read_row() {
    auto row = state_.persisted.with_read([&](const state::PersistedState &persisted) {
      RowValues values;
      if (const auto *found = state::find_schedule(persisted.schedules, request_.job_id)) {
        values = {found->remote_destination_id, found->remote_destination_path, found->total_bytes,
                  found->file_count};
      }
      return values;
    });
    if (!row) return std::move(row).take_error();
    row_ = std::move(*row);
    return {};
  }

  asio::awaitable<Status> connect() {
    auto connection = co_await services_.connect(request_.device);
    if (!connection) co_return std::move(connection).take_error();
    connection_.emplace(std::move(*connection));
    co_return check_first_connection_version(connection_->protocol_version);
  }

  // The selection scan on the blocking pool. Meanwhile the receiver, which waits for Start with its
  // own 12 s limit, gets a KeepAlive every second. However the phase ends, abandoned included, the
  // scan is told to stop and has ended before the phase is left.
  asio::awaitable<Status> scan() {
    preparation_began_ = clock_.now();
    auto stop = new_shared_flag();
    auto scanned = std::make_shared<std::atomic<std::uint64_t>>(0);
    const ScanControls controls{request_.control.connection_disabled, request_.control.cancelled, stop, scanned};
    const TransferControl keep_alive{records::ControlKeepAlive{}};
    auto walked = co_await runtime::with_task_scope([&](runtime::TaskScope &scope) -> asio::awaitable<Result<SourceWalk>> {
      auto scan_task = scope.spawn(services_.runtime->executor(), walk_on_pool(request_.paths, controls, stop));
      auto scan_ended = [&scan_task] { return scan_task.join(); };
      auto keep_receiver_waiting = [&](std::int64_t seconds) -> asio::awaitable<Status> {
        report(records::kProgressPreparing, "Checking source: " + std::to_string(scanned->load()) + " items scanned" +
                                                std::string(kMiddleDot) + std::to_string(seconds) + "s elapsed" +
                                                std::string(kMiddleDot) + "saved files will not be resent");
        co_return co_await send(keep_alive);
      };
      auto outcome = co_await await_with_heartbeat(clock_, scan_ended, keep_receiver_waiting);
      if (!outcome) {
        stop->store(true);
        (void)co_await scan_task.join();
        co_return std::move(outcome).take_error();
      }
      if (!*outcome) co_return fail("The selection scan ended before it finished");
      co_return std::move(**outcome);
    });
    if (!walked) co_return std::move(walked).take_error();
    items_ = std::move(walked->items);
    co_return Status{};
  }

  // An abort of the waiting task asks the walk to stop through the same flag as the job.
  asio::awaitable<Result<SourceWalk>> walk_on_pool(std::vector<std::string> paths, ScanControls controls,
                                                  std::shared_ptr<std::atomic<bool>> stop) {
    // Named, not a temporary inside the co_await: GCC 12 destroys the captures of such a temporary
    // twice.
    auto walk = [paths = std::move(paths), controls = std::move(controls), stop = std::move(stop)](std::stop_token token) {
      std::stop_callback on_abort(token, [&] { stop->store(true); });
      return scan_source_selection(paths, controls);
    };
    co_return co_await services_.runtime->blocking(std::move(walk));
  }

  Status make_manifest() {
    renames_ = build_send_manifest(items_, receiver_needs_safe_names(request_.device.os));
    for (const auto &item : items_) {
      entries_.push_back(entry_of(item));
      if (item.is_directory) continue;
      ++file_count_;
      byte_total_ += item.size;
    }
    if (file_count_ == 0) return fail("The selection contains no files");
    log::info(kLogTarget, "Resume preparation: scanned " + std::to_string(file_count_) + " files in " +
                              elapsed_text(clock_.now() - preparation_began_));
    return {};
  }

  // The first file's SHA-256 must precede its data. Hashing it on the pool while the receiver
  // decides and checks the manifest saves the data phase that wait; a hashing nobody takes is
  // stopped when the attempt ends.
  void start_hashing_first_file() {
    auto first = std::find_if(items_.begin(), items_.end(), [](const ManifestItem &item) { return !item.is_directory; });
    if (first == items_.end()) return;
    first_file_hashing_.emplace(
        HashAhead::start(*services_.runtime, first->source_path, first->size, request_.control));
  }

  // Start, the receiver's decision, then the renames (which no reply follows).
  asio::awaitable<Status> offer() {
    records::TransferStart start{.job_id = request_.job_id,
                                 .source_name = request_.source_name,
                                 .total_files = file_count_,
                                 .total_bytes = byte_total_,
                                 .scheduled = request_.scheduled,
                                 .schedule_id = request_.job_id,
                                 .protocol_version = kProtocolVersion,
                                 .destination_id = row_.destination_id,
                                 .destination_path = row_.destination_path,
                                 .rename_count = renames_.size()};
    const TransferControl offer_message{std::move(start)};
    if (Status sent = co_await send(offer_message); !sent) co_return sent;

    report(records::kProgressWaiting, "Waiting for the recipient's incoming-transfer policy");
    auto decision = co_await await_reply(records::kProgressWaiting);
    if (!decision) co_return std::move(decision).take_error();
    if (std::holds_alternative<records::ControlComplete>(decision->value)) co_return take_repeated_receipt(*decision);
    if (Status accepted = read_incoming_decision(*decision); !accepted) co_return accepted;

    auto batches = build_rename_batches(renames_);
    if (!batches) co_return std::move(batches).take_error();
    for (auto &batch : *batches) {
      const TransferControl renames{std::move(batch)};
      if (Status sent = co_await send(renames); !sent) co_return sent;
    }
    co_return Status{};
  }

  // The receiver answers the offer with its save receipt when it had received this job completely before: an
  // earlier attempt ended before it read that receipt.
  Status take_repeated_receipt(const TransferControl &answer) {
    auto receipt = check_save_receipt(answer);
    if (!receipt) return std::move(receipt).take_error();
    repeated_receipt_ = std::move(*receipt);
    return {};
  }

  // The completion of a job whose files the receiver had already saved and verified: nothing is sent again.
  Result<records::SendResult> completed_earlier(const records::ControlComplete &receipt) {
    auto completion = completion_text(receipt);
    if (!completion) return std::move(completion).take_error();
    return completed_result(receipt, std::move(*completion));
  }

  // The reused figures of the receipt recorded in the row, and the completion text it gives.
  Result<std::string> completion_text(const records::ControlComplete &receipt) {
    if (Status kept = update_record_counters(state_, request_.job_id, receipt.reused.bytes, receipt.reused.files);
        !kept)
      return std::move(kept).take_error();
    std::string completion = receipt.message + std::string(kMiddleDot) + "Saved to " + receipt.destination;
    if (!renames_.empty()) completion += std::string(kMiddleDot) + summarize_renames(renames_);
    return completion;
  }

  // The "Completed" report and the job's result.
  records::SendResult completed_result(const records::ControlComplete &receipt, std::string completion) {
    report(records::kProgressCompleted, "Complete", completion, manifest_figures(byte_total_, file_count_));
    return records::SendResult{.reused = receipt.reused,
                               .job_id = request_.job_id,
                               .completed = true,
                               .queued = false,
                               .bytes_transferred = byte_total_,
                               .files_transferred = file_count_,
                               .message = std::move(completion),
                               .renamed_files = renames_};
  }

  asio::awaitable<Status> preflight() {
    report(records::kProgressChecking,
           "Checking receiver space, write access, filenames, and conflicts before any files move");
    auto batches = build_preflight_batches(entries_);
    if (!batches) co_return std::move(batches).take_error();
    for (auto &batch : *batches) {
      const TransferControl entries{std::move(batch)};
      if (Status sent = co_await send(entries); !sent) co_return sent;
      auto ack = co_await await_reply(records::kProgressChecking);
      if (!ack) co_return std::move(ack).take_error();
      if (!std::holds_alternative<records::ControlPreflightBatchAck>(ack->value))
        co_return fail("Invalid preflight acknowledgement");
    }
    auto result = co_await await_reply(records::kProgressChecking);
    if (!result) co_return std::move(result).take_error();
    const auto *report_of_receiver = std::get_if<records::PreflightReport>(&result->value);
    if (report_of_receiver == nullptr) co_return fail("Invalid preflight result");

    if (!report_of_receiver->issues.empty()) {
      emit_preflight_result(*report_of_receiver);
      co_return fail(needs_attention(join(report_of_receiver->issues, kMiddleDot)));
    }
    report(records::kProgressChecking,
           "Pre-transfer checks passed" + std::string(kMiddleDot) +
               format_byte_size(report_of_receiver->available_bytes) + " free" + std::string(kMiddleDot) +
               std::to_string(report_of_receiver->existing_files) + " existing files will not be overwritten");
    emit_preflight_result(*report_of_receiver);
    report(records::kProgressChecking, "Connected \u2014 checking the receiver's saved files");
    co_return Status{};
  }

  void emit_preflight_result(const records::PreflightReport &report) {
    (void)services_.events->emit(kPreflightResultEvent, records::json_value(report));
  }

  // The receiver's saved totals, then its inventory of saved files, each checked against this
  // manifest; the job's counters then start from the saved totals.
  asio::awaitable<Status> take_saved_progress() {
    ResumeCheck check(entries_);
    auto state_message = co_await await_reply(records::kProgressChecking);
    if (!state_message) co_return std::move(state_message).take_error();
    auto saved = check.take_state(*state_message);
    if (!saved) co_return std::move(saved).take_error();
    resume_ = *saved;
    if (Status kept = update_record_counters(state_, request_.job_id, resume_.reused.bytes, resume_.reused.files);
        !kept)
      co_return kept;
    request_.control.transferred_bytes->store(resume_.bytes_done);
    request_.control.transferred_files->store(resume_.files_done);

    while (true) {
      auto batch = co_await await_reply(records::kProgressChecking);
      if (!batch) co_return std::move(batch).take_error();
      auto done = check.take_batch(*batch);
      if (!done) co_return std::move(done).take_error();
      report(records::kProgressChecking, "Matching saved files", check.progress_detail(),
             manifest_figures(resume_.bytes_done, resume_.files_done));
      if (*done) co_return Status{};
    }
  }

  asio::awaitable<Result<records::SendResult>> transfer() {
    report(records::kProgressTransferring,
           counters_at_start_.bytes_done != 0 ? "Verifying saved source content" : "Preparing",
           resume_.message, manifest_figures(0, 0));
    auto ticker = ProgressTicker::start(services_.events, subject(byte_total_, file_count_));
    auto ledger = ledger::open_ledger(state_.state_path, ledger_header(), false, ledger::LedgerIo{.clock = &clock_});

    SentCounters sent;
    FileSending sending{.channel = channel(),
                    .runtime = *services_.runtime,
                    .control = request_.control,
                    .counters = sent,
                    .status = SendStatusContext{services_.events, request_.job_id, request_.source_name,
                                                request_.device.display_name, &sent, byte_total_, file_count_},
                    .ledger = ledger,
                    .progress = ticker.progress()};
    std::optional<HashAhead> first_file = std::move(first_file_hashing_);
    first_file_hashing_.reset();
    request_.streaming->store(true);
    Status streamed = co_await send_files(std::move(sending), items_, std::move(first_file));
    if (!streamed) {
      const bool cancelled = is_exactly_cancelled(streamed.error());
      if (!cancelled) streamed = co_await receivers_reason_or(std::move(streamed));
      ledger::close_ledger(std::move(ledger), cancelled ? records::kOutcomeCancelled : records::kOutcomeFailed, false);
      const TransferControl cancel{records::ControlCancel{}};
      if (cancelled) (void)co_await send(cancel);
      co_return std::move(streamed).take_error();
    }

    auto receipt = co_await await_receipt(sent);
    if (!receipt) co_return std::move(receipt).take_error();
    auto completion = completion_text(*receipt);
    if (!completion) co_return std::move(completion).take_error();
    ledger::close_ledger(std::move(ledger), records::kOutcomeCompleted, false);
    // The last data-phase report goes out before the completion, never after it.
    ticker.end();
    co_return completed_result(*receipt, std::move(*completion));
  }

  // A receiver that refuses during a file's data says why and closes, while this side may still be writing: the
  // write then fails on the reset connection (ECONNRESET or EPIPE), with the receiver's reason already received but
  // unread. That reason replaces the connection's failure; without one, the failure stands. No other failure waits.
  asio::awaitable<Status> receivers_reason_or(Status failure) {
    const bool closed_by_peer =
        failure.error().ends_with("(os error 104)") || failure.error().ends_with("(os error 32)");
    if (!closed_by_peer) co_return failure;
    for (int unread = 0; unread < kLastWordMessages; ++unread) {
      auto payload = co_await runtime::with_timeout(clock_, channel().receive(), kLastWordLimit);
      if (!payload || !*payload) co_return failure;
      auto message = parse_control_message(sessions::text_of(**payload));
      if (!message) co_return failure;
      if (const auto *blocked = std::get_if<records::ControlPreflightBlocked>(&message->value))
        co_return fail(preflight_attention_message(blocked->message));
    }
    co_return failure;
  }
  static constexpr int kLastWordMessages = 16;
  static constexpr std::chrono::seconds kLastWordLimit{1};

  asio::awaitable<Result<records::ControlComplete>> await_receipt(const SentCounters &sent) {
    const Figures figures = manifest_figures(sent.bytes_done, sent.files_done);
    report(records::kProgressChecking, "Final verification", "Waiting for the receiver's verified save receipt",
           figures);
    const std::function<void(std::string)> on_progress = [&](std::string message) {
      report(records::kProgressChecking, "Final verification", std::move(message), figures);
    };
    auto answer = co_await await_reply(on_progress);
    if (!answer) co_return std::move(answer).take_error();
    co_return check_save_receipt(*answer);
  }

  records::LedgerHeader ledger_header() const {
    return records::LedgerHeader{
        .job_id = request_.job_id,
        .direction = std::string(records::kSent),
        .source_name = request_.source_name,
        .peer_name = request_.device.display_name,
        .started_at = std::max<std::int64_t>(0, clock_.unix_seconds()),
        .planned_files = file_count_,
        .planned_bytes = byte_total_,
        .root = request_.paths.empty() ? std::nullopt : std::optional<std::string>(request_.paths.front()),
        .app_version = std::string(ledger::kAppVersion)};
  }

  const SendServices &services_;
  state::KestrelState &state_;
  runtime::Clock &clock_;
  SendRequest request_;
  const Figures counters_at_start_;  // the job's counters as the attempt found them
  RowValues row_;
  std::optional<TransferConnection> connection_;
  runtime::SteadyTime preparation_began_{};
  std::vector<ManifestItem> items_;
  std::vector<records::DestinationRename> renames_;
  std::vector<records::TransferEntry> entries_;  // the manifest as the receiver sees it
  std::uint64_t file_count_ = 0;
  std::uint64_t byte_total_ = 0;
  records::ControlResumeState resume_;
  std::optional<HashAhead> first_file_hashing_;  // started once the manifest is known
  std::optional<records::ControlComplete> repeated_receipt_;  // the receiver's receipt of an earlier attempt
};

}  // namespace

TransferConnector dial_paired_devices(sessions::SessionState &sessions) {
  return [&sessions](const records::PairedDevice &device) { return open_transfer_connection(sessions, device); };
}

asio::awaitable<Result<records::SendResult>> run_send_job(const SendServices &services, SendRequest request) {
  std::optional<Result<records::SendResult>> outcome;
  {
    SendAttempt attempt(services, std::move(request));
    auto result = co_await attempt.run();
    outcome.emplace(std::move(result));
  }
  // The attempt's manifest, tables and buffers are gone now; the space they took goes back.
  platform::release_free_memory();
  co_return std::move(*outcome);
}

}  // namespace roro::transfer
