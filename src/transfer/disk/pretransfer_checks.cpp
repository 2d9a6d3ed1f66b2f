#include "transfer/disk/pretransfer_checks.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>

#include "destinations/disk.hpp"
#include "destinations/names.hpp"
#include "platform/fs.hpp"
#include "platform/os_error.hpp"
#include "platform/random.hpp"
#include "runtime/failure_marks.hpp"
#include "runtime/saturating.hpp"
#include "transfer/selection/safe_names.hpp"

// How the checks keep their promises:
// - a checker may be fed across many calls; its counters and maps stay complete when issues are dropped past the
//   first 20, and nothing of a checker is ever written to disk;
// - each destination folder is listed at most once per checker (a failed listing is not kept and is tried again by
//   the next entry), and one write probe is made per distinct deepest existing folder, never per entry;
// - the names on disk are looked at beneath the root as it was opened when the checker was built, every name of an
//   entry once per entry: that one look answers both the comparison with the names on disk and the path-conflict
//   walk;
// - path lengths are counted as a Windows peer counts them: a destination path of 240 units passes, 241 is too long;
// - space needed is records::required_bytes (the bytes still to come, 64 MiB of headroom and 4,096 bytes per file,
//   saturating); free space is what an unprivileged caller may still write.

namespace roro::transfer {
namespace fs = std::filesystem;

namespace {

using runtime::saturating_add;

Error refusal(std::string_view sentence) { return fail(needs_attention(sentence)); }

std::vector<std::string_view> components_of(std::string_view path) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  for (std::size_t slash; (slash = path.find('/', start)) != std::string_view::npos; start = slash + 1) {
    components.push_back(path.substr(start, slash - start));
  }
  components.push_back(path.substr(start));
  return components;
}

bool is_folder_following_links(const fs::path &path) {
  struct stat status{};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// UTF-16 units of well-formed UTF-8 text: one per code point, two above the Basic Multilingual
// Plane (lead bytes 0xF0 and up).
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

// Step 5: every "/"-joined prefix claims its equivalence key, as a folder or (the last one of a
// file entry) as a file; another spelling or another kind under a claimed key is a collision.
void claim_prefixes(PreflightChecker &checker, const PreflightEntry &entry,
                    const std::vector<std::string_view> &components) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < components.size(); ++i) {
    end += (i == 0 ? 0 : 1) + components[i].size();
    std::string_view prefix = entry.path.substr(0, end);
    bool is_folder = i + 1 < components.size() || entry.is_directory;
    auto [claimed, added] = checker.names.try_emplace(name_equivalence_key(prefix));
    if (added) {
      claimed->second = PreflightChecker::ClaimedName{std::string(prefix), is_folder};
      continue;
    }
    if (claimed->second.prefix == prefix && claimed->second.is_folder == is_folder) continue;
    add_preflight_issue(checker, "Ambiguous names or file/folder collision: " + std::string(prefix) +
                                     ". Rename one source item.");
  }
}

// The folder's names on disk by equivalence key, read once per checker. A failed read is not
// kept, so a later entry tries again.
const std::unordered_map<std::string, std::string> *listing_of(PreflightChecker &checker, const std::string &folder) {
  auto cached = checker.listings.find(folder);
  if (cached != checker.listings.end()) return &cached->second;
  std::map<std::string, std::string> read;
  if (Status listed = destinations::collect_normalized_entries(folder, read); !listed) {
    add_preflight_issue(checker, "Cannot inspect receive directory: " + listed.error());
    return nullptr;
  }
  std::unordered_map<std::string, std::string> names;
  names.reserve(read.size());
  for (auto &[key, name] : read) names.emplace(key, std::move(name));
  return &checker.listings.emplace(folder, std::move(names)).first->second;
}

// The native path of the folder `relative` (a "/"-joined prefix of an entry; empty for the root)
// below the root, as root / relative spells it.
std::string folder_below_root(const PreflightChecker &checker, std::string_view relative) {
  std::string folder = checker.root.native();
  if (relative.empty()) return folder;
  if (folder.empty() || folder.back() != '/') folder += '/';
  folder += relative;
  return folder;
}

// Step 6: a name already on disk that differs from the entry's component only in case or
// composition would make the copy land on (or beside) the wrong file. The walk stops where the
// destination ends or turns into a link. What the path-conflict walk found at each component
// (`shapes`, in order) answers whether the walk goes on below it; a component that walk did not
// reach (it stops at the root of another mount, which this walk enters) is looked at here.
void compare_with_names_on_disk(PreflightChecker &checker, const PreflightEntry &entry,
                                const std::vector<std::string_view> &components,
                                const std::vector<destinations::EntryShape> &shapes) {
  // The open root is a folder; a root looked at by name is one when it leads to one.
  bool folder = checker.root_folder != nullptr || is_folder_following_links(checker.root);
  std::size_t end = 0;  // the end of the current folder's part of the path
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (!folder) return;
    const std::string_view component = components[i];
    const auto *names = listing_of(checker, folder_below_root(checker, entry.path.substr(0, end)));
    if (names == nullptr) return;
    auto on_disk = names->find(name_equivalence_key(component));
    if (on_disk != names->end() && on_disk->second != component) {
      add_preflight_issue(checker, "Destination has a case/Unicode-equivalent name for " + std::string(entry.path) +
                                       ". Rename the source or choose a different receive folder.");
    }
    end += (i == 0 ? 0 : 1) + component.size();
    if (i < shapes.size()) {
      using destinations::EntryShape;
      if (shapes[i] == EntryShape::missing || shapes[i] == EntryShape::link) return;  // nothing there to list
      folder = shapes[i] == EntryShape::folder || shapes[i] == EntryShape::mount_root;
      continue;
    }
    struct stat status{};
    const std::string current = folder_below_root(checker, entry.path.substr(0, end));
    if (::lstat(current.c_str(), &status) != 0) return;  // nothing there to list
    if (S_ISLNK(status.st_mode)) return;
    folder = S_ISDIR(status.st_mode);
  }
}

