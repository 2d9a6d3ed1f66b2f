// The commit at Finish of the received files that wait for the same-name review: each staged copy is proven, the
// receiving user is asked through the review store and the page event "file-conflict", and the answer is carried out
// on disk.
//
// Promises:
// - staged entries are handled one by one in ascending byte order of their paths; the first failure ends the call;
// - "Pre-transfer checks need attention: Staged copy changed. Retry this transfer." before asking, and "…: A compared
//   file changed during review. Both copies are kept; retry to compare again." after the answer; an existing file is
//   replaced only by "replace", after both proofs;
// - both files lie beneath the receive root without a link ("Reviewed files are outside the approved folder");
// - every change of an entry is saved before the disk operation that relies on it, so a commit cut off half-way is
//   carried out on the next attempt as decided, without asking again; a resumed "replace" first proves both copies
//   by their digests again, and asks again when the existing file is not the one the user saw;
// - the sender hears PreparationProgress at least once a second during every digest and while the user decides;
// - whenever the call stops while a review is registered, the review is removed from the store;
// - an existing file with the staged copy's very digest is kept without a review, as already identical.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "records/checkpoint_records.hpp"
#include "records/paired_device.hpp"
#include "records/peer_records.hpp"
#include "runtime/clock.hpp"
#include "runtime/events.hpp"
#include "runtime/result.hpp"
#include "runtime/tasks.hpp"
#include "sessions/secure_session.hpp"
#include "state/jobs.hpp"
#include "state/neighbours.hpp"
#include "state/transfer_sessions.hpp"

namespace roro::transfer {

inline constexpr std::string_view kFileConflictEvent = "file-conflict";
inline constexpr std::chrono::seconds kReceiverTickPeriod{1};

class CheckpointJournal;
class ReceiveFolders;
class ReceiveWatch;

// What the receive lends the commit.
struct ReceiveContext {
  sessions::SecureChannel &channel;
  runtime::Clock &clock;
  runtime::Runtime &runtime;  // its blocking pool runs the digests
  runtime::EventSink &events;
  state::FileConflictStore &reviews;
  const records::TransferStart &start;  // job_id is the scoped incoming id
  const records::PairedDevice &peer;
  records::ReceiveCheckpoint &checkpoint;
  std::filesystem::path checkpoint_path;
  state::SharedFlag connection_disabled;
  // The live connection's registration, when there is one: the background sync of a partial file
  // holds it until the file is on disk.
  std::shared_ptr<state::TransferSession> session;
  // What a receive's file loop holds for all its files; without them each file opens its own, saves
  // through persist_receive_checkpoint and races each wait against a watch of its own.
  CheckpointJournal *journal = nullptr;
  ReceiveFolders *folders = nullptr;
  ReceiveWatch *watch = nullptr;
};

// Saves the checkpoint as persist_receive_checkpoint does, through the receive's open journal when
// it has one.
Status save_checkpoint(ReceiveContext &receive, std::optional<std::string_view> changed_path);

// Fails with the retryable connection text once the receive's connection-disabled flag is raised.
Status check_connection_enabled(const ReceiveContext &receive);

asio::awaitable<Status> stage_and_commit_received(ReceiveContext &receive);

// The SHA-256 of a file on disk, computed on the blocking pool with the connection-disabled flag as
// its stop signal, while the sender hears "Comparing SHA-256 on disk · {n}s elapsed · no payload
// sent" every second (the first at once). A failed send ends it with the send's text.
asio::awaitable<Result<std::string>> digest_on_disk(ReceiveContext &receive, const std::filesystem::path &path,
                                                    std::uint64_t expected_size);

}  // namespace roro::transfer
