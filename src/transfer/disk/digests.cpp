#include "transfer/disk/digests.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/os_error.hpp"
#include "platform/read_ahead.hpp"
#include "transfer/disk/destination_file.hpp"
#include "transfer/failure_texts.hpp"

namespace roro::transfer {
namespace {

std::optional<std::string> connection_disabled_text() { return retryable_error(kConnectionDisabledText); }

// O_NONBLOCK keeps a pipe that appeared at the path from hanging the open; it changes nothing for
// a regular file.
Result<platform::FileDescriptor> open_for_verification(const std::filesystem::path &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return platform::FileDescriptor(fd);
  }
  // With O_NOFOLLOW, ELOOP means a link took the file's place after the first check.
  if (errno == ELOOP) return fail("Refusing to verify a Windows reparse point: " + path.string());
  return fail("Cannot verify " + path.string() + ": " + platform::last_os_error_text());
}

std::optional<std::string> poll_now(const DigestPoll &poll) { return poll ? poll() : std::nullopt; }

// Feeds the whole file to `hash`, one read after another, polling before each read.
Status hash_in_turn(const platform::FileDescriptor &file, std::uint64_t expected_size, const DigestPoll &poll,
                    std::span<std::uint8_t> block, platform::Sha256 &hash, std::uint64_t &bytes_read) {
  while (true) {
    if (auto stop = poll_now(poll)) return fail(std::move(*stop));
    auto n = platform::read_some(file, block);
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    bytes_read += *n;
    if (bytes_read > expected_size) return fail("File grew during verification");
    hash.update(platform::ByteView(block.data(), *n));
  }
}

// The same reads and polls in the same order, with the two reads after the block being hashed
// under way on the reader's threads meanwhile, so the hash runs nearly without waiting.
Status hash_reading_ahead(const platform::FileDescriptor &file, std::uint64_t expected_size, const DigestPoll &poll,
                          std::span<std::uint8_t> blocks, platform::Sha256 &hash, std::uint64_t &bytes_read) {
  std::array<std::span<std::uint8_t>, kDigestReadBlocks> block;
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = blocks.subspan(i * kDigestReadSize, kDigestReadSize);
  // Leaving early, the reader's end waits for the reads in flight, while the blocks still exist.
  platform::ReadAhead reader(file);
  for (std::size_t i = 0; i + 1 < block.size(); ++i) {
    if (auto stop = poll_now(poll)) return fail(std::move(*stop));
    reader.start(block[i]);
  }
  for (std::size_t current = 0;; current = (current + 1) % block.size()) {
    auto n = reader.finish();
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    bytes_read += *n;
    if (bytes_read > expected_size) return fail("File grew during verification");
    if (auto stop = poll_now(poll)) return fail(std::move(*stop));
    reader.start(block[(current + block.size() - 1) % block.size()]);
    hash.update(platform::ByteView(block[current].data(), *n));
  }
}

// The file at `path` opened for hashing, with how it looked then: a regular file of
// `expected_size` bytes, or the refusal.
struct OpenedForDigest {
  platform::FileDescriptor file;
  platform::FileIdentity before;
};

Result<OpenedForDigest> open_expecting(const std::filesystem::path &path, std::uint64_t expected_size) {
  RORO_TRY(check_destination_file(path));
  auto file = open_for_verification(path);
  if (!file) return fail(file.error());
  auto before = platform::identity_of(*file);
  if (!before) return fail(before.error());
  if (before->kind != platform::EntryKind::file || before->size != expected_size) {
    return fail("File changed before verification: " + path.string());
  }
  return OpenedForDigest{std::move(*file), *before};
}

// The digest of the `bytes_read` bytes fed to `hash`, unless the file changed while they were read.
Result<std::string> digest_if_unchanged(const std::filesystem::path &path, const OpenedForDigest &opened,
                                        std::uint64_t expected_size, std::uint64_t bytes_read, platform::Sha256 &hash) {
  auto after = platform::identity_of(opened.file);
  if (!after) return fail(after.error());
  if (bytes_read != expected_size || after->modified_ns != opened.before.modified_ns) {
    return fail("File changed during verification: " + path.string());
  }
  auto digest = hash.finish();
  if (!digest) return fail(digest.error());
  return platform::to_hex(*digest);
}

}  // namespace

