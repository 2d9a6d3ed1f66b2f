#include "transfer/copy/file_data.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "destinations/nas.hpp"
#include "platform/os_error.hpp"
#include "transfer/copy/copy_reports.hpp"
#include "transfer/disk/destination_file.hpp"
#include "transfer/disk/digests.hpp"
#include "transfer/disk/source_files.hpp"
#include "transfer/failure_texts.hpp"

// A source is the same file, unchanged, from its first read to its last: its device, inode, size and modification
// time are compared before and after, whatever the length written. Every byte is read once from the source, through
// the engine's one 1 MiB buffer (and a second one from the first file of kOwnFlushSize or more).

namespace roro::transfer::copying {
namespace {

namespace fs = std::filesystem;

// A NAS copy looks at its saved folder's identity this often while a file's data streams.
constexpr std::chrono::seconds kNasIdentityPeriod{1};
constexpr std::uint64_t kWritebackStep = std::uint64_t(8) << 20;

bool same_version(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::string source_changed_text(const fs::path &source) {
  return std::string(kAttentionPrefix) + "Source changed during transfer: " + path_text(source) +
         ". Retry with a stable source.";
}

// Reads until `wanted` bytes (at most the buffer's size) are in or the file ends; 0 only at its end.
Result<std::size_t> read_full(int fd, std::vector<std::uint8_t> &buffer, std::size_t wanted) {
  wanted = std::min(wanted, buffer.size());
  std::size_t filled = 0;
  while (filled < wanted) {
    ssize_t got = ::read(fd, buffer.data() + filled, wanted - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(platform::last_os_error_text());
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

std::optional<std::string> copy_stop(const state::JobControl &control, const std::stop_token &stop) {
  if (control.connection_disabled->load()) return retryable_error(kConnectionDisabledText);
  if (control.cancelled->load() || stop.stop_requested()) return std::string(kTransferCancelled);
  return std::nullopt;
}

// A file flushed on its own has its data sent to the device while it is written, so that the sync
// at its end waits only for the last part. A hint: the sync alone makes the data durable.
void start_writeback(FileCopy &copy) {
  if (copy.item.size < kOwnFlushSize || copy.bytes_written - copy.writeback_started < kWritebackStep) return;
  (void)::sync_file_range(copy.written.get(), static_cast<off_t>(copy.writeback_started),
                          static_cast<off_t>(copy.bytes_written - copy.writeback_started), SYNC_FILE_RANGE_WRITE);
  copy.writeback_started = copy.bytes_written;
}

// Hashes the chunks handed to it, in order, on a thread of its own, while the caller reads and
// writes the next chunk into another buffer. At most one chunk waits; it is hashed before the
// next is taken, and all are hashed when the object is gone.
class HashBeside {
 public:
  explicit HashBeside(platform::Sha256 &hash) : hash_(hash), thread_([this] { hash_chunks(); }) {}
  HashBeside(const HashBeside &) = delete;
  HashBeside &operator=(const HashBeside &) = delete;
  ~HashBeside() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Waits until the chunk handed over before is hashed: its buffer may then be filled again.
  void hash(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !waiting_; });
    waiting_ = bytes;
    changed_.notify_all();
  }

 private:
  void hash_chunks() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return waiting_ || closing_; });
      if (!waiting_) return;
      std::string_view bytes = *waiting_;
      lock.unlock();
      hash_.update(bytes);
      lock.lock();
      waiting_.reset();
      changed_.notify_all();
    }
  }

  platform::Sha256 &hash_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string_view> waiting_;
  bool closing_ = false;
  std::thread thread_;  // last: started once the rest is ready
};

}  // namespace

