/*
 * Recognises the program's hidden files by their exact names and deletes the stale ones from a
 * folder tree. sweep_hidden_leftovers opens the top folder and passes the descriptor to
 * sweep_folder, which recurses with calls relative to open folders, so a folder swapped for a link
 * during the walk does not lead it elsewhere. record_writing_place first sweeps for earlier
 * records of the same folder, drops those whose sweep counted nothing as too young, and then
 * writes its own.
 */
#include "transfer/disk/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "destinations/nas.hpp"
#include "ledger/ledger_export.hpp"
#include "platform/fs.hpp"
#include "state/job_places.hpp"
#include "transfer/disk/pretransfer_checks.hpp"
#include "transfer/temporary_names.hpp"

namespace roro::transfer {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = kTemporaryPrefix;
constexpr std::string_view kProbePrefix = kWriteProbePrefix;
constexpr std::string_view kNasProbePrefix = destinations::kNasWriteCheckPrefix;
constexpr std::string_view kExportPrefix = ledger::kExportTemporaryPrefix;
constexpr std::string_view kPartSuffix = kTemporarySuffix;
constexpr int kDeepestFolder = 512;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_uuid_v4(std::string_view text) {
  if (text.size() != 36 || text[14] != '4') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  return true;
}

bool is_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

bool too_young(const struct stat &info, std::time_t cutoff) {
  return info.st_mtim.tv_sec >= cutoff;
}

// Owns `folder`: closedir closes it at the end, or the explicit close does when fdopendir fails.
// Counts are added to `outcome`, which the whole recursion shares.
void sweep_folder(int folder, const SweepRules &rules, SweepOutcome &outcome, int depth) {
  DIR *listing = ::fdopendir(folder);
  if (listing == nullptr) {
    ::close(folder);
    return;
  }
  std::vector<std::string> folders;
  while (dirent *entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      folders.emplace_back(name);
      continue;
    }
    if (!S_ISREG(info.st_mode)) continue;
    const auto form = hidden_form_of(name);
    if (!form || (*form == HiddenForm::receive_temporary && !rules.receive_temporaries)) continue;
    // Asked before the age test, so a kept file never counts as too young.
    if (rules.keep && rules.keep(name)) continue;
    if (too_young(info, rules.cutoff)) {
      ++outcome.too_young;
      continue;
    }
    if (::unlinkat(folder, entry->d_name, 0) == 0) ++outcome.removed;
  }
  // The top folder is depth 0, so folders up to 512 levels below it are swept. `folder` stays open
  // until its subfolders are done, since openat needs it; each level therefore holds a descriptor.
  if (depth < kDeepestFolder) {
    for (const auto &name : folders) {
      const int below = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (below >= 0) sweep_folder(below, rules, outcome, depth + 1);
    }
  }
  ::closedir(listing);
}

}  // namespace

std::optional<HiddenForm> hidden_form_of(std::string_view name) {
  if (name.starts_with(kNasProbePrefix)) {
    if (is_uuid_v4(name.substr(kNasProbePrefix.size()))) return HiddenForm::nas_probe;
    return std::nullopt;
  }
  if (name.starts_with(kProbePrefix)) {
    if (is_uuid_v4(name.substr(kProbePrefix.size()))) return HiddenForm::write_probe;
    return std::nullopt;
  }
  // Neither probe form has the suffix, so both must be tested before this line.
  if (!name.starts_with(kPrefix) || !name.ends_with(kPartSuffix)) return std::nullopt;
  // The export prefix extends kPrefix: in the general case below, "log-" plus a UUID would be 40
  // characters, neither 36 nor 64, and go unrecognised.
  if (name.starts_with(kExportPrefix)) {
    const auto uuid = name.substr(kExportPrefix.size(), name.size() - kExportPrefix.size() - kPartSuffix.size());
    if (is_uuid_v4(uuid)) return HiddenForm::export_temporary;
    return std::nullopt;
  }
  const std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kPartSuffix.size());
  if (is_uuid_v4(middle)) return HiddenForm::copy_temporary;
  if (is_digest(middle)) return HiddenForm::receive_temporary;
  return std::nullopt;
}

std::time_t leftover_cutoff() {
  // At Unix second 10000 the cutoff is 9400: a file stamped 9399 may go, one stamped 9400 stays.
  return std::time(nullptr) - std::chrono::duration_cast<std::chrono::seconds>(kLeftoverAge).count();
}

SweepOutcome sweep_hidden_leftovers(const fs::path &folder, const SweepRules &rules) {
  SweepOutcome outcome;
  if (folder.empty() || !folder.is_absolute()) return outcome;
  if (state::folder_in_use(folder)) {
    // A nonzero count makes record_writing_place keep the folder's record, so a later job can
    // sweep it.
    outcome.too_young = 1;
    return outcome;
  }
  const int opened = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (opened >= 0) sweep_folder(opened, rules, outcome, 0);
  return outcome;
}

Result<state::JobPlace> record_writing_place(const state::KestrelState &state, const fs::path &folder) {
  std::error_code error;
  // Resolves links in the part that exists and keeps the missing rest as text, so different
  // spellings of one folder match place.folder.
  fs::path resolved = fs::weakly_canonical(fs::absolute(folder, error), error);
  if (error) resolved = folder;
  const SweepRules rules{.cutoff = leftover_cutoff()};
  for (const auto &place : state::left_job_places(state)) {
    if (place.folder != resolved) continue;
    if (sweep_hidden_leftovers(place.folder, rules).too_young == 0) (void)platform::remove_file(place.record);
  }
  return state::record_job_place(state, resolved);
}

}  // namespace roro::transfer
