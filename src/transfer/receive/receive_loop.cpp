#include "transfer/receive/receive_loop.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "platform/fs.hpp"
#include "records/json.hpp"
#include "records/status.hpp"
#include "records/wire_transfer.hpp"
#include "runtime/saturating.hpp"
#include "runtime/time.hpp"
#include "sessions/frames.hpp"
#include "state/jobs.hpp"
#include "state/schedule_progress.hpp"
#include "transfer/byte_size.hpp"
#include "transfer/disk/digests.hpp"
#include "transfer/disk/pretransfer_checks.hpp"
#include "transfer/disk/relative_paths.hpp"
#include "transfer/failure_texts.hpp"
#include "transfer/heartbeat.hpp"
#include "transfer/progress_events.hpp"
#include "transfer/protocol/transfer_codec.hpp"
#include "transfer/protocol/transfer_connection.hpp"
#include "transfer/receive/checkpoint.hpp"
#include "transfer/receive/file_slot.hpp"
#include "transfer/receive/receive_subject.hpp"
#include "transfer/receive/received_file.hpp"
#include "transfer/receive/received_ledger.hpp"
#include "transfer/receive/resume_batches.hpp"
#include "transfer/receive/saved_files.hpp"
#include "transfer/selection/safe_names.hpp"

// The receive loop, step by step:
//
// The receiving side of one admitted transfer connection, from the sender's manifest to the last committed and proven
// file.
//
// Preparation, in this order and never repeated:
// - the receive folder is created when missing and checked (ensure_receive_folder);
// - the manifest arrives in PreflightEntries batches, each checked on the blocking pool and only then acknowledged
//   (PreflightBatchAck). The limits are those of protocol/list_intake.hpp: 256 entries a batch, 1,000,000 entries and
//   268,435,456 bytes of path budget (path bytes + 32 per entry) a transfer, each bound itself accepted; past one:
//   "Pre-transfer checks need attention: Selection exceeds the safety manifest limit; send it in smaller jobs". The
//   sender's Cancel gives "Transfer cancelled by sender", any other message "Pre-transfer checks need attention:
//   Expected a pre-transfer file manifest";
// - the folder checks count what the checkpoint already holds, after the entries that are not a manifest file of the
//   same size are left out (a partial file counts no more than its synced length), then run the write probes and the
//   free-space check; the report is emitted as "preflight-result" and sent as PreflightResult before any refusal of its
//   issues;
// - the checkpoint is pruned to the manifest and rewritten; ResumeState and the ResumeEntries batches tell the sender
//   what is already held.
// While a check runs the sender hears PreparationProgress once a second, so its 12-second wait never expires.
//
// The file loop then takes the sender's messages one by one: InspectEntry hands a file to receive_file (each path
// once), Entry with the folder flag creates a folder beneath the receive root without following a link, SenderPaused is
// shown, KeepAlive ignored; a file Entry or a CompareEntry ends with "Files must provide content identity before
// payload", anything else (EntryReused included) with "Unexpected transfer message". A disabled device connection ends
// the loop within 150 ms with the retryable connection text. At Finish every manifest file must have been announced,
// the staged same-name files are reviewed and committed, and every committed file is proven once more
// (PreparationProgress every second, the first at once) before the return. The sender's Cancel records the cancellation
// (history, Incoming row, ledger "Cancelled") and removes the checkpoint with its temporary files.
//
// Every control message this side sends fits one frame: a report whose text would pass the frame's plaintext limit is
// cut (renames first, then the longest texts), never refused.

