// The commit of a received file: its verified data moved from the temporary file to its final name beneath the
// receive root, and its checkpoint entry saved around the move.
//
// Promises:
// - commit_received_file (a file that needs no review): the data is synced, the final name is looked at in its open
//   folder and a taken one gives the next free numbered name; commit_started and the digest are saved, the move never
//   replaces and flushes the folder, and the completed entry with the file's identity is saved. A refused move answers
//   "Pre-transfer checks need attention: Cannot safely commit file: {why}. Existing data was not replaced.". The work
//   runs in the task when `in_task`, else in one trip to the blocking pool;
// - commit_reviewed_file (a same-name decision): unless already recorded, the decision is saved with commit_started
//   before the disk operation ("keep both" goes to the next free numbered name, "replace" replaces and saves the
//   existing file's digest and identity with the decision, "keep existing" removes the staged copy); the committed
//   entry is saved last;
// - keep_identical_file (a staged copy with the existing file's very bytes): the staged copy is removed, then the entry
//   is saved completed and reused, with needs_review left set, which marks a same-name file kept as identical;
// - every move or removal is made beneath the receive root without following a link.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "platform/fs.hpp"
#include "records/checkpoint_records.hpp"
#include "runtime/result.hpp"
#include "transfer/receive/staged_commit.hpp"

namespace roro::transfer {

// Makes a file's written data durable.
Status sync_data(const platform::FileDescriptor &file);

// The verified data of one file that needs no review, as its data phase left it.
struct VerifiedFile {
  const std::string &folder;          // the file's folder below the receive root
  const std::string &temporary_path;  // in that folder
  const platform::FileDescriptor &data;
  const platform::FileIdentity &held;  // the temporary file as written
  const std::string &digest;
  bool in_task = false;  // the end of a small file runs in the connection's task
};

// The end of a verified file's trip: the sync's failure (the file's data cannot be trusted), else the outcome of the
// work that followed it.
struct CommitOutcome {
  std::optional<std::string> unsynced;
  Status done;
};

asio::awaitable<CommitOutcome> commit_received_file(ReceiveContext &receive, ReceiveFolders &folders,
                                                    const std::string &path, const VerifiedFile &file);

// `folder` is the entry's folder below the root, as the review's confinement check answered it; the entry's
// existing copy has `existing_digest`, recorded for "keep existing" and "replace".
Status commit_reviewed_file(ReceiveContext &receive, const std::string &path, records::ReceiveCheckpointEntry &entry,
                            const std::string &folder, records::ConflictChoice choice,
                            const std::string &existing_digest, bool decision_recorded);

// Keeps the existing file of a staged entry whose incoming copy holds the same bytes: nobody is asked, and the ledger
// lists it as already identical. Cut off before its save, the entry is received again on the next attempt.
Status keep_identical_file(ReceiveContext &receive, const std::string &path, records::ReceiveCheckpointEntry &entry);

// Whether the entry is a same-name file that was kept because it was identical to the incoming copy.
bool kept_as_identical(const records::ReceiveCheckpointEntry &entry);

}  // namespace roro::transfer
