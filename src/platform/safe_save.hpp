// Saving a whole file so that a crash, a kill or a full disk at any moment leaves its name holding
// either the previous complete content or the new complete content, never a mix.
//
// A save goes through four steps, each through the FileSystem given:
//   create  a new temporary file in the target's folder (never an existing name), by default
//           ".{name}.{uuid}.tmp"; the rename then never crosses file systems;
//   write   the content, through an 8,192-byte buffer;
//   sync    the temporary forced to disk and closed;
//   rename  onto the target (replacing it, or only where no entry has that name), then the folder
//           forced to disk so the new name survives a power loss.
//
// Promises:
// - A save that returns has removed its temporary, whatever the outcome; only a process killed
//   before its rename leaves one behind. Failing to remove it never hides the first failure.
// - Until the rename the target is untouched. A failure at the rename step may come from the
//   folder flush after the move, so the target may then already hold the new content.
// - Failures answer the system's sentence, "{message} (os error {N})" (or "Could not write the
//   whole file" for a write that made no progress), unless the caller's `explain` rewords it per
//   step; failures of the caller's own content writer pass through unchanged.
// - A save that must not replace reports an existing target as Claim::name_taken and changes
//   nothing.
// - The target's folder must exist.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/buffered_file.hpp"
#include "platform/file_system.hpp"
#include "platform/fs.hpp"
#include "runtime/result.hpp"

namespace roro::platform {

enum class SaveStep { create, write, sync, rename };

// Writes the content; the save flushes whatever is still buffered afterwards.
using WriteContent = std::function<Status(BufferedFile &out)>;

struct SaveOptions {
  // The temporary's file name, given the target's; empty: ".{name}.{uuid}.tmp".
  std::function<Result<std::string>(const std::string &target_name)> temporary_name;
  // false: an existing target is kept and the save answers Claim::name_taken.
  bool replace = true;
  // The sentence for a failure at `step`, given the system's; empty: the system's as it is.
  std::function<std::string(SaveStep step, const std::string &error)> explain;
  FileSystem *files = &system_file_system();
};

// A temporary written in full and on disk, waiting to be renamed onto its target. Dropping it
// without commit() removes the temporary.
class PendingSave {
 public:
  PendingSave(PendingSave &&other) noexcept;
  PendingSave &operator=(PendingSave &&) = delete;
  PendingSave(const PendingSave &) = delete;
  PendingSave &operator=(const PendingSave &) = delete;
  ~PendingSave();

  const std::filesystem::path &temporary() const { return temporary_; }
  // Moves the temporary onto the target and flushes the folder; call at most once.
  Result<Claim> commit();

 private:
  friend Result<PendingSave> prepare_save(const std::filesystem::path &, const WriteContent &,
                                          const SaveOptions &);
  PendingSave(std::filesystem::path target, std::filesystem::path temporary, SaveOptions options);

  std::filesystem::path target_;
  std::filesystem::path temporary_;  // empty once moved or removed
  SaveOptions options_;
};

// The create, write and sync steps; commit() is the rename step. Callers that must do something
// between the new content being safe and it taking the target's name (keep a backup, say) use
// this pair; the others use save_file.
Result<PendingSave> prepare_save(const std::filesystem::path &target, const WriteContent &content,
                                 const SaveOptions &options = {});
Result<PendingSave> prepare_save(const std::filesystem::path &target, std::string_view bytes,
                                 const SaveOptions &options = {});

Result<Claim> save_file(const std::filesystem::path &target, const WriteContent &content,
                        const SaveOptions &options = {});

// Replaces `target` by `bytes`.
Status write_file_atomically(const std::filesystem::path &target, std::string_view bytes,
                             FileSystem &files = system_file_system());

}  // namespace roro::platform