namespace roro::transfer {
namespace {

namespace fs = std::filesystem;
using records::TransferControl;

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kCheckingFolder = "Checking receive folder";

using runtime::saturating_add;

std::size_t encoded_size(const TransferControl &message) { return encode_control_message(message).size(); }

// Cuts `text` by at least `excess` bytes on a character boundary and marks the cut.
void cut_text(std::string &text, std::size_t excess) {
  const std::size_t room = excess + kEllipsis.size();
  std::size_t keep = text.size() > room ? text.size() - room : 0;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  text.resize(keep);
  text.append(kEllipsis);
}

// Shortens the longest of `texts` until `measure` says the message fits, or nothing is left to cut.
template <class Fits>
void cut_longest(const std::vector<std::string *> &texts, const Fits &measure) {
  while (true) {
    std::size_t size = measure();
    if (size <= kMaxControlPlaintext) return;
    std::string *longest = nullptr;
    for (std::string *text : texts) {
      if (!longest || text->size() > longest->size()) longest = text;
    }
    if (!longest || longest->size() <= kEllipsis.size()) return;
    // At most half of one text a step, so every text keeps its beginning when many must give way.
    const std::size_t before = longest->size();
    cut_text(*longest, std::min(size - kMaxControlPlaintext, before / 2));
    if (longest->size() >= before) longest->clear();
  }
}

// Which relative paths the manifest holds as files, with their sizes.
std::map<std::string, ManifestFile> manifest_table(const PreflightChecker &checker) {
  std::map<std::string, ManifestFile> table;
  for (const auto &[path, approved] : checker.approved)
    table.emplace(path, ManifestFile{approved.size, approved.is_directory});
  return table;
}

struct HeldData {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

// Whether the manifest holds `path` as a file of `size`: only such entries of the checkpoint count.
bool in_manifest(const std::map<std::string, ManifestFile> &manifest, const std::string &path, std::uint64_t size) {
  auto found = manifest.find(path);
  return found != manifest.end() && !found->second.is_directory && found->second.size == size;
}

// Leaves out every entry that is not a file of the manifest with the same size.
void prune_to_manifest(records::ReceiveCheckpoint &checkpoint, const std::map<std::string, ManifestFile> &manifest) {
  std::erase_if(checkpoint.entries,
                [&](const auto &item) { return !in_manifest(manifest, item.first, item.second.size); });
}

// What the checkpoint's entries of the manifest already hold on disk: completed files whole,
// partial files no more than their temporary file's length and their synced length. Nothing is
// opened or changed.
HeldData count_held(const records::ReceiveCheckpoint &checkpoint, const std::map<std::string, ManifestFile> &manifest) {
  HeldData held;
  for (const auto &[path, entry] : checkpoint.entries) {
    if (!in_manifest(manifest, path, entry.size)) continue;
    if (entry.completed) {
      held.bytes = saturating_add(held.bytes, entry.size);
      held.files += 1;
      continue;
    }
    std::error_code error;
    auto status = fs::symlink_status(entry.temporary_path, error);
    if (error || !fs::is_regular_file(status)) continue;
    auto length = fs::file_size(entry.temporary_path, error);
    if (error) continue;
    std::uint64_t partial = std::min<std::uint64_t>(entry.size, length);
    if (entry.synced_length) partial = std::min(partial, *entry.synced_length);
    held.bytes = saturating_add(held.bytes, partial);
  }
  return held;
}

// Lends `value` through `slot` while it lives.
template <class T>
class Lent {
 public:
  Lent(T *&slot, T *value) : slot_(slot), before_(std::exchange(slot, value)) {}
  ~Lent() { slot_ = before_; }
  Lent(const Lent &) = delete;
  Lent &operator=(const Lent &) = delete;

 private:
  T *&slot_;
  T *before_;
};

struct FolderChecks {
  records::PreflightReport report;
  HeldData held;
};

class Receive {
 public:
  Receive(ReceiveContext &receive, const fs::path &receive_folder, const IncomingJob &job, SavedCounters &saved,
          state::KestrelState &state, const IncomingRowHooks &rows)
      : receive_(receive),
        folder_(receive_folder),
        job_(job),
        saved_(saved),
        state_(state),
        rows_(rows),
        events_(std::shared_ptr<runtime::EventSink>(), &receive.events),
        disabled_(receive.connection_disabled ? receive.connection_disabled
                                              : std::make_shared<std::atomic<bool>>(false)) {}

