/*
 * Runs one file digest on the blocking pool and lets its owner poll, await or abandon it. The job
 * record is shared by pointer, while the work holds its own path and flags, so neither side
 * depends on the other's lifetime. Before a digest is reused, the identity taken at the start is
 * compared with the file's present one.
 */
#include "transfer/hash_ahead.hpp"

#include <atomic>
#include <utility>

#include "transfer/digests.hpp"

namespace roro::transfer {

struct HashAhead::Job {
  std::filesystem::path path;
  SharedFlag stop = std::make_shared<std::atomic<bool>>(false);
  // Optional because the work needs the stop flag above before it can be spawned; start() fills it
  // before any HashAhead exists.
  std::optional<runtime::JoinHandle<Result<AheadDigest>>> task;
};

bool digest_still_valid(const std::filesystem::path &path, const AheadDigest &digest) {
  if (!digest.identity) return false;
  auto now = read_file_identity(path);
  // A file that can no longer be looked at counts as changed.
  return now && *now == *digest.identity;
}

HashAhead HashAhead::start(runtime::Runtime &runtime, std::filesystem::path path, std::uint64_t size,
                           const state::JobControl &control) {
  auto job = std::make_shared<Job>();
  // Copied here because the closure below moves the original away.
  job->path = path;
  // The work keeps its own copies of all it reads: a dropped HashAhead leaves it nothing dangling.
  auto work = [path = std::move(path), size, disabled = control.connection_disabled, cancelled = control.cancelled,
               stop = job->stop]() -> Result<AheadDigest> {
    AheadDigest out;
    // Read before hashing: a change after this point shows as another identity later.
    out.identity = read_file_identity(path);
    // The watch holds bare pointers, kept valid by the closure's captures.
    ConnectionWatch watch{disabled.get(), stop.get()};
    auto digest = verify_file_digest(path, size, &watch, *cancelled);
    if (!digest) return std::move(digest).take_error();
    out.sha256 = std::move(*digest);
    return out;
  };
  job->task.emplace(runtime.spawn(runtime.blocking(std::move(work))));
  return HashAhead(std::move(job));
}

HashAhead &HashAhead::operator=(HashAhead &&other) noexcept {
  if (this != &other) {
    // Raised before the old job is let go; afterwards nothing here could reach its flag.
    stop();
    job_ = std::move(other.job_);
  }
  return *this;
}

HashAhead::~HashAhead() { stop(); }

const std::filesystem::path &HashAhead::path() const { return job_->path; }

bool HashAhead::ready() const { return job_->task->finished(); }

asio::awaitable<Result<AheadDigest>> HashAhead::result() {
  auto outcome = co_await job_->task->join();
  // This covers a failed join only; an error from the hashing itself passes through below.
  if (!outcome) co_return fail(std::string(kDigestJobFailed));
  co_return std::move(*outcome);
}

void HashAhead::stop() {
  // A moved-from object has no job, so its destructor does nothing here.
  if (job_) job_->stop->store(true);
}

}  // namespace roro::transfer
