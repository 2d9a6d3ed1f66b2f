#include "transfer/receive/staged_commit.hpp"

#include <atomic>
#include <optional>
#include <utility>

#include "destinations/names.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "records/json.hpp"
#include "runtime/log.hpp"
#include "runtime/time.hpp"
#include "state/conflict_reviews.hpp"
#include "transfer/disk/destination_file.hpp"
#include "transfer/disk/digests.hpp"
#include "transfer/failure_texts.hpp"
#include "transfer/heartbeat.hpp"
#include "transfer/log_target.hpp"
#include "transfer/progress_events.hpp"
#include "transfer/protocol/transfer_connection.hpp"
#include "transfer/receive/checkpoint.hpp"
#include "transfer/receive/file_commit.hpp"
#include "transfer/receive/file_review.hpp"
#include "transfer/receive/receive_subject.hpp"

// The staged commit, in full:
//
// The commit at Finish of the received files that wait for the same-name review: each staged copy is proven, the
// receiving user is asked through the review store and the page event "file-conflict", and the answer is carried out on
// disk.
//
// Promises:
// - staged entries (needs_review set, completed clear) are handled one by one in ascending byte order of their paths;
//   the first failure ends the call and leaves later entries untouched;
// - before asking, the staged copy must still have its verified digest ("Pre-transfer checks need attention: Staged
//   copy changed. Retry this transfer."); after the answer both copies must still have the digests shown ("Pre-transfer
//   checks need attention: A compared file changed during review. Both copies are kept; retry to compare again."); an
//   existing file is replaced only by "replace", after both proofs;
// - both files must lie in the folder the entry's relative path names below the receive root, reached without a link
//   ("Reviewed files are outside the approved folder"), and every move or removal is made beneath the receive root
//   without following a link;
// - every change of an entry is saved before the disk operation that relies on it; the decision is saved with
//   commit_started, so a commit cut off half-way is carried out on the next attempt as decided, without asking again;
//   a "replace" is saved with the existing file's proven digest and goes on only once both copies were hashed again
//   and match: an existing file that changed since (or a decision saved without that digest) is asked about again;
// - an existing file that is gone before the question or after the answer leaves nothing to replace or keep: the
//   verified incoming copy is committed under the final name without replacing anything that appeared there since;
// - the sender hears PreparationProgress at least once a second during every digest and while the user decides; a
//   raised connection-disabled flag ends the call with the retryable connection text before each entry, before each
//   wait, after the answer, before the move and inside every digest;
// - whenever the call stops while a review is registered, the review is removed from the store;
// - an existing file with the staged copy's very digest is kept without a review, and the staged copy is removed.