  asio::awaitable<Result<ReceiveEnd>> run() {
    if (auto prepared = co_await prepare(); !prepared) co_return std::move(prepared).take_error();
    co_return co_await file_loop();
  }

 private:
  // ---- what both phases share ----

  asio::awaitable<Status> send(TransferControl message) {
    TransferControl fitted = fit_control_message(std::move(message));
    co_return co_await send_control_message(receive_.channel, receive_.clock, fitted);
  }

  records::TransferProgress progress_event(std::string status, std::string current_file, std::string message) const {
    return receive_subject(receive_.start, receive_.peer)
        .report(status, std::move(current_file), saved_.bytes, saved_.files, std::move(message));
  }

  void emit(std::string status, std::string current_file, std::string message) {
    emit_transfer_progress(receive_.events,
                           progress_event(std::move(status), std::move(current_file), std::move(message)));
  }

  // The sender's keep-alive during local work: an event and a PreparationProgress with `message`.
  asio::awaitable<Status> heartbeat(const std::string &current_file, const std::string &message) {
    emit("Checking", current_file, message);
    TransferControl note{records::ControlPreparationProgress{message}};
    co_return co_await send(std::move(note));
  }

  // Runs `job` on the blocking pool; while it runs, a heartbeat with `message` every second (the
  // first at once when `beat_at_once`; none when `message` is empty). `stop`, when given, is raised
  // as soon as the wait ends. Everything is passed by reference to named objects: GCC 12 destroys a
  // temporary of a co_await expression twice.
  template <class T, class F>
  asio::awaitable<Result<T>> on_pool(F &job, const std::string &current_file, const std::string &message,
                                     bool beat_at_once, const state::SharedFlag &stop) {
    auto executor = co_await asio::this_coro::executor;
    std::function<asio::awaitable<Result<T>>(runtime::TaskScope &)> body =
        [&](runtime::TaskScope &scope) -> asio::awaitable<Result<T>> {
      auto work = scope.spawn(executor, receive_.runtime.blocking(std::move(job)));
      auto answer = [](std::optional<Result<T>> value) -> Result<T> {
        if (!value) return fail(std::string(kReceiveCheckFailed));
        return std::move(*value);
      };
      if (message.empty()) {  // no message: a plain wait
        auto value = co_await work.join();
        co_return answer(std::move(value));
      }
      auto join = [&work] { return work.join(); };
      auto beat = [&](std::int64_t) { return heartbeat(current_file, message); };
      // The first beat goes at once, however soon the work ends, or only after one period.
      auto ended = co_await await_with_heartbeat(receive_.clock, join, beat,
                                                 beat_at_once ? FirstBeat::kAtOnce : FirstBeat::kAfterOnePeriod);
      if (!ended) {
        if (stop) stop->store(true);
        co_return std::move(ended).take_error();
      }
      co_return answer(std::move(*ended));
    };
    Result<T> outcome = co_await runtime::with_task_scope(body);
    if (stop) stop->store(true);
    co_return outcome;
  }

  // ---- preparation ----