// The destination's length as a Windows peer counts it, in UTF-16 units of root / path as text:
// the path passed the name rules, so it is well-formed and its text is itself; the root's text is
// destination_text.
void check_path_length(PreflightChecker &checker, const PreflightEntry &entry) {
  const std::string &root = checker.root.native();
  const std::size_t separator = !root.empty() && root.back() == '/' ? 0 : 1;
  if (utf16_units(checker.destination_text) + separator + utf16_units(entry.path) > kMaxDestinationPathUnits) {
    add_preflight_issue(checker, "Windows destination path is too long: " + std::string(entry.path) +
                                     ". Choose a shorter folder/name.");
  }
}

// The entry's name passed check_windows_file_name before: only the walk is left to do. It runs
// beneath the open root (by whole paths when the root could not be opened), and what it found at
// each component is kept in `shapes` for the comparison with the names on disk.
Result<destinations::PathOnDisk> walk_entry(const PreflightChecker &checker, const PreflightEntry &entry,
                                            std::vector<destinations::EntryShape> &shapes) {
  if (checker.root_folder == nullptr) {
    return destinations::check_named_path_conflicts(checker.root, entry.path, entry.is_directory, &shapes);
  }
  return destinations::check_named_path_conflicts_at(*checker.root_folder, checker.root, entry.path,
                                                     entry.is_directory, &shapes);
}

void record_path_on_disk(PreflightChecker &checker, const PreflightEntry &entry,
                         const Result<destinations::PathOnDisk> &on_disk) {
  if (!on_disk) {
    add_preflight_issue(checker, on_disk.error());
    return;
  }
  checker.probe_folders.insert(folder_below_root(checker, entry.path.substr(0, on_disk->deepest_length)));
  if (!entry.is_directory && on_disk->exists) ++checker.existing_files;
}

// Creates, writes and removes one probe file; the issue when any of it fails.
std::optional<std::string> write_probe(const fs::path &folder) {
  const std::string shown = destinations::display_text(folder);
  auto uuid = platform::uuid_v4();
  if (!uuid) return "Receive folder is not writable (" + shown + "): " + uuid.error();
  const fs::path probe = folder / (std::string(kWriteProbePrefix) + *uuid);
  auto created = platform::create_new_file(probe);
  if (created && created->claim == platform::Claim::name_taken) created = fail(platform::os_error_text(EEXIST));
  if (!created) return "Receive folder is not writable (" + shown + "): " + created.error();
  Status written = platform::write_all(created->file, "1");
  Status closed = created->file.close();
  if (written) written = std::move(closed);
  Status removed = platform::remove_file(probe);
  if (!written) return "Cannot safely write/remove a test file in " + shown + ": " + written.error();
  if (!removed) return "Cannot safely write/remove a test file in " + shown + ": " + removed.error();
  return std::nullopt;
}

void check_free_space_for_report(PreflightChecker &checker) {
  auto available = query_free_space(checker.root);
  if (!available) {
    add_preflight_issue(checker, records::free_space_unknown_issue(available.error()));
    return;
  }
  checker.available_bytes = *available;
  if (auto short_of_space = records::free_space_issue(checker.required_bytes, checker.available_bytes)) {
    add_preflight_issue(checker, std::move(*short_of_space));
  }
}

}  // namespace

Result<PreflightChecker> ensure_receive_folder(const fs::path &folder) {
  if (Status created = platform::create_folders(folder); !created) {
    return refusal("Cannot create receive folder: " + created.error());
  }
  return check_receive_folder_kind(folder);
}

Result<PreflightChecker> check_receive_folder_kind(const fs::path &folder) {
  auto canonical = platform::canonical_path(folder);
  if (!canonical) return refusal("Receive folder is unavailable: " + canonical.error());
  if (!is_folder_following_links(*canonical)) return refusal("Receive location is not a folder");
  PreflightChecker checker;
  checker.root = std::move(*canonical);
  if (auto opened = platform::open_folder(checker.root)) {
    checker.root_folder = std::make_shared<const platform::FileDescriptor>(std::move(*opened));
  }
  checker.destination_text = destinations::display_text(checker.root);
  checker.probe_folders.insert(checker.root.native());
  return checker;
}