namespace roro::transfer {
namespace {

namespace fs = std::filesystem;
using records::ConflictChoice;
using records::ReceiveCheckpointEntry;

constexpr std::string_view kStagedCopyChanged = "Staged copy changed. Retry this transfer.";
constexpr std::string_view kComparedFileChanged =
    "A compared file changed during review. Both copies are kept; retry to compare again.";
constexpr std::string_view kOutsideApprovedFolder = "Reviewed files are outside the approved folder";

asio::awaitable<Status> tell_sender(ReceiveContext &receive, std::string message) {
  records::TransferControl progress{records::ControlPreparationProgress{std::move(message)}};
  co_return co_await send_control_message(receive.channel, receive.clock, progress);
}

Result<ReceiveCheckpointEntry *> staged_entry(ReceiveContext &receive, const std::string &path) {
  auto found = receive.checkpoint.entries.find(path);
  if (found == receive.checkpoint.entries.end()) return fail("Missing staged file");
  return &found->second;
}

// The final path as the page names it: relative to the receive root when it lies below it.
std::string review_name(const fs::path &root, const fs::path &final_path) {
  auto relative = final_path.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return final_path.string();
  return relative.generic_string();
}

// Both files must sit in the folder the relative path names below the root, reached without a
// link; answers that folder's path relative to the root ("" for the root itself).
Result<std::string> confine_review(const ReceiveContext &receive, const std::string &relative,
                                   const ReceiveCheckpointEntry &entry) {
  fs::path root(receive.checkpoint.receive_root);
  auto on_disk = destinations::check_destination_path_conflicts(root, relative, false);
  if (!on_disk) return std::move(on_disk).take_error();
  fs::path joined = root / fs::path(relative);
  if (!joined.has_parent_path()) return fail("Missing receive parent");
  auto target = platform::canonical_path(joined.parent_path());
  if (!target) return std::move(target).take_error();
  for (const std::string &file : {entry.temporary_path, entry.final_path}) {
    fs::path path(file);
    RORO_TRY(check_destination_file(path));
    if (!path.has_parent_path()) return fail(std::string(kOutsideApprovedFolder));
    auto parent = platform::canonical_path(path.parent_path());
    if (!parent || !std::equal(parent->begin(), parent->end(), target->begin(), target->end())) {
      return fail(std::string(kOutsideApprovedFolder));
    }
  }
  return fs::path(relative).parent_path().generic_string();
}

// Removes the registered review on every way out of one entry's review.
class RegisteredReview {
 public:
  explicit RegisteredReview(state::FileConflictStore &store) : store_(store) {}
  ~RegisteredReview() {
    if (id_) state::remove_file_conflict(store_, *id_);
  }
  RegisteredReview(const RegisteredReview &) = delete;
  RegisteredReview &operator=(const RegisteredReview &) = delete;
  void hold(std::string id) { id_ = std::move(id); }