  asio::awaitable<Status> prepare() {
    fs::path folder = folder_;
    auto ensure = [folder]() { return ensure_receive_folder(folder); };
    const std::string none;
    auto ensured = co_await on_pool<PreflightChecker>(ensure, none, none, false, no_stop_);
    if (!ensured) co_return std::move(ensured).take_error();
    checker_ = std::move(*ensured);

    if (auto manifest = co_await read_manifest(); !manifest) co_return manifest;

    // The checkpoint counts only for what the manifest still holds: a file that changed at the
    // source is neither counted here nor reported to the sender as held. The pool reads the
    // checkpoint and the manifest in place, not a copy that would double the memory of a large
    // transfer: the task waits for the work however its wait ends, and nothing changes them meanwhile.
    manifest_ = manifest_table(checker_);
    const std::uint64_t files = receive_.start.total_files;
    const std::uint64_t bytes = receive_.start.total_bytes;
    std::vector<records::DestinationRename> renames(
        job_.renames.begin(), job_.renames.begin() + std::min(job_.renames.size(), kMaxReportRenames));
    // The checker too is worked on in place: an answer from the pool is copied on its way back.
    auto check = [&checker = checker_, &checkpoint = std::as_const(receive_.checkpoint),
                  &manifest = std::as_const(manifest_), files, bytes]() -> Result<FolderChecks> {
      HeldData held = count_held(checkpoint, manifest);
      auto report = check_destination_writable(checker, files, bytes, held.bytes);
      return FolderChecks{std::move(report), held};
    };
    const std::string current_file(kCheckingFolder);
    const std::string message_while =
        "Checking free space and write access for " + std::to_string(entries_) + " items; originals are unchanged";
    auto checked = co_await on_pool<FolderChecks>(check, current_file, message_while, false, no_stop_);
    if (!checked) co_return std::move(checked).take_error();
    records::PreflightReport report = std::move(checked->report);
    report.renamed_file_count = job_.renames.size();
    report.renamed_files = std::move(renames);

    (void)receive_.events.emit(kPreflightResultEvent, records::json_value(report));
    TransferControl result{report};
    if (auto sent = co_await send(std::move(result)); !sent) co_return sent;
    if (!report.issues.empty()) co_return fail(preflight_blocking_text(report));

    saved_.bytes = checked->held.bytes;
    saved_.files = checked->held.files;
    prune_to_manifest(receive_.checkpoint, manifest_);
    if (auto persisted = save_checkpoint(receive_, std::nullopt); !persisted) {
      co_return persisted;
    }

    const SavedEntryTotals reused = count_saved_entries(receive_.checkpoint);
    std::string message = saved_.bytes > 0 ? "Resuming from " + format_byte_size(saved_.bytes) + " already received"
                                           : "New secure transfer";
    TransferControl resume{records::ControlResumeState{saved_.bytes, saved_.files, std::move(message),
                                                       records::ReuseStats{reused.bytes, reused.files}}};
    if (auto sent = co_await send(std::move(resume)); !sent) co_return sent;
    auto batches = build_resume_entry_batches(receive_.checkpoint);
    if (!batches) co_return std::move(batches).take_error();
    for (auto &batch : *batches) {
      TransferControl entries{std::move(batch)};
      if (auto sent = co_await send(std::move(entries)); !sent) co_return sent;
    }

    if (saved_.bytes == 0)
      emit("Transferring", "Preparing", "Receiving from a trusted device");
    else
      emit("Transferring", "Resuming saved checkpoint", "Continuing without retransmitting saved data");
    saved_ = SavedCounters{};
    co_return Status{};
  }

  asio::awaitable<Status> read_manifest() {
    while (true) {
      auto message = co_await wait_for_peer_message(receive_.channel, receive_.clock);
      if (!message) co_return std::move(message).take_error();
      if (std::holds_alternative<records::ControlCancel>(message->value))
        co_return fail(std::string(kCancelledBySender));
      auto *batch = std::get_if<records::ControlPreflightEntries>(&message->value);
      if (!batch) co_return fail(needs_attention(kExpectedManifest));

      entries_ = saturating_add(entries_, batch->entries.size());
      for (const auto &entry : batch->entries) {
        budget_ = saturating_add(budget_, saturating_add(entry.path.size(), kListEntryOverhead));
      }
      if (batch->entries.size() > kBatchMaxElements || entries_ > kMaxManifestEntries || budget_ > kMaxManifestBytes) {
        co_return fail(needs_attention(kManifestTooLarge));
      }

      const bool done = batch->done;
      // The checker is fed in place, like the checkpoint in prepare(): it grows with every batch,
      // and an answer from the pool is copied on its way back.
      auto check = [&checker = checker_, entries = std::move(batch->entries)]() -> Result<std::monostate> {
        for (const auto &entry : entries) check_destination_names(checker, preflight_entry(entry));
        return std::monostate{};
      };
      const std::string current_file(kCheckingFolder);
      const std::string message_while =
          "Pre-transfer safety checks: " + std::to_string(entries_) + " items received for checking";
      auto checked = co_await on_pool<std::monostate>(check, current_file, message_while, false, no_stop_);
      if (!checked) co_return std::move(checked).take_error();
      TransferControl ack{records::ControlPreflightBatchAck{}};
      if (auto sent = co_await send(std::move(ack)); !sent) co_return sent;
      if (done) co_return Status{};
    }
  }

