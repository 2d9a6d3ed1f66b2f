// SHA-256 of a file on disk, proven to belong to one unchanged version of that file, and the cheap identity that
// tells a later look whether the file may have changed since.
//
// Promises of verify_file_digest and verify_file_digest_keeping:
// - the path first passes check_destination_file, whose refusal comes back unchanged; the file is opened without
//   following a final symbolic link, and closed on every path;
// - the answer is 64 lower-case hex digits only when exactly `expected_size` bytes were read and the file's size and
//   modification time were the same before the first read and after the last; otherwise one of "File changed before
//   verification: {path}", "File grew during verification", "File changed during verification: {path}";
// - every byte is read once, in 1 MiB reads, and the poll is asked before each read: a text it gives ends the digest
//   with that text, so a raised stop is honoured within 1 MiB.
// Both block: run them on the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "records/checkpoint_records.hpp"
#include "runtime/result.hpp"
#include "state/jobs.hpp"

namespace roro::transfer {

using state::SharedCounter;
using state::SharedFlag;

inline constexpr std::size_t kDigestReadSize = 1 << 20;
// Blocks of a longer file's hashing: one hashed while the two after it are read.
inline constexpr std::size_t kDigestReadBlocks = 3;

// What a long verification polls; all three cells belong to the caller and may be set by any
// task at any time. `verified_items` is read by a progress ticker.
struct VerificationHooks {
  SharedFlag connection_disabled;
  SharedFlag stop;
  SharedCounter verified_items;
};

// The watch on a transfer's device connection, with its own stop flag.
struct ConnectionWatch {
  const std::atomic<bool> *connection_disabled = nullptr;
  const std::atomic<bool> *stop = nullptr;
};

// Looked at before every read: a text ends the digest with that text.
using DigestPoll = std::function<std::optional<std::string>()>;

// With a watch: a disabled connection gives the retryable connection text, the cancel flag or the
// watch's stop flag "Transfer cancelled". Without one, only the cancel flag counts.
DigestPoll watch_poll(const ConnectionWatch *watch, const std::atomic<bool> &cancelled);

// The text that ends a verification polled with `hooks` now: the retryable connection text when
// the connection is disabled, else "Verification stopped" when stopped, else nothing.
std::optional<std::string> verification_stop(const VerificationHooks &hooks);
// verification_stop(hooks) as a poll; the hooks must outlive it.
DigestPoll verification_poll(const VerificationHooks &hooks);

// The digest, polled with `poll` (none: never stopped). `buffer`, when given, grows as files need it (to a byte more
// than a file shorter than one read, to kDigestReadBlocks blocks of kDigestReadSize for a longer one) and is reused
// by the caller for file after file; without one, the call makes its own.
Result<std::string> verify_file_digest(const std::filesystem::path &path, std::uint64_t expected_size,
                                       const DigestPoll &poll = nullptr, std::vector<std::uint8_t> *buffer = nullptr);

// The same for a file of at most kDigestReadSize bytes, with the same checks, polls and texts, whose bytes are kept:
// `content` (at least expected_size + 1 bytes, the room to show that the file grew) holds them at its start
// afterwards. `identity` is set to the open file's identity as it was before the first read (none before 1970),
// which the unchanged modification time after the last read proves the content belongs to.
Result<std::string> verify_file_digest_keeping(const std::filesystem::path &path, std::uint64_t expected_size,
                                               const DigestPoll &poll, std::span<std::uint8_t> content,
                                               std::optional<records::SavedFileIdentity> &identity);

// The identity of what `seen` describes, when it is a regular file modified since 1970.
std::optional<records::SavedFileIdentity> identity_record(const platform::FileIdentity &seen);

// "{device}:{inode}", modification time in nanoseconds and size of the regular file at `path`;
// nothing for a folder, a link, a file modified before 1970, or anything that cannot be read.
std::optional<records::SavedFileIdentity> read_file_identity(const std::filesystem::path &path);
// The same for the file open as `file`.
std::optional<records::SavedFileIdentity> read_open_file_identity(const platform::FileDescriptor &file);

}  // namespace roro::transfer