void add_preflight_issue(PreflightChecker &checker, std::string text) {
  if (checker.issues.size() < kMaxPreflightIssues) checker.issues.push_back(std::move(text));
}

void check_destination_names(PreflightChecker &checker, const PreflightEntry &entry) {
  // Counted before anything else, so that a manifest whose entries fail still shows what it
  // announced against the job's own totals.
  if (!entry.is_directory) {
    checker.announced_files = saturating_add(checker.announced_files, 1);
    checker.announced_bytes = saturating_add(checker.announced_bytes, entry.size);
  }
  if (Status named = destinations::check_windows_file_name(entry.path); !named) {
    add_preflight_issue(checker, named.error());
    return;
  }
  auto [approved, added] =
      checker.approved.try_emplace(std::string(entry.path), PreflightChecker::Approved{entry.size, entry.is_directory});
  if (!added) {
    add_preflight_issue(checker, "Duplicate selected path: " + std::string(entry.path) + ". Select it only once.");
    return;
  }
  if (!entry.is_directory) {
    ++checker.file_count;
    if (entry.size > std::numeric_limits<std::uint64_t>::max() - checker.total_bytes) {
      add_preflight_issue(checker, "Manifest size exceeds supported limits");
    } else {
      checker.total_bytes += entry.size;
    }
  } else if (entry.size != 0) {
    add_preflight_issue(checker, "Folder has a nonzero announced size: " + std::string(entry.path));
  }
  const auto components = components_of(entry.path);
  claim_prefixes(checker, entry, components);
  // One look at each name on disk answers both the comparison with the names there and the
  // path-conflict walk; their issues keep their order.
  std::vector<destinations::EntryShape> shapes;
  shapes.reserve(components.size());
  const auto on_disk = walk_entry(checker, entry, shapes);
  compare_with_names_on_disk(checker, entry, components, shapes);
  check_path_length(checker, entry);
  record_path_on_disk(checker, entry, on_disk);
}

records::PreflightReport check_destination_writable(PreflightChecker &checker, std::uint64_t expected_files,
                                                    std::uint64_t expected_bytes, std::uint64_t saved_bytes) {
  if (checker.announced_files != expected_files || checker.announced_bytes != expected_bytes) {
    add_preflight_issue(checker, "Selection changed or its manifest totals do not match. Select the source again.");
  }
  // Sorted only so that a report with several probe issues reads the same each time.
  std::vector<std::string> folders(checker.probe_folders.begin(), checker.probe_folders.end());
  std::sort(folders.begin(), folders.end());
  for (const auto &folder : folders) {
    if (auto issue = write_probe(folder)) add_preflight_issue(checker, std::move(*issue));
  }
  checker.required_bytes = records::required_bytes(checker.total_bytes, checker.file_count, saved_bytes);
  check_free_space_for_report(checker);
  return records::PreflightReport{checker.destination_text, checker.file_count,     checker.total_bytes,
                                  checker.available_bytes,  checker.required_bytes, checker.existing_files,
                                  checker.issues,           checker.rename_count,   checker.renames};
}

std::string preflight_blocking_text(const records::PreflightReport &report) {
  std::string text(kAttentionPrefix);
  for (std::size_t i = 0; i < report.issues.size(); ++i) {
    if (i != 0) text += " \u00B7 ";
    text += report.issues[i];
  }
  return text;
}

Status check_existing_destination_entry(const PreflightChecker &checker, const PreflightEntry &entry,
                                        const platform::FileDescriptor *root_folder,
                                        destinations::PathOnDisk *found) {
  auto approved = checker.approved.find(entry.path);
  if (approved == checker.approved.end() || approved->second.size != entry.size ||
      approved->second.is_directory != entry.is_directory) {
    return refusal("Item was not approved by preflight: " + std::string(entry.path));
  }
  // The folder may have changed since the check: a link planted on the way is refused here. The
  // name itself passed its rules when it was approved.
  auto on_disk = root_folder ? destinations::check_named_path_conflicts_at(*root_folder, checker.root, entry.path,
                                                                           entry.is_directory)
                             : destinations::check_named_path_conflicts(checker.root, entry.path, entry.is_directory);
  if (!on_disk) return refusal(on_disk.error());
  if (found) *found = std::move(*on_disk);
  return {};
}

Result<std::uint64_t> query_free_space(const fs::path &folder) { return platform::free_space(folder); }

namespace {

Status enough_space(const Result<std::uint64_t> &available, std::uint64_t needed_bytes) {
  if (!available) return refusal("Cannot check free space: " + available.error());
  if (*available < saturating_add(needed_bytes, kFreeSpaceHeadroom)) {
    return refusal("Destination space is running low. Free space and retry; saved data is retained.");
  }
  return {};
}

}  // namespace

Status check_free_space(const fs::path &folder, std::uint64_t needed_bytes) {
  return enough_space(query_free_space(folder), needed_bytes);
}

Status check_free_space(const platform::FileDescriptor &folder, std::uint64_t needed_bytes) {
  return enough_space(platform::free_space(folder), needed_bytes);
}

}  // namespace roro::transfer