  // ---- the file loop ----

  // The loop runs beside one watch over all its waits; the receive's folders stay open for it.
  asio::awaitable<Result<ReceiveEnd>> file_loop() {
    ticker_.emplace(ProgressTicker::start(
        events_, receive_subject(receive_.start, receive_.peer)));
    ReceiveFolders folders(receive_.checkpoint.receive_root);
    ReceiveWatch watch(receive_.clock, disabled_);
    const Lent<ReceiveFolders> lent_folders(receive_.folders, &folders);
    const Lent<ReceiveWatch> lent_watch(receive_.watch, &watch);
    auto raced = co_await runtime::first_of(loop(), watch.run());
    Result<ReceiveEnd> outcome = fail(std::string(kUnexpectedMessage));
    if (raced.index() == 0) {
      outcome = std::move(std::get<0>(raced));
    } else {
      outcome = fail(std::get<1>(raced).error());
      if (auto settled = co_await settle_interrupted_file(receive_, watch); !settled) {
        outcome = std::move(settled).take_error();
      }
    }
    ticker_->end();  // the last flush, then no more ticks
    co_return outcome;
  }

  ReceivedProgress received_progress() {
    ReceivedProgress hooks;
    hooks.report = [this](std::string_view status, std::string_view message, std::uint64_t bytes_done) {
      const std::uint64_t grown = bytes_done > last_bytes_ ? bytes_done - last_bytes_ : 0;
      last_bytes_ = bytes_done;
      if (status == "Transferring") {
        ticker_->progress().record_moved(bytes_done, saved_.files, grown);
        return;
      }
      ticker_->progress().record_moved(bytes_done, saved_.files, grown);
      ticker_->progress().flush();
      emit_transfer_progress(receive_.events,
                             receive_subject(receive_.start, receive_.peer)
                                 .report(status, current_file_, bytes_done, saved_.files, std::string(message)));
    };
    hooks.set_detail = [this](std::string current_file, std::string status, std::string message) {
      current_file_ = current_file;
      ticker_->progress().set_detail(std::move(current_file), std::move(status), std::move(message));
    };
    return hooks;
  }

  // The next message, keep-alives skipped, each wait for one under the loop's watch.
  asio::awaitable<Result<TransferControl>> next_message() {
    if (disabled_->load()) co_return fail(retryable_error(kConnectionDisabledText));
    while (true) {
      receive_.watch->begin(kWaitTimedOut, kTransferStepLimit);
      auto payload = co_await receive_.channel.receive();
      receive_.watch->end();
      if (!payload) co_return std::move(payload).take_error();
      if (auto message = awaited_peer_message(*payload)) co_return std::move(*message);
    }
  }

