// The file slot of one incoming file: where it is staged and committed, decided once before its data flows, and how
// much of it is already safely on disk.
//
// Promises:
// - a free name is used as it is; a regular file of the same size at the name waits for the same-name review; a
//   folder, a link, a special file or a file of another size sends it to the first free numbered name, without asking;
// - its temporary file is ".dirirodevuvoro-{hex SHA-256 of "job_id:path"}.part" in the folder of its final name, the
//   same name on every attempt, so an interrupted file is found again;
// - both paths stay in the folder the relative path names below the receive root, with no link on the way:
//   "Pre-transfer checks need attention: Checkpoint file is outside its approved destination", or
//   check_destination_file's refusal;
// - the offset never passes the entry's synced length nor the announced size; a completed file answers its whole size;
// - the entry is saved (one journal line) only when it is new or changed; a failure leaves the in-memory checkpoint
//   with the changes made before it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "records/checkpoint_records.hpp"
#include "records/peer_records.hpp"
#include "runtime/result.hpp"
#include "transfer/temporary_names.hpp"

namespace roro::transfer {

inline constexpr std::string_view kMissingDestinationParent = "Missing destination parent";
inline constexpr std::string_view kMissingExpectedParent = "Missing expected parent";
inline constexpr std::string_view kCheckpointSaveFailed = "Could not save the receiver checkpoint";
inline constexpr std::string_view kCheckpointFileOutside = "Checkpoint file is outside its approved destination";
inline constexpr std::string_view kReceiverTemporaryPrefix = kTemporaryPrefix;
inline constexpr std::string_view kReceiverTemporarySuffix = kTemporarySuffix;

// The last component of a path, as std::filesystem::path::filename() answers it, without taking the whole path apart
// where the text ends in a name.
std::string name_of(const std::string &path);

// ".dirirodevuvoro-" + 64 lower-case hex digits of SHA-256("{job_id}:{relative_path}") + ".part".
std::string receiver_temporary_name(std::string_view job_id, std::string_view relative_path);

struct ReceiverFileSlot {
  std::string final_path;
  std::string temporary_path;
  std::uint64_t offset = 0;  // bytes already held, the whole size when completed
  bool completed = false;
  // The open folder of both files as the preparation found it, valid until the folders of the
  // receive are asked for another.
  const platform::FileDescriptor *folder = nullptr;
};

Result<ReceiverFileSlot> prepare_file_slot(records::ReceiveCheckpoint &checkpoint,
                                           const std::filesystem::path &checkpoint_path,
                                                  const std::filesystem::path &receive_root,
                                                  const records::TransferEntry &file);

// The folders of one receive: the receive root, resolved and opened once, and the folder of the
// latest file beneath it, kept open for the next file of the same folder as long as the name
// beneath the root still leads to it. Folders are created and opened beneath the root without
// following a link at any step.
class ReceiveFolders {
 public:
  explicit ReceiveFolders(std::filesystem::path receive_root) : receive_root_(std::move(receive_root)) {}
  ReceiveFolders(const ReceiveFolders &) = delete;
  ReceiveFolders &operator=(const ReceiveFolders &) = delete;

  // The receive root as given.
  const std::filesystem::path &receive_root() const { return receive_root_; }
  // The receive root in canonical form, resolved on first use and kept as long as the folders.
  Result<const std::filesystem::path *> root();
  // The folder `relative` names below the root ("" for the root itself), created when missing.
  Result<const platform::FileDescriptor *> folder(std::string_view relative);
  // What a look by name beneath the root found just before the preparation of the file at
  // `relative_path`, with nothing done in between: its folder (`device`, `inode`) and what stands
  // at its name (the size of a regular file, or none for nothing). When the folder is the one
  // kept open, the next folder() takes it as looked at, and the preparation takes the name as
  // found, instead of looking again; any other folder() or a later note drops the note.
  void note_found(std::string_view relative_path, std::uint64_t device, std::uint64_t inode,
                  std::optional<std::uint64_t> file_size);
  // The name of the note that the last folder() took, with what stands there; none otherwise.
  struct FoundName {
    std::string name;
    std::optional<std::uint64_t> file_size;
  };
  std::optional<FoundName> take_found_name();
  // The root as opened by the first folder(); none before.
  const platform::FileDescriptor *open_root() const { return root_.is_open() ? &root_ : nullptr; }

 private:
  std::filesystem::path receive_root_;
  std::optional<std::filesystem::path> canonical_;
  platform::FileDescriptor root_;
  std::optional<std::string> last_relative_;
  platform::FileDescriptor last_;
  std::uint64_t last_device_ = 0;
  std::uint64_t last_inode_ = 0;
  struct Found {
    std::string folder;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    FoundName name;
  };
  std::optional<Found> found_;
  std::optional<FoundName> found_name_;
};

// As above, with the receive's open folders, the file's announced identity recorded in the entry
// before it is saved (one journal line for both), and the save made by `save`.
Result<ReceiverFileSlot> prepare_file_slot(records::ReceiveCheckpoint &checkpoint, ReceiveFolders &folders,
                                                  const records::TransferEntry &file,
                                                  const std::string &source_identity,
                                                  const std::function<Status(const std::string &)> &save);

}  // namespace roro::transfer
