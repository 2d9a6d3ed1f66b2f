// The two checkpoint-wide checks of a receive, built on the file digest: one re-validates what an
// interrupted receive had saved before it resumes, the other proves every committed file just
// before the save receipt is sent.
//
// Promises of both:
// - before each entry (and, for a saved file, again after its digest) they look at the hooks: a
//   disabled connection ends them with the retryable connection text, a stop with "Verification
//   stopped"; each look adds 1 to `verified_items`;
// - a file is read only when its saved identity no longer matches (or it is being proven after
//   commit), through the checked digest of transfer/disk/digests.hpp, reusing one read buffer per thread.
// They block: run them on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "records/checkpoint_records.hpp"
#include "runtime/result.hpp"
#include "transfer/disk/digests.hpp"

namespace roro::transfer {

struct SavedProgress {
  std::uint64_t bytes = 0;  // at most the checkpoint's total_bytes
  std::uint64_t files = 0;  // at most the checkpoint's total_files
};

// Changes the checkpoint in memory only (the caller saves it): a completed entry whose file is
// gone, has another length or, read again, another digest loses `completed` (and `reused` and its
// identity when the digest differs); an entry whose commit was under way and whose temporary file
// is gone becomes completed when the final file proves right. A failed digest only demotes its
// entry. The answer counts completed files whole and other entries by their saved partial bytes.
Result<SavedProgress> verify_saved_files(records::ReceiveCheckpoint &checkpoint, const VerificationHooks &hooks);

struct ManifestFile {
  std::uint64_t size = 0;
  bool is_directory = false;
};

// At most this many threads prove committed files at once, the caller's among them.
inline constexpr std::size_t kCommittedProofThreads = 4;

// Every file of the manifest must be completed in the checkpoint, stand at its final path as a
// regular file of the manifest's size and, when its digest is known, still have that digest.
// Refusals carry the attention prefix: "Missing received file: {path}", "Not all files are
// committed: {path}", "Saved file failed checksum verification: {path}. Its contents changed on
// disk."; the digest's own errors come back unchanged. Several files are read at once on threads of
// its own (at most kCommittedProofThreads), yet the answer is the first refusal in manifest order,
// as if the files had been proven one by one.
Status verify_committed_files(const std::map<std::string, ManifestFile> &manifest,
                              const records::ReceiveCheckpoint &checkpoint, const VerificationHooks &hooks);

}  // namespace roro::transfer