Result<std::string> verify_file_digest(const std::filesystem::path &path, std::uint64_t expected_size,
                                       const DigestPoll &poll, std::vector<std::uint8_t> *given_buffer) {
  std::vector<std::uint8_t> own_buffer;
  std::vector<std::uint8_t> &buffer = given_buffer != nullptr ? *given_buffer : own_buffer;
  auto opened = open_expecting(path, expected_size);
  if (!opened) return std::move(opened).take_error();
  const platform::FileDescriptor &file = opened->file;
  platform::Sha256 hash;
  std::uint64_t bytes_read = 0;
  if (expected_size > kDigestReadSize) {
    if (buffer.size() < kDigestReadBlocks * kDigestReadSize) buffer.resize(kDigestReadBlocks * kDigestReadSize);
    RORO_TRY(hash_reading_ahead(file, expected_size, poll, buffer, hash, bytes_read));
  } else {
    // A file shorter than one read needs one byte more than its size to show that it grew: a read
    // that may return no more than that gives the same answer as a whole block, and a small file
    // costs no block to allocate and clear.
    const std::size_t block = static_cast<std::size_t>(expected_size) + 1;
    if (buffer.size() < block) buffer.resize(std::max(block, std::min(buffer.size() * 2, kDigestReadSize)));
    RORO_TRY(hash_in_turn(file, expected_size, poll, std::span(buffer).first(std::min(buffer.size(), kDigestReadSize)),
                          hash, bytes_read));
  }
  return digest_if_unchanged(path, *opened, expected_size, bytes_read, hash);
}

DigestPoll watch_poll(const ConnectionWatch *watch, const std::atomic<bool> &cancelled) {
  return [watch, &cancelled]() -> std::optional<std::string> {
    if (watch != nullptr && watch->connection_disabled != nullptr && watch->connection_disabled->load()) {
      return connection_disabled_text();
    }
    bool stopped = watch != nullptr && watch->stop != nullptr && watch->stop->load();
    if (cancelled.load() || stopped) return std::string(kTransferCancelled);
    return std::nullopt;
  };
}

std::optional<std::string> verification_stop(const VerificationHooks &hooks) {
  if (hooks.connection_disabled && hooks.connection_disabled->load()) return connection_disabled_text();
  if (hooks.stop && hooks.stop->load()) return std::string(kVerificationStopped);
  return std::nullopt;
}

DigestPoll verification_poll(const VerificationHooks &hooks) {
  return [&hooks] { return verification_stop(hooks); };
}

namespace {

// The modification time of `entry` as an identity records it; none before 1970.
std::optional<std::string> modified_text(const platform::FileIdentity &entry) {
  // Floor division, so a time before 1970 keeps a negative second and is refused.
  std::int64_t seconds = entry.modified_ns / 1'000'000'000;
  std::int64_t nanos = entry.modified_ns % 1'000'000'000;
  if (nanos < 0) {
    seconds -= 1;
    nanos += 1'000'000'000;
  }
  return records::modified_nanos_text(seconds, static_cast<std::uint32_t>(nanos));
}

}  // namespace

std::optional<records::SavedFileIdentity> identity_record(const platform::FileIdentity &seen) {
  if (seen.kind != platform::EntryKind::file) return std::nullopt;
  auto modified = modified_text(seen);
  if (!modified) return std::nullopt;
  return records::SavedFileIdentity{records::file_identity_id(seen.device, seen.inode), *modified, seen.size};
}

std::optional<records::SavedFileIdentity> read_open_file_identity(const platform::FileDescriptor &file) {
  auto seen = platform::identity_of(file);
  if (!seen) return std::nullopt;
  return identity_record(*seen);
}

Result<std::string> verify_file_digest_keeping(const std::filesystem::path &path, std::uint64_t expected_size,
                                               const DigestPoll &poll, std::span<std::uint8_t> content,
                                               std::optional<records::SavedFileIdentity> &identity) {
  identity.reset();
  if (expected_size > kDigestReadSize || content.size() <= expected_size) {
    return fail("File changed before verification: " + path.string());
  }
  auto opened = open_expecting(path, expected_size);
  if (!opened) return std::move(opened).take_error();
  const platform::FileDescriptor &file = opened->file;
  // Each read goes on where the one before ended, into room that always reaches one byte past the
  // expected size: reading more than that would only show the growth this already shows.
  const std::span<std::uint8_t> room = content.first(static_cast<std::size_t>(expected_size) + 1);
  platform::Sha256 hash;
  std::uint64_t bytes_read = 0;
  while (true) {
    if (auto stop = poll_now(poll)) return fail(std::move(*stop));
    const std::span<std::uint8_t> into = room.subspan(static_cast<std::size_t>(bytes_read));
    auto n = platform::read_some(file, into);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    bytes_read += *n;
    if (bytes_read > expected_size) return fail("File grew during verification");
    hash.update(platform::ByteView(into.data(), *n));
  }
  auto digest = digest_if_unchanged(path, *opened, expected_size, bytes_read, hash);
  if (digest) identity = identity_record(opened->before);
  return digest;
}

std::optional<records::SavedFileIdentity> read_file_identity(const std::filesystem::path &path) {
  auto seen = platform::identity_at(path);
  if (!seen || !*seen || (*seen)->kind != platform::EntryKind::file) return std::nullopt;
  const platform::FileIdentity &entry = **seen;
  auto modified = modified_text(entry);
  if (!modified) return std::nullopt;
  platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.is_open()) return std::nullopt;
  auto opened = platform::identity_of(file);
  if (!opened) return std::nullopt;
  return records::SavedFileIdentity{records::file_identity_id(opened->device, opened->inode), *modified, entry.size};
}

}  // namespace roro::transfer
