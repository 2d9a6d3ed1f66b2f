// The receiver's running SHA-256 of a file's data, and the positioned write its batches go
// through.
//
// RunningDigest gathers the data in batches of up to kHashBatchSize; each full batch is queued for
// hashing on the blocking pool the moment it is full, and one job there hashes the queued batches
// one after the other, in order, without waiting for the receiving task between them, so hashing
// and the receiving task run on different cores. With write_through the batches also go to the
// file, written in order by another such job beside the hashing (one write of a file at a time:
// writers of one file wait for each other in the kernel), so the task only gathers; writes are
// counted as done in the order they were queued, and a batch is gathered again only once its hash
// and its write are done. The data of a file smaller than one batch, with no file to write, is
// hashed in the task as it comes. The digest, the batches and the file are shared with the jobs on
// the pool, which may outlive the file's work when that ends early. One task uses an instance, one
// step at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "runtime/result.hpp"
#include "runtime/tasks.hpp"
#include "sessions/frames.hpp"
#include "transfer/disk/ordered_hashing.hpp"
#include "transfer/receive/received_file.hpp"

namespace roro::transfer {

// The most of a file's data hashed or written by one job on the pool.
inline constexpr std::uint64_t kHashBatchSize = 1 << 20;
// Batches of a file whose data is written through: one gathering while the others are hashed and
// written.
inline constexpr std::size_t kWrittenBatches = 6;

// Writes all of `data` at `offset` in the file; a failure says so in the user's words ("Destination
// write failed: … Fix storage/access and retry.").
Status write_at(int fd, const std::uint8_t *data, std::size_t size, std::uint64_t offset);

class RunningDigest {
 public:
  // `expected`: the bytes still to come when the data phase starts.
  RunningDigest(runtime::Runtime &runtime, std::uint64_t expected);
  RunningDigest(const RunningDigest &) = delete;
  RunningDigest &operator=(const RunningDigest &) = delete;

  // For data read back before any other: hashed at once.
  void update_now(sessions::ByteView data);

  // From now on the data is written to `file` as well, from byte `offset` on.
  void write_through(std::shared_ptr<platform::FileDescriptor> file, std::uint64_t offset);
  // The bytes at the start of the file that are known to be written.
  std::uint64_t written() const;

  asio::awaitable<Status> update(sessions::ByteView data);

  // Every byte taken so far is written: the gathered part of the batch too, and every write ended.
  asio::awaitable<Status> flush();

  // What flush() does, for the receive once this file's work has been cut off while a frame was
  // awaited: it answers the bytes at the start of the file that are then written.
  std::shared_ptr<const WrittenFlush> flusher();

  // Flushes, waits for the last hash and answers the digest of every byte taken.
  asio::awaitable<Result<platform::Digest>> finish();

 private:
  struct Shared;

  void start_batches();
  asio::awaitable<Status> hand_over();
  asio::awaitable<Status> hashed(std::size_t batch);
  static void start_write(Shared &state);
  static asio::awaitable<Status> joined_write(Shared &state);
  static asio::awaitable<Result<std::uint64_t>> flush_all(std::shared_ptr<Shared> shared);

  std::uint64_t expected_;
  OrderedHashing hashing_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const WrittenFlush> flusher_;
};

}  // namespace roro::transfer