  asio::awaitable<Result<ReceiveEnd>> loop() {
    const ReceivedProgress file_progress = received_progress();
    while (true) {
      auto message = co_await next_message();
      if (!message) co_return std::move(message).take_error();
      auto &value = message->value;
      if (auto *file = std::get_if<records::ControlInspectEntry>(&value)) {
        destinations::PathOnDisk found;
        if (auto checked =
                check_existing_destination_entry(checker_, preflight_entry(file->entry), root_folder(), &found);
            !checked) {
          co_return std::move(checked).take_error();
        }
        note_found(file->entry.path, found);
        if (!announced_.insert(file->entry.path).second) co_return fail(std::string(kDuplicateIdentity));
        const std::uint64_t files_before = saved_.files;
        Status received = co_await receive_file(receive_, *file, saved_, file_progress);
        if (!received && received.error() == kCancelledBySender) co_return co_await cancel();
        if (!received) co_return std::move(received).take_error();
        if (saved_.files != files_before) store_schedule_progress();
        continue;
      }
      if (auto *entry = std::get_if<records::TransferEntry>(&value)) {
        if (!entry->directory) co_return fail(std::string(kIdentityBeforePayload));
        if (auto made = co_await make_folder(*entry); !made) co_return std::move(made).take_error();
        continue;
      }
      if (std::holds_alternative<records::ControlCompareEntry>(value)) {
        co_return fail(std::string(kIdentityBeforePayload));
      }
      if (auto *paused = std::get_if<records::ControlSenderPaused>(&value)) {
        if (paused->paused)
          emit("Paused", "Sender control", "Paused by sender \u2014 saved progress is kept");
        else
          emit("Checking", "Sender control", "Sender resumed \u2014 waiting for file data");
        continue;
      }
      if (std::holds_alternative<records::ControlKeepAlive>(value)) continue;
      if (std::holds_alternative<records::ControlCancel>(value)) co_return co_await cancel();
      if (std::holds_alternative<records::ControlFinish>(value)) co_return co_await finish();
      co_return fail(std::string(kUnexpectedMessage));
    }
  }

  // What the entry's check found on disk, for the file's preparation that follows at once: only a
  // file whose folder the check looked at by name (not the root) beneath the receive folder.
  void note_found(const std::string &path, const destinations::PathOnDisk &found) {
    const std::size_t slash = path.rfind('/');
    if (!receive_.folders || slash == std::string::npos || found.deepest_length != slash) {
      // A note without a folder drops the last one.
      if (receive_.folders) receive_.folders->note_found(std::string_view(), 0, 0, std::nullopt);
      return;
    }
    std::optional<std::uint64_t> file_size;
    if (found.exists) file_size = found.size;
    receive_.folders->note_found(path, found.folder_device, found.folder_inode, file_size);
  }

  // The checker's root, opened at the loop's first look and kept; none when it does not open (each
  // look then goes by the root's name and meets the same failure).
  const platform::FileDescriptor *root_folder() {
    if (!root_folder_) {
      auto opened = platform::open_folder(checker_.root);
      root_folder_.emplace(opened ? std::move(*opened) : platform::FileDescriptor());
    }
    return root_folder_->is_open() ? &*root_folder_ : nullptr;
  }

  asio::awaitable<Status> make_folder(const records::TransferEntry &entry) {
    if (auto checked = check_existing_destination_entry(checker_, preflight_entry(entry), root_folder()); !checked)
      co_return checked;
    const fs::path root = checker_.root;
    if (auto safe = check_destination_path_safe(root, entry.path); !safe) co_return std::move(safe).take_error();
    std::string relative = entry.path;
    auto create = [root, relative]() -> Status {
      auto top = platform::open_folder(root);
      if (!top) return std::move(top).take_error();
      auto made = platform::create_folders_beneath(*top, relative);
      if (!made) return std::move(made).take_error();
      return {};
    };
    co_return co_await receive_.runtime.blocking(std::move(create));
  }

  asio::awaitable<Result<ReceiveEnd>> finish() {
    const auto files = static_cast<std::size_t>(
        std::count_if(manifest_.begin(), manifest_.end(), [](const auto &item) { return !item.second.is_directory; }));
    if (announced_.size() != files) co_return fail(std::string(kMissingIdentities));
    if (auto committed = co_await stage_and_commit_received(receive_); !committed) {
      co_return std::move(committed).take_error();
    }

    VerificationHooks hooks{disabled_, std::make_shared<std::atomic<bool>>(false),
                            std::make_shared<std::atomic<std::uint64_t>>(0)};
    // Read in place, as in the preparation.
    auto prove = [&manifest = std::as_const(manifest_), &checkpoint = std::as_const(receive_.checkpoint),
                  hooks]() -> Result<std::monostate> {
      auto proven = verify_committed_files(manifest, checkpoint, hooks);
      if (!proven) return std::move(proven).take_error();
      return std::monostate{};
    };
    const std::string current_file = "Final safety check";
    const std::string message_while = "Confirming all received files before issuing the save receipt";
    auto verified = co_await on_pool<std::monostate>(prove, current_file, message_while, true, hooks.stop);
    if (!verified) co_return std::move(verified).take_error();
    co_return ReceiveEnd::completed;
  }