 private:
  state::FileConflictStore &store_;
  std::optional<std::string> id_;
};

void emit_review_wait(ReceiveContext &receive, const std::string &message) {
  emit_transfer_progress(receive.events, receive_subject(receive.start, receive.peer)
                                             .report("Checking", "Review same-name files", receive.start.total_bytes,
                                                     receive.start.total_files, message));
}

asio::awaitable<Result<ConflictChoice>> ask_user(ReceiveContext &receive, RegisteredReview &registered,
                                                 records::FileConflict row, const ReceiveCheckpointEntry &entry,
                                                 const std::string &path) {
  auto decision = state::register_file_conflict(receive.reviews, row, entry.temporary_path, entry.final_path);
  if (!decision) co_return std::move(decision).take_error();
  registered.hold(row.id);
  (void)receive.events.emit(kFileConflictEvent, records::json_value(row));
  runtime::Interval interval(receive.clock, kReceiverTickPeriod);
  const std::string waiting =
      "Waiting for the recipient to review same-name files: " + path + ". Both copies are safe.";
  while (true) {
    if (auto guard = check_connection_enabled(receive); !guard) co_return std::move(guard).take_error();
    auto outcome = co_await wait_for_conflict_decision(*decision, interval);
    if (std::holds_alternative<ReviewClosed>(outcome)) co_return fail("File review closed unexpectedly");
    if (auto *choice = std::get_if<ConflictChoice>(&outcome)) co_return *choice;
    if (auto sent = co_await tell_sender(receive, waiting); !sent) co_return std::move(sent).take_error();
    emit_review_wait(receive, waiting);
  }
}

// Confinement, then the commit of the decision. `existing_digest` is the existing file's digest, needed for
// keep-existing.
Status commit_entry(ReceiveContext &receive, const std::string &path, ConflictChoice choice,
                    const std::string &existing_digest, bool decision_recorded) {
  auto entry = staged_entry(receive, path);
  if (!entry) return std::move(entry).take_error();
  auto folder = confine_review(receive, path, **entry);
  if (!folder) return std::move(folder).take_error();
  return commit_reviewed_file(receive, path, **entry, *folder, choice, existing_digest, decision_recorded);
}

// Both copies hold the same bytes: the existing file stays and nobody is asked.
Status keep_identical(ReceiveContext &receive, const std::string &path) {
  auto entry = staged_entry(receive, path);
  if (!entry) return std::move(entry).take_error();
  auto folder = confine_review(receive, path, **entry);
  if (!folder) return std::move(folder).take_error();
  return keep_identical_file(receive, path, **entry);
}

// Whether nothing at all stands at the path any more (not even a link or a folder).
bool vanished(const std::string &path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::not_found;
}

// The existing file went while its review waited: nothing is left to replace or keep, so the verified incoming copy
// takes its name, never replacing what may have appeared there since (the saved decision says so to a resumed commit).
Status commit_where_existing_vanished(ReceiveContext &receive, const std::string &path) {
  auto entry = staged_entry(receive, path);
  if (!entry) return std::move(entry).take_error();
  auto folder = confine_review(receive, path, **entry);
  if (!folder) return std::move(folder).take_error();
  (*entry)->commit_started = true;
  (*entry)->commit_choice = ConflictChoice::keep_both;
  RORO_TRY(save_checkpoint(receive, path));
  log::info(kLogTarget, "The existing file of a same-name review is gone; the verified incoming copy is saved as " +
                            (*entry)->final_path);
  return commit_reviewed_file(receive, path, **entry, *folder, ConflictChoice::keep_both, "", true);
}

// A saved "replace" holds only while the existing file still holds the bytes the user agreed to replace: its identity
// is the cheap first look, its digest (heartbeat and connection watch included) decides. When it changed or went
// since, or the decision carries no digest (an older journal), the decision is dropped (and saved so) and the user is
// asked again. A digest that cannot be taken ends the call and leaves the decision as saved.
asio::awaitable<Status> forget_stale_replace(ReceiveContext &receive, const std::string &path) {
  auto entry = staged_entry(receive, path);
  if (!entry) co_return std::move(entry).take_error();
  const ReceiveCheckpointEntry saved = **entry;
  if (!saved.commit_started || saved.commit_choice != ConflictChoice::replace) co_return Status{};
  if (saved.existing_sha256 && saved.identity && read_file_identity(saved.final_path) == saved.identity) {
    auto existing = co_await digest_on_disk(receive, saved.final_path, saved.size);
    if (!existing) co_return std::move(existing).take_error();
    if (*existing == *saved.existing_sha256) co_return Status{};
  }
  log::info(kLogTarget, "The existing file of an interrupted replace is not the one the user chose to replace; "
                        "the user is asked again about " + saved.final_path);
  entry = staged_entry(receive, path);
  if (!entry) co_return std::move(entry).take_error();
  (*entry)->commit_started = false;
  (*entry)->commit_choice.reset();
  (*entry)->existing_sha256.reset();
  (*entry)->identity.reset();
  co_return save_checkpoint(receive, path);
}

asio::awaitable<Status> review_and_commit(ReceiveContext &receive, const std::string &path) {
  if (auto checked = check_connection_enabled(receive); !checked) co_return checked;
  if (auto kept = co_await forget_stale_replace(receive, path); !kept) co_return kept;
  // Looked up after the digests above: the entry is read as it stands now.
  auto entry = staged_entry(receive, path);
  if (!entry) co_return std::move(entry).take_error();
  if (!(*entry)->sha256) co_return fail("Staged file has no content identity");
  const ReceiveCheckpointEntry staged = **entry;

  // A commit cut off after its decision was saved goes on as decided (a "replace" only once the existing file was
  // proven above to be the one the user saw).
  if (staged.commit_started && staged.commit_choice) {
    if (*staged.commit_choice != ConflictChoice::keep_existing) {
      auto incoming = co_await digest_on_disk(receive, staged.temporary_path, staged.size);
      if (!incoming) co_return std::move(incoming).take_error();
      if (*incoming != *staged.sha256) co_return fail(needs_attention(kStagedCopyChanged));
    }
    if (auto checked = check_connection_enabled(receive); !checked) co_return checked;
    co_return commit_entry(receive, path, *staged.commit_choice, staged.sha256.value_or(""), true);
  }

  auto incoming = co_await digest_on_disk(receive, staged.temporary_path, staged.size);
  if (!incoming) co_return std::move(incoming).take_error();
  if (*incoming != *staged.sha256) co_return fail(needs_attention(kStagedCopyChanged));
  if (vanished(staged.final_path)) co_return commit_where_existing_vanished(receive, path);
  auto existing = co_await digest_on_disk(receive, staged.final_path, staged.size);
  if (!existing) co_return std::move(existing).take_error();
  if (*existing == *incoming) co_return keep_identical(receive, path);

  auto id = platform::uuid_v4();
  if (!id) co_return std::move(id).take_error();
  records::FileConflict row;
  row.id = *id;
  row.job_id = receive.start.job_id;
  row.peer_name = receive.peer.display_name;
  row.name = review_name(receive.checkpoint.receive_root, staged.final_path);
  row.size = staged.size;
  row.incoming_hash = *incoming;
  row.existing_hash = *existing;

  RegisteredReview registered(receive.reviews);
  auto choice = co_await ask_user(receive, registered, row, staged, path);
  if (!choice) co_return std::move(choice).take_error();

  if (auto checked = check_connection_enabled(receive); !checked) co_return checked;
  if (vanished(staged.final_path)) co_return commit_where_existing_vanished(receive, path);
  auto existing_again = co_await digest_on_disk(receive, staged.final_path, staged.size);
  if (!existing_again) co_return std::move(existing_again).take_error();
  if (*existing_again != row.existing_hash) co_return fail(needs_attention(kComparedFileChanged));
  auto incoming_again = co_await digest_on_disk(receive, staged.temporary_path, staged.size);
  if (!incoming_again) co_return std::move(incoming_again).take_error();
  if (*incoming_again != *staged.sha256) co_return fail(needs_attention(kComparedFileChanged));
  if (auto checked = check_connection_enabled(receive); !checked) co_return checked;
  co_return commit_entry(receive, path, *choice, row.existing_hash, false);
}

}  // namespace

asio::awaitable<Result<std::string>> digest_on_disk(ReceiveContext &receive, const std::filesystem::path &path,
                                                    std::uint64_t expected_size) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto never_cancelled = std::make_shared<std::atomic<bool>>(false);
  state::SharedFlag disabled = receive.connection_disabled ? receive.connection_disabled
                                                           : std::make_shared<std::atomic<bool>>(false);
  auto job = [path, expected_size, disabled, stop, never_cancelled]() {
    ConnectionWatch watch{disabled.get(), stop.get()};
    return verify_file_digest(path, expected_size, watch_poll(&watch, *never_cancelled));
  };
  auto executor = co_await asio::this_coro::executor;
  auto outcome = co_await runtime::with_task_scope([&](runtime::TaskScope &scope) -> asio::awaitable<Result<std::string>> {
    auto digest = scope.spawn(executor, receive.runtime.blocking(job));
    auto join = [&digest] { return digest.join(); };
    auto beat = [&receive](std::int64_t seconds) { return tell_sender(receive, digest_heartbeat_text(seconds)); };
    auto ended = co_await await_with_heartbeat(receive.clock, join, beat, FirstBeat::kUnlessDone);
    if (!ended) {
      stop->store(true);
      co_return std::move(ended).take_error();
    }
    if (!*ended) co_return fail("background task failed");
    co_return std::move(**ended);
  });
  co_return outcome;
}

Status check_connection_enabled(const ReceiveContext &receive) {
  if (receive.connection_disabled && receive.connection_disabled->load()) {
    return fail(retryable_error(kConnectionDisabledText));
  }
  return {};
}

Status save_checkpoint(ReceiveContext &receive, std::optional<std::string_view> changed_path) {
  if (receive.journal) return receive.journal->save(receive.checkpoint, changed_path);
  return persist_receive_checkpoint(receive.checkpoint_path, receive.checkpoint, changed_path);
}

asio::awaitable<Status> stage_and_commit_received(ReceiveContext &receive) {
  for (const auto &path : state::collect_staged_entries(receive.checkpoint.entries)) {
    auto done = co_await review_and_commit(receive, path);
    if (!done) co_return done;
  }
  co_return Status{};
}

}  // namespace roro::transfer
