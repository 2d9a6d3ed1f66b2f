// The SHA-256 of a run of files computed on the blocking pool while its caller goes on with other work: the sender
// hashes the next files of a manifest while the current ones stream, so the digest that must precede a file's data
// is usually ready when the file's turn comes.
//
// Promises:
// - each digest is verify_file_digest's, with its texts, polled before every 1 MiB read with the job's
//   connection_disabled and cancelled flags and this hashing's own stop flag;
// - the identity kept with a digest was read before the first byte was hashed, so a digest is never paired with an
//   identity newer than the content it covers;
// - a file of at most kKeptFileSize bytes keeps the bytes that were hashed (`content`); a run holds at most
//   kRunBytes of them. A failure ends the run: the files after it get no result;
// - stop(), and dropping the HashAhead, end the hashing at its next read and drop its result; result() waits for the
//   end of the run, and a hashing that could not run to its end on the pool gives kDigestJobFailed.
// One task awaits a HashAhead at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/checkpoint_records.hpp"
#include "runtime/result.hpp"
#include "runtime/tasks.hpp"
#include "state/jobs.hpp"

namespace roro::transfer {

inline constexpr std::string_view kDigestJobFailed = "The file's SHA-256 check ended before it finished";
// The largest file whose bytes a hashing keeps: one data piece.
inline constexpr std::uint64_t kKeptFileSize = 61440;
// The most files, and the most kept bytes, of one run.
inline constexpr std::size_t kRunFiles = 64;
inline constexpr std::uint64_t kRunBytes = 1 << 20;

// A digest and the identity its file had when hashing began; no identity (a file modified before
// 1970, or one that could not be looked at) means the digest is never reused. `content`, when not
// empty, is one byte of room followed by the file's bytes (and one spare byte).
struct AheadDigest {
  std::string sha256;
  std::optional<records::SavedFileIdentity> identity;
  std::vector<std::uint8_t> content;
};

// True when the file at `path` still has the identity recorded with `digest`, so the digest (and
// the content kept with it) may stand for the file without reading it again. One look at the path.
bool digest_still_valid(const std::filesystem::path &path, const AheadDigest &digest);

// A file of a run: its path and the size it must have.
struct AheadFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
};

class HashAhead {
 public:
  // Starts hashing `path`, which must hold `size` bytes, on `runtime`'s blocking pool now.
  static HashAhead start(runtime::Runtime &runtime, std::filesystem::path path, std::uint64_t size,
                         const state::JobControl &control);
  // Starts hashing `files` (at least one), in order, in one task of the blocking pool.
  static HashAhead start_run(runtime::Runtime &runtime, std::vector<AheadFile> files,
                             const state::JobControl &control);
  HashAhead(HashAhead &&) noexcept = default;
  HashAhead &operator=(HashAhead &&) noexcept;
  ~HashAhead();

  // The first file's path, and the path of the run's file `index`.
  const std::filesystem::path &path() const;
  const std::filesystem::path &path(std::size_t index) const;
  std::size_t count() const;
  // True once the hashing has ended, so result() returns at once.
  bool ready() const;
  // The outcome for the run's file `index` (the first by default). A file the run did not reach
  // gives kDigestJobFailed.
  asio::awaitable<Result<AheadDigest>> result(std::size_t index = 0);
  void stop();

  struct Job;

 private:
  explicit HashAhead(std::shared_ptr<Job> job) : job_(std::move(job)) {}
  std::shared_ptr<Job> job_;
};

}  // namespace roro::transfer
