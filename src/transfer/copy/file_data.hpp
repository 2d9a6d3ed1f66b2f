// One file's data on the blocking pool: the source streamed into its temporary while hashed, the temporary sealed
// (synced unless its group's flush covers it, its length and its source's identity checked), and its read-back.
// Every step blocks; each failure is the item's sentence, and a temporary that failed a check is removed at once.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "transfer/copy/copy_engine.hpp"
#include "transfer/copy/temporary_files.hpp"

namespace roro::transfer::copying {

// A file this large is synced on its own as soon as it is written, its data sent to the device while it is
// written, and its hash run beside the reading and writing of its next chunk.
inline constexpr std::uint64_t kOwnFlushSize = std::uint64_t(8) << 20;

// One file between opening and commit.
struct FileCopy {
  const ManifestItem &item;
  std::filesystem::path temporary;
  std::string temporary_relative;
  std::string final_relative;
  std::filesystem::path final_path;
  platform::FileDescriptor source;
  platform::FileDescriptor written;
  struct stat source_before {};
  platform::Sha256 hash;
  std::uint64_t bytes_written = 0;
  std::uint64_t writeback_started = 0;  // bytes whose write to the device has been asked for
  runtime::SteadyTime last_identity_check{};
  std::string digest;
};

// Opens the source and creates the temporary, which `own` then removes unless it is committed.
Status open_copy(FileCopy &copy, OwnTemporaries &own);

// How a stream of data ended: the source is read to its end, or the job is paused (reported, not waited for).
enum class Pump { finished, paused };

// Streams the source into the temporary file until the source ends or, when `obey_pause`, the job is paused,
// at most kCopyBufferSize bytes at a time. With a `second` buffer, the hash of each chunk runs beside the reading
// and writing of the next.
Result<Pump> pump_data(FileCopy &copy, const CopyEngineInputs &inputs, CopyCounters &counters,
                       std::vector<std::uint8_t> &first, std::vector<std::uint8_t> *second, runtime::Clock &clock,
                       const std::stop_token &stop, bool obey_pause);

// The sync (unless the file's group is flushed as a whole), the length and source checks, the copy digest.
Status seal_copy(FileCopy &copy, const CopyEngineInputs &inputs, OwnTemporaries &own, bool own_flush);

// Hashes the durable temporary again, as the device holds it, and refuses it unless it has the copy's digest.
Status read_back(const std::filesystem::path &temporary, const std::string &copy_digest, const ManifestItem &item,
                 const CopyEngineInputs &inputs, std::vector<std::uint8_t> &buffer, OwnTemporaries &own);

// "Could not make {path} durable before commit: {why}".
std::string not_durable_text(const ManifestItem &item, const std::string &why);

}  // namespace roro::transfer::copying
