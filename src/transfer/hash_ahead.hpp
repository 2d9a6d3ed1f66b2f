// A file's SHA-256 computed on the blocking pool while its caller goes on with other work: the
// sender hashes the next file of a manifest while the current one streams, so the digest that must
// precede a file's data is usually ready when the file's turn comes.
//
// Promises:
// - the digest is verify_file_digest's, with its texts, polled before every 1 MiB read with the
//   job's connection_disabled and cancelled flags and this hashing's own stop flag;
// - the identity kept with the digest was read before the first byte was hashed. A file that
//   changes after that shows another identity later, so a digest is never paired with an identity
//   newer than the content it covers (the other way round only costs a second hashing);
// - stop(), and dropping the HashAhead, raise the stop flag: the hashing ends at its next read
//   and its result is dropped. Nobody has to wait for it, and nothing it uses belongs to the caller;
// - result() waits for the end (a caller aborted meanwhile leaves the hashing to its flags); a
//   hashing that could not run to its end on the pool gives kDigestJobFailed.
// One task awaits a HashAhead at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "records/checkpoint_records.hpp"
#include "runtime/result.hpp"
#include "runtime/tasks.hpp"
#include "state/jobs.hpp"

namespace roro::transfer {

inline constexpr std::string_view kDigestJobFailed = "The file's SHA-256 check ended before it finished";

// A digest and the identity its file had when hashing began; no identity (a file modified before
// 1970, or one that could not be looked at) means the digest is never reused.
struct AheadDigest {
  std::string sha256;
  std::optional<records::SavedFileIdentity> identity;
};

// True when the file at `path` still has the identity recorded with `digest`, so the digest may
// stand for its content without reading it again.
bool digest_still_valid(const std::filesystem::path &path, const AheadDigest &digest);

class HashAhead {
 public:
  // Starts hashing `path`, which must hold `size` bytes, on `runtime`'s blocking pool now.
  static HashAhead start(runtime::Runtime &runtime, std::filesystem::path path, std::uint64_t size,
                         const state::JobControl &control);
  HashAhead(HashAhead &&) noexcept = default;
  HashAhead &operator=(HashAhead &&) noexcept;
  ~HashAhead();

  const std::filesystem::path &path() const;
  // True once the hashing has ended, so result() returns at once.
  bool ready() const;
  asio::awaitable<Result<AheadDigest>> result();
  void stop();

  struct Job;

 private:
  explicit HashAhead(std::shared_ptr<Job> job) : job_(std::move(job)) {}
  std::shared_ptr<Job> job_;
};

}  // namespace roro::transfer
