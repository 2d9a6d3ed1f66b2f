/*
 * Judges relative paths in two stages, first by their text and then by what stands on disk below a
 * root. The text stage splits the path at each slash and runs every component through either a
 * plain ASCII check or an ICU-based one, which apply the same rules in the same order. The disk
 * stage looks at one prefix after another, from the root downwards, and stops at the first missing
 * or unsuitable entry; it relies on the text stage having passed. Separate helpers fold names into
 * comparison keys and gather a folder's entries under those keys.
 */
#include "destinations/names.hpp"

#include <fcntl.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "destinations/disk.hpp"
#include "platform/os_error.hpp"

namespace roro::destinations {

// The second range starts at 0x7F, so DEL is refused together with the C1 characters 0x80 to 0x9F.
bool is_control_character(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

namespace {

// Counted in UTF-8 bytes, not characters: 128 two-byte letters make 256 bytes and are refused.
constexpr std::size_t kMaxComponentBytes = 255;

// Empty pieces are kept: "a//b" gives "a", "", "b", and "a/" gives "a", "". has_safe_shape depends
// on this to refuse leading, doubled and trailing slashes. The pieces are views into `path`, so
// they must not outlive its text.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      components.push_back(path.substr(start));
      return components;
    }
    components.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

bool has_safe_shape(std::string_view path) {
  // A backslash separates folders on Windows, and a NUL would end the name early once it is passed
  // on as a C string, as walk_below does.
  if (path.empty() || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    return false;
  }
  for (std::string_view component : split_components(path)) {
    if (component.empty() || component == "." || component == "..") return false;
  }
  return true;
}

// Empty when the component is not well-formed UTF-8.
std::optional<std::vector<UChar32>> code_points(std::string_view component) {
  std::vector<UChar32> points;
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(component.data());
  int32_t length = static_cast<int32_t>(component.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    // U8_NEXT moves `i` past the bytes it read, which is why the loop has no step of its own, and
    // gives a negative `c` for an ill-formed sequence.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return std::nullopt;
    points.push_back(c);
  }
  return points;
}

bool is_reserved_device_name(std::string_view component) {
  static const std::array<std::string_view, 30> kReserved = {
      "CON",  "PRN",  "AUX",  "NUL",  "CONIN$", "CONOUT$",                          //
      "COM1", "COM2", "COM3", "COM4", "COM5",   "COM6",    "COM7", "COM8", "COM9",  //
      "COM¹", "COM²", "COM³",                                                       //
      "LPT1", "LPT2", "LPT3", "LPT4", "LPT5",   "LPT6",    "LPT7", "LPT8", "LPT9",  //
      "LPT¹", "LPT²", "LPT³"};
  // The device name counts with any extension, so only the text before the first dot is compared:
  // "con.tar.gz" gives "con". Without a dot, find returns npos and the stem is the whole
  // component.
  std::string_view stem = component.substr(0, component.find('.'));
  std::string upper;
  icu::UnicodeString::fromUTF8(icu::StringPiece(stem.data(), static_cast<int32_t>(stem.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(upper);
  for (std::string_view reserved : kReserved) {
    if (upper == reserved) return true;
  }
  return false;
}

// The component must not be empty, since back() needs a character; has_safe_shape has refused
// empty ones by then.
bool breaks_windows_rules(std::string_view component) {
  if (is_reserved_device_name(component)) return true;
  char last = component.back();
  if (last == ' ' || last == '.') return true;
  return component.find_first_of("<>:\"|?*") != std::string_view::npos;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The rules of check_component for a component of ASCII bytes alone, where every byte is one code
// point and upper-casing is the plain ASCII one, so no text needs converting.
bool breaks_windows_rules_ascii(std::string_view component) {
  static constexpr std::array<std::string_view, 6> kReserved = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  std::string_view stem = component.substr(0, component.find('.'));
  // 3 is the length of "CON" and 7 that of "CONOUT$". The upper bound also keeps the loop within
  // the seven bytes of `upper`, so a longer reserved name would need both changed.
  if (stem.size() >= 3 && stem.size() <= 7) {
    std::array<char, 7> upper{};
    for (std::size_t i = 0; i < stem.size(); ++i) {
      char c = stem[i];
      upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    std::string_view name(upper.data(), stem.size());
    for (std::string_view reserved : kReserved) {
      if (name == reserved) return true;
    }
    // COM1 to COM9 and LPT1 to LPT9.
    std::string_view head = name.substr(0, 3);
    // "com7.txt" has the stem "com7", which becomes "COM7" and is refused; "COM0" and "COM10"
    // pass.
    if (name.size() == 4 && (head == "COM" || head == "LPT") && name[3] >= '1' && name[3] <= '9') return true;
  }
  char last = component.back();
  if (last == ' ' || last == '.') return true;
  return component.find_first_of("<>:\"|?*") != std::string_view::npos;
}

// Keeps the order of check_component: control characters, length, then Windows rules. A change to
// one of the two must be made in the other, or the refusal would depend on whether a name is
// ASCII.
Status check_ascii_component(std::string_view path, std::string_view component) {
  for (char c : component) {
    if (is_control_character(static_cast<unsigned char>(c))) {
      return fail("Control characters in filename: " + std::string(path));
    }
  }
  if (component.size() > kMaxComponentBytes) {
    return fail("Filename is too long: " + std::string(path));
  }
  if (breaks_windows_rules_ascii(component)) {
    return fail("Windows-incompatible filename: " + std::string(path) + ". Rename it before sending.");
  }
  return {};
}

Status check_component(std::string_view path, std::string_view component) {
  if (is_ascii(component)) return check_ascii_component(path, component);
  auto points = code_points(component);
  // An ill-formed component has no code points to search, so it goes on to the length rule and is
  // refused by the last one. One of 300 bytes is therefore reported as too long.
  if (points) {
    for (UChar32 c : *points) {
      if (is_control_character(static_cast<char32_t>(c))) return fail("Control characters in filename: " + std::string(path));
    }
  }
  if (component.size() > kMaxComponentBytes) {
    return fail("Filename is too long: " + std::string(path));
  }
  if (!points || breaks_windows_rules(component)) {
    return fail("Windows-incompatible filename: " + std::string(path) + ". Rename it before sending.");
  }
  return {};
}

}  // namespace

Status check_windows_file_name(std::string_view relative_path) {
  // The shape of the whole path is settled before any component is judged, so "CON/../x" is
  // refused as unsafe rather than as a device name. It also guarantees check_component non-empty
  // components.
  if (!has_safe_shape(relative_path)) {
    return fail("Unsafe relative path: " + std::string(relative_path));
  }
  for (std::string_view component : split_components(relative_path)) {
    RORO_TRY(check_component(relative_path, component));
  }
  return {};
}

Result<PathOnDisk> check_destination_path_conflicts(const std::filesystem::path &root,
                                                    std::string_view relative_path,
                                                    bool names_folder) {
  RORO_TRY(check_windows_file_name(relative_path));
  return check_named_path_conflicts(root, relative_path, names_folder);
}

namespace {

// The walk below `root`; each prefix of the path is looked at by its whole name, or relative to
// `root_fd` when the root is open. What each look found is added to `shapes` when given.
Result<PathOnDisk> walk_below(const std::filesystem::path &root, int root_fd, std::string_view relative_path,
                              bool names_folder, bool with_folder_path, std::vector<EntryShape> *shapes) {
  // The paths are built only where they are needed: each prefix's whole name when the root is not
  // open, and the deepest folder once, for the answer. Beneath an open root the prefixes are the
  // path itself, cut short at each "/" in turn.
  std::size_t folder_end = 0;  // the deepest folder's end in relative_path; 0 is the root
  // Stays as default-built until the walk has passed a first folder, because the root itself is
  // not looked at.
  EntryFacts folder_facts;
  auto deepest = [&](bool exists, std::uint64_t size) {
    std::filesystem::path folder;
    if (with_folder_path) folder = folder_end == 0 ? root : root / relative_path.substr(0, folder_end);
    return PathOnDisk{std::move(folder), exists, folder_end, folder_facts.device, folder_facts.inode, size};
  };
  std::string prefixes(relative_path);
  std::filesystem::path whole;
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative_path.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::size_t end = last ? relative_path.size() : slash;
    // Ending the string at this slash makes c_str() give the prefix without a copy: "a/b/c" is
    // looked up as "a", "a/b" and "a/b/c".
    prefixes[end] = '\0';  // the terminator of a std::string when last
    const char *name = prefixes.c_str();
    // AT_FDCWD stands for a root that is not open. `whole` is declared outside the loop body so
    // that the pointer taken from it is still valid at the lookup.
    if (root_fd == AT_FDCWD) {
      whole = root / name;
      name = whole.c_str();
    }
    auto facts = entry_facts_at(root_fd, name);
    // The slash must come back before the next round, or every longer prefix would still end here.
    if (!last) prefixes[end] = '/';
    if (!facts) return fail("Cannot inspect destination " + std::string(relative_path) + ": " + facts.error());
    const EntryShape shape = facts->shape;
    // Recorded before the shape is judged, so the caller also sees the entry that caused a
    // refusal.
    if (shapes) shapes->push_back(shape);
    // Nothing can exist below a missing component, so the walk ends with success. For
    // "docs/new/x.txt" with only "docs" present, the answer has `exists` false and a deepest
    // length of 4.
    if (shape == EntryShape::missing) return deepest(false, 0);
    if (leads_elsewhere(shape)) {
      return fail("Destination contains a link/reparse point: " + std::string(relative_path) +
                  ". Choose a plain receive folder.");
    }
    // `folder_end` and `folder_facts` are left at the parent here, so an existing file is answered
    // with the folder that holds it.
    if (last && !names_folder) {
      if (shape != EntryShape::regular_file) {
        return fail("A folder or special file conflicts with: " + std::string(relative_path));
      }
      return deepest(true, facts->size);
    }
    if (shape != EntryShape::folder) return fail("A file blocks the destination folder: " + std::string(relative_path));
    // Moved forward only once the prefix has proved to be a folder; every answer takes its deepest
    // folder from these two values, which must change together.
    folder_end = end;
    folder_facts = *facts;
    if (last) return deepest(true, 0);
    start = slash + 1;
  }
}

}  // namespace

Result<PathOnDisk> check_named_path_conflicts(const std::filesystem::path &root, std::string_view relative_path,
                                              bool names_folder, std::vector<EntryShape> *shapes) {
  return walk_below(root, AT_FDCWD, relative_path, names_folder, true, shapes);
}

Result<PathOnDisk> check_named_path_conflicts_at(const platform::FileDescriptor &root_folder,
                                                 const std::filesystem::path &root, std::string_view relative_path,
                                                 bool names_folder, std::vector<EntryShape> *shapes) {
  return walk_below(root, root_folder.get(), relative_path, names_folder, false, shapes);
}

std::string name_comparison_key(std::string_view name) {
  // ASCII text is already composed, and its lower case is the plain ASCII one.
  if (is_ascii(name)) {
    std::string key(name);
    for (char &c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
  }
  // Composing comes before lower-casing: "E" followed by U+0301 becomes U+00C9 and then U+00E9,
  // the same key as for the single letter.
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
  // If ICU cannot supply the normalizer or fails to compose, the text goes on as decoded and is
  // still lower-cased, so a key is returned in any case.
  if (U_SUCCESS(status)) {
    icu::UnicodeString composed = nfc->normalize(text, status);
    if (U_SUCCESS(status)) text = composed;
  }
  text.toLower(icu::Locale::getRoot());
  std::string key;
  text.toUTF8String(key);
  return key;
}

Status collect_normalized_entries(const std::filesystem::path &folder,
                                  std::map<std::string, std::string> &names) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  // `error` is tested first because a failed open or step also leaves the end iterator; the check
  // after the loop then tells a failure from a finished listing. Names gathered before a failure
  // stay in `names`.
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    std::string text = display_text(entries->path().filename());
    // std::move is only a cast here, so the key is computed from the full text before
    // insert_or_assign takes it over.
    names.insert_or_assign(name_comparison_key(text), std::move(text));
  }
  if (error) return fail(platform::os_error_text(error.value()));
  return {};
}

}  // namespace roro::destinations
