// The groups in which written files wait for their commit. A group is committed when it holds kGroupFiles files,
// kGroupUnflushedBytes not yet flushed, or is kGroupAge old: one flush makes the data of its files durable, then
// its files are moved onto their final names, never replacing anything, and each folder that gained a name (or a
// created folder) is flushed once. Only the files a commit reports as moved are durable under their final names.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/fs.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "transfer/copy/copy_engine.hpp"

namespace roro::transfer::copying {

inline constexpr std::size_t kGroupFiles = 4096;
inline constexpr std::uint64_t kGroupUnflushedBytes = std::uint64_t(64) << 20;
inline constexpr std::chrono::seconds kGroupAge{1};

// A file written, sealed and waiting for its group's commit.
struct StagedFile {
  const ManifestItem *item = nullptr;
  std::filesystem::path temporary;
  std::filesystem::path final_path;
  std::string temporary_relative;
  std::string final_relative;
  std::string digest;
  bool flushed = false;  // synced on its own; else the group's flush covers it
};

// What the next commit makes durable and visible, in item order.
struct CommitGroup {
  std::vector<StagedFile> files;
  std::unordered_set<std::string> finals;  // their final names, relative to the destination
  std::vector<std::string> new_folders;    // folders (relative) that gained a created folder
  std::uint64_t unflushed_bytes = 0;
  runtime::SteadyTime started{};

  bool empty() const { return files.empty() && new_folders.empty(); }
};

struct GroupMoves {
  std::size_t moved = 0;  // committed, in order: moved and flushed
  Status status;
};

// Whether one flush of the file system holding `folder` stands for a flush of each file written to it.
bool flushes_as_a_whole(int folder);

// Makes the data of the group's files durable with one flush of the file system of `root`, unless every file was
// synced on its own.
Status flush_group(const CommitGroup &group, const platform::FileDescriptor &root);

// Moves the first `ready` files of the group onto their final names and flushes the folders that gained a name.
// A NAS destination must still be its saved folder. A move's failure is "Pre-transfer checks need attention:
// Cannot safely commit file: {why}. Existing data was not replaced."
GroupMoves move_group(const CommitGroup &group, std::size_t ready, const CopyEngineInputs &inputs);

}  // namespace roro::transfer::copying
