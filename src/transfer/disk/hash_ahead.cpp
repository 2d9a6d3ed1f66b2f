#include "transfer/disk/hash_ahead.hpp"

#include <atomic>
#include <utility>

#include "platform/fs.hpp"
#include "transfer/disk/digests.hpp"

// How a run keeps its promises:
// - the files of a run are hashed one after another, in order, in one trip to the pool;
// - a file that changes after its identity was read shows another identity later: the other way round (an identity
//   older than the content) only costs a second hashing;
// - kept bytes sit behind a byte of room for a data piece's kind byte: while their identity stands, they are the
//   file's data and it need not be opened again;
// - the files after a failure are hashed again when their turn comes;
// - nobody has to wait for a stopped hashing, and nothing it uses belongs to the caller; a caller aborted while
//   awaiting result() leaves the hashing to its flags.

namespace roro::transfer {
namespace {

using Outcomes = std::vector<Result<AheadDigest>>;

// One file, as verify_file_digest hashes it; a small one keeps its bytes.
Result<AheadDigest> hash_one(const AheadFile &file, const ConnectionWatch &watch, const std::atomic<bool> &cancelled) {
  AheadDigest out;
  if (file.size > kKeptFileSize) {
    // Read before hashing: a change after this point shows as another identity later.
    out.identity = read_file_identity(file.path);
    auto digest = verify_file_digest(file.path, file.size, watch_poll(&watch, cancelled));
    if (!digest) return std::move(digest).take_error();
    out.sha256 = std::move(*digest);
    return out;
  }
  // verify_file_digest's polls, with the bytes kept behind a byte of room and the identity taken
  // from the open file before its first read.
  const DigestPoll poll = watch_poll(&watch, cancelled);
  out.content.resize(static_cast<std::size_t>(file.size) + 2);
  auto digest = verify_file_digest_keeping(file.path, file.size, poll, std::span(out.content).subspan(1), out.identity);
  if (!digest) return std::move(digest).take_error();
  out.sha256 = std::move(*digest);
  return out;
}

}  // namespace

struct HashAhead::Job {
  std::vector<std::filesystem::path> paths;
  SharedFlag stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<runtime::JoinHandle<std::shared_ptr<Outcomes>>> task;
};

bool digest_still_valid(const std::filesystem::path &path, const AheadDigest &digest) {
  if (!digest.identity) return false;
  auto seen = platform::identity_at(path);
  if (!seen || !*seen) return false;
  auto now = identity_record(**seen);
  return now && *now == *digest.identity;
}

HashAhead HashAhead::start(runtime::Runtime &runtime, std::filesystem::path path, std::uint64_t size,
                           const state::JobControl &control) {
  std::vector<AheadFile> files;
  files.push_back(AheadFile{std::move(path), size});
  return start_run(runtime, std::move(files), control);
}

HashAhead HashAhead::start_run(runtime::Runtime &runtime, std::vector<AheadFile> files,
                               const state::JobControl &control) {
  auto job = std::make_shared<Job>();
  for (const auto &file : files) job->paths.push_back(file.path);
  // The work keeps its own copies of all it reads: a dropped HashAhead leaves it nothing dangling.
  auto work = [files = std::move(files), disabled = control.connection_disabled, cancelled = control.cancelled,
               stop = job->stop]() {
    auto outcomes = std::make_shared<Outcomes>();
    const ConnectionWatch watch{disabled.get(), stop.get()};
    for (const auto &file : files) {
      outcomes->push_back(hash_one(file, watch, *cancelled));
      if (!outcomes->back()) break;
    }
    return outcomes;
  };
  job->task.emplace(runtime.spawn(runtime.blocking(std::move(work))));
  return HashAhead(std::move(job));
}

HashAhead &HashAhead::operator=(HashAhead &&other) noexcept {
  if (this != &other) {
    stop();
    job_ = std::move(other.job_);
  }
  return *this;
}

HashAhead::~HashAhead() { stop(); }

const std::filesystem::path &HashAhead::path() const { return job_->paths.front(); }

const std::filesystem::path &HashAhead::path(std::size_t index) const { return job_->paths.at(index); }

std::size_t HashAhead::count() const { return job_->paths.size(); }

bool HashAhead::ready() const { return job_->task->finished(); }

asio::awaitable<Result<AheadDigest>> HashAhead::result(std::size_t index) {
  auto outcome = co_await job_->task->join();
  if (!outcome || !*outcome || index >= (**outcome).size()) co_return fail(std::string(kDigestJobFailed));
  co_return (**outcome)[index];
}

void HashAhead::stop() {
  if (job_) job_->stop->store(true);
}

}  // namespace roro::transfer