Status open_copy(FileCopy &copy, OwnTemporaries &own) {
  auto opened = open_regular_file(copy.item.source_path, {.flags = O_RDONLY, .follow_final_link = true});
  if (!opened) return fail(opened.error());
  int source = opened->get();
  copy.source = std::move(*opened);
  if (::fstat(source, &copy.source_before) != 0) return fail(platform::last_os_error_text());
  if (copy.item.size > kCopyBufferSize) (void)::posix_fadvise(source, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto written = own.create(copy.temporary);
  if (!written) return fail(written.error());
  copy.written = std::move(*written);
  return {};
}

// Streams the source into the temporary file until the source ends or, when `obey_pause`, the job
// is paused. A source that still has the size the walk saw is read up to that size: whatever it
// gains later changes its identity, which seal_copy compares; any other is read to its end.
// With a `second` buffer, the hash of each chunk runs beside the reading and writing of the next.
Result<Pump> pump_data(FileCopy &copy, const CopyEngineInputs &inputs, CopyCounters &counters,
                       std::vector<std::uint8_t> &first, std::vector<std::uint8_t> *second, runtime::Clock &clock,
                       const std::stop_token &stop, bool obey_pause) {
  const bool sized = static_cast<std::uint64_t>(copy.source_before.st_size) == copy.item.size;
  std::optional<HashBeside> beside;
  if (second != nullptr) beside.emplace(copy.hash);
  std::vector<std::uint8_t> *buffers[] = {&first, second};
  int current = 0;
  while (true) {
    auto &buffer = *buffers[current];
    if (auto text = copy_stop(inputs.control, stop)) return fail(std::move(*text));
    if (obey_pause && inputs.control.paused->load()) return Pump::paused;
    if (sized && copy.bytes_written == copy.item.size) return Pump::finished;
    if (inputs.nas && clock.now() - copy.last_identity_check >= kNasIdentityPeriod) {
      RORO_TRY(destinations::verify_saved_folder_identity(*inputs.nas));
      copy.last_identity_check = clock.now();
    }
    std::size_t wanted = std::min(buffer.size(), kCopyBufferSize);
    if (sized) wanted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, copy.item.size - copy.bytes_written));
    auto got = read_full(copy.source.get(), buffer, wanted);
    if (!got) return fail(file_failure_text("Could not read", copy.item.source_path, got.error()));
    if (*got == 0) return Pump::finished;
    std::string_view bytes(reinterpret_cast<const char *>(buffer.data()), *got);
    if (auto wrote = platform::write_all(copy.written, bytes); !wrote) {
      return fail(file_failure_text("Could not write", copy.final_path, wrote.error()));
    }
    if (beside) {
      beside->hash(bytes);
      current ^= 1;
    } else {
      copy.hash.update(bytes);
    }
    copy.bytes_written += *got;
    start_writeback(copy);
    counters.bytes_copied += *got;
    inputs.progress->record_moved(counters.bytes_copied, counters.files_copied, *got);
    if (*got < wanted) return Pump::finished;  // a regular file ends at its first short read
  }
}

std::string not_durable_text(const ManifestItem &item, const std::string &why) {
  return "Could not make " + item.relative_path + " durable before commit: " + why;
}

// The sync (unless the file's group is flushed as a whole), the length and source checks, the copy
// digest.
Status seal_copy(FileCopy &copy, const CopyEngineInputs &inputs, OwnTemporaries &own, bool own_flush) {
  if (own_flush) {
    if (::fdatasync(copy.written.get()) != 0) {
      return fail(not_durable_text(copy.item, platform::last_os_error_text()));
    }
    // The data is on the device now; dropping the clean pages makes the read-back fetch it from
    // there.
    if (inputs.verify) (void)::posix_fadvise(copy.written.get(), 0, 0, POSIX_FADV_DONTNEED);
  }
  RORO_TRY(copy.written.close());
  if (copy.bytes_written != copy.item.size) {
    own.remove(copy.temporary);
    return fail(copy.item.relative_path + " failed size verification");
  }
  struct stat after {};
  struct stat at_path {};
  bool unchanged = ::fstat(copy.source.get(), &after) == 0 && same_version(copy.source_before, after) &&
                   ::stat(copy.item.source_path.c_str(), &at_path) == 0 && same_version(copy.source_before, at_path);
  (void)copy.source.close();
  if (!unchanged) {
    own.remove(copy.temporary);
    return fail(source_changed_text(copy.item.source_path));
  }
  auto digest = copy.hash.finish();
  if (!digest) return fail(digest.error());
  copy.digest = platform::to_hex(*digest);
  return {};
}

// The temporary is opened again by its name: on a replaced NAS volume that name leads elsewhere. Its pages are dropped
// from the cache first (a file synced on its own had them dropped after its sync already), so that the digest reads
// what the device holds; the digest then checks the length the seal saw and hashes every byte once more.
Status read_back(const fs::path &temporary, const std::string &copy_digest, const ManifestItem &item,
                 const CopyEngineInputs &inputs, std::vector<std::uint8_t> &buffer, OwnTemporaries &own) {
  if (inputs.nas) RORO_TRY(destinations::verify_saved_folder_identity(*inputs.nas));
  {
    auto opened = open_regular_file(temporary, {.flags = O_RDONLY});
    if (!opened) return fail(opened.error());
    (void)::posix_fadvise(opened->get(), 0, 0, POSIX_FADV_DONTNEED);
  }
  auto digest = verify_file_digest(temporary, item.size, nullptr, &buffer);
  if (!digest) return fail(digest.error());
  if (*digest != copy_digest) {
    own.remove(temporary);
    return fail(item.relative_path + " failed destination re-read verification");
  }
  return {};
}

}  // namespace roro::transfer::copying