  asio::awaitable<Result<ReceiveEnd>> cancel() {
    if (auto recorded = record_cancelled_receive(state_, receive_.events, receive_.start, receive_.peer, folder_,
                                                 saved_.bytes, saved_.files);
        !recorded) {
      co_return std::move(recorded).take_error();
    }
    if (job_.schedule_id && rows_.cancelled) rows_.cancelled(*job_.schedule_id, saved_.bytes, saved_.files);
    record_received_ledger(state_, receive_.start, receive_.peer, folder_, receive_.checkpoint,
                           build_rename_source_map(job_.renames), "Cancelled", false);
    fs::path checkpoint_path = receive_.checkpoint_path;
    auto discard = [checkpoint_path, &checkpoint = std::as_const(receive_.checkpoint)]() {
      return discard_receive_checkpoint(checkpoint_path, checkpoint, true);
    };
    (void)co_await receive_.runtime.blocking(std::move(discard));
    co_return ReceiveEnd::cancelled;
  }

  // The schedule row shows what is saved so far, also after a restart of this device; a failed save changes nothing.
  void store_schedule_progress() {
    if (job_.schedule_id) (void)state::save_schedule_progress(state_, *job_.schedule_id, saved_.bytes, saved_.files);
  }

  ReceiveContext &receive_;
  const fs::path folder_;
  const IncomingJob &job_;
  SavedCounters &saved_;
  state::KestrelState &state_;
  const IncomingRowHooks &rows_;
  std::shared_ptr<runtime::EventSink> events_;  // borrowed for the ticker; the receive's caller owns it
  state::SharedFlag disabled_;
  const state::SharedFlag no_stop_;

  PreflightChecker checker_;
  std::optional<platform::FileDescriptor> root_folder_;
  std::map<std::string, ManifestFile> manifest_;
  std::uint64_t entries_ = 0;
  std::uint64_t budget_ = 0;
  std::unordered_set<std::string> announced_;
  std::optional<ProgressTicker> ticker_;
  std::string current_file_;
  std::uint64_t last_bytes_ = 0;
};

}  // namespace

records::PreflightReport fit_preflight_report(records::PreflightReport report) {
  auto measure = [&]() { return encoded_size(TransferControl{report}); };
  while (!report.renamed_files.empty() && measure() > kMaxControlPlaintext) report.renamed_files.pop_back();
  std::vector<std::string *> texts{&report.destination};
  for (auto &issue : report.issues) texts.push_back(&issue);
  cut_longest(texts, measure);
  return report;
}

TransferControl fit_control_message(TransferControl message) {
  if (encoded_size(message) <= kMaxControlPlaintext) return message;
  if (auto *report = std::get_if<records::PreflightReport>(&message.value)) {
    return TransferControl{fit_preflight_report(std::move(*report))};
  }
  std::string *text = nullptr;
  if (auto *note = std::get_if<records::ControlPreparationProgress>(&message.value)) text = &note->message;
  if (auto *blocked = std::get_if<records::ControlPreflightBlocked>(&message.value)) text = &blocked->message;
  if (text) cut_longest({text}, [&]() { return encoded_size(message); });
  return message;
}

asio::awaitable<Result<ReceiveEnd>> receive_transfer(ReceiveContext &receive,
                                                     const std::filesystem::path &receive_folder,
                                                     const IncomingJob &job, SavedCounters &saved,
                                                     state::KestrelState &state, const IncomingRowHooks &rows) {
  // The journal stays open for the whole receive.
  CheckpointJournal journal(receive.checkpoint_path);
  const Lent<CheckpointJournal> lent_journal(receive.journal, &journal);
  Receive run(receive, receive_folder, job, saved, state, rows);
  co_return co_await run.run();
}

}  // namespace roro::transfer
