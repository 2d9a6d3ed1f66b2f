#include "transfer/selection/safe_names.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <utility>

#include <unicode/utf8.h>

#include "destinations/names.hpp"
#include "platform/crypto.hpp"

namespace roro::transfer {
namespace {

using CodePoints = std::u32string;

// Names from disk may hold ill-formed UTF-8; such bytes count as U+FFFD, as everywhere a name is
// shown or compared.
CodePoints decode(std::string_view text) {
  CodePoints points;
  points.reserve(text.size());
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    points.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return points;
}

std::string encode(const CodePoints &points) {
  std::string text;
  text.reserve(points.size());
  for (char32_t c : points) {
    std::uint8_t buffer[4];
    int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(c));
    text.append(reinterpret_cast<const char *>(buffer), static_cast<std::size_t>(length));
  }
  return text;
}

std::size_t utf16_units(char32_t c) { return c > 0xFFFF ? 2 : 1; }
std::size_t utf8_bytes(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

struct NameSize {
  std::size_t units = 0;
  std::size_t bytes = 0;
  bool fits() const { return units <= kMaxSafeNameUnits && bytes <= kMaxSafeNameBytes; }
};

NameSize size_of(const CodePoints &points) {
  NameSize size;
  for (char32_t c : points) {
    size.units += utf16_units(c);
    size.bytes += utf8_bytes(c);
  }
  return size;
}

// The characters no Windows name may hold. A backslash, a separator there, is a plain character in
// a name on this system, yet every receiver refuses it in a relative path.
bool is_forbidden(char32_t c) {
  return destinations::is_control_character(c) || std::u32string_view(U"<>:\"|?*\\").find(c) != std::u32string_view::npos;
}

void trim_trailing_dots_and_blanks(CodePoints &points) {
  while (!points.empty() && (points.back() == U'.' || points.back() == U' ')) points.pop_back();
}

// A reserved device stem (CON, COM1, LPT¹, ... in any case) is the one Windows rule that remains
// once forbidden characters and trailing dots are gone. The stem alone with a neutral extension
// meets every other Windows rule, so the shared name check calls it Windows-incompatible only for
// that reason (a long stem is refused for its length instead, and no reserved stem is long).
bool has_reserved_stem(std::string_view name) {
  std::string probe(name.substr(0, name.find('.')));
  probe += ".x";
  auto checked = destinations::check_windows_file_name(probe);
  return !checked.ok() && checked.error().starts_with("Windows-incompatible filename: ");
}

std::string clash_hash(std::string_view source_parent, std::string_view source_component) {
  std::string source_path;
  source_path.append(source_parent).append("/").append(source_component);
  auto digest = platform::sha256(platform::as_bytes(source_path));
  // SHA-256 of a short text in memory fails only when the crypto library itself is broken.
  if (!digest) return "000000";
  return platform::to_hex(*digest).substr(0, 6);
}

std::string parent_joined(const std::string &parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string path = parent;
  path.append("/").append(name);
  return path;
}

std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    components.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return components;
    start = slash + 1;
  }
}

struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string> &key) const {
    std::size_t a = std::hash<std::string>{}(key.first);
    return a ^ (std::hash<std::string>{}(key.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// The two tables of one rewrite.
class NameBook {
 public:
  NameBook(std::vector<records::DestinationRename> &renames) : renames_(renames) {}

  std::string rewrite(std::string_view relative_path) {
    std::string source_parent;
    std::string destination_parent;
    for (std::string_view component : split_components(relative_path)) {
      std::string name = name_for(source_parent, destination_parent, component);
      source_parent = parent_joined(source_parent, component);
      destination_parent = parent_joined(destination_parent, name);
    }
    return destination_parent;
  }

 private:
  std::string name_for(const std::string &source_parent, const std::string &destination_parent,
                       std::string_view component) {
    auto key = std::make_pair(source_parent, std::string(component));
    if (auto chosen = chosen_.find(key); chosen != chosen_.end()) return chosen->second;

    std::string name = destination_safe_name(component);
    auto &in_use = in_use_[destination_parent];
    auto taken = in_use.find(name_equivalence_key(name));
    if (taken != in_use.end() && taken->second != component) {
      name = clash_suffixed_name(name, source_parent, component);
    }
    in_use.insert_or_assign(name_equivalence_key(name), std::string(component));
    chosen_.emplace(std::move(key), name);
    if (name != component) {
      renames_.push_back({parent_joined(source_parent, component), parent_joined(destination_parent, name)});
    }
    return name;
  }

  std::vector<records::DestinationRename> &renames_;
  std::unordered_map<std::pair<std::string, std::string>, std::string, PairHash> chosen_;
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> in_use_;
};

}  // namespace

bool receiver_needs_safe_names(std::string_view receiver_os) {
  auto equals_ignoring_ascii_case = [&](std::string_view os) {
    return std::equal(receiver_os.begin(), receiver_os.end(), os.begin(), os.end(), [](char a, char b) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      return lower(a) == lower(b);
    });
  };
  return equals_ignoring_ascii_case("windows") || equals_ignoring_ascii_case("linux");
}

std::string name_equivalence_key(std::string_view name) { return destinations::name_comparison_key(name); }

std::string destination_safe_name(std::string_view component) {
  CodePoints points = decode(component);
  for (char32_t &c : points) {
    if (is_forbidden(c)) c = U'-';
  }
  trim_trailing_dots_and_blanks(points);
  if (points.empty()) return "unnamed";
  if (has_reserved_stem(encode(points))) points.insert(points.begin(), U'_');
  NameSize size = size_of(points);
  if (size.fits()) return encode(points);
  while (!size.fits()) {
    size.units -= utf16_units(points.back());
    size.bytes -= utf8_bytes(points.back());
    points.pop_back();
  }
  // The cut may leave a dot or blank at the end, which the receiver would refuse.
  trim_trailing_dots_and_blanks(points);
  return encode(points);
}

std::string clash_suffixed_name(std::string_view name, std::string_view source_parent,
                                std::string_view source_component) {
  // The stem ends at the last dot; a name whose only dot leads it is all stem.
  std::size_t dot = name.rfind('.');
  bool has_extension = dot != std::string_view::npos && dot != 0;
  CodePoints stem = decode(has_extension ? name.substr(0, dot) : name);
  CodePoints extension = has_extension ? decode(name.substr(dot + 1)) : CodePoints();
  if (stem.empty()) stem = U"file";
  const CodePoints suffix = U"-" + decode(clash_hash(source_parent, source_component));

  auto assembled = [&] {
    CodePoints whole = stem + suffix;
    if (!extension.empty()) whole += U"." + extension;
    return whole;
  };
  // Shorten the stem first, keeping at least one character of it, then the extension.
  CodePoints whole = assembled();
  while (!size_of(whole).fits()) {
    if (stem.size() > 1) {
      stem.pop_back();
    } else {
      extension.pop_back();
      trim_trailing_dots_and_blanks(extension);
    }
    whole = assembled();
  }
  return encode(whole);
}

std::vector<records::DestinationRename> build_send_manifest(std::vector<ManifestItem> &items, bool safe_names) {
  std::vector<records::DestinationRename> renames;
  if (!safe_names) return renames;
  // Shallow items first, so every folder is named before anything inside it.
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return compare_path_depth(items[a].relative_path, items[b].relative_path);
  });
  NameBook book(renames);
  for (std::size_t index : order) {
    items[index].relative_path = book.rewrite(items[index].relative_path);
  }
  return renames;
}

std::string summarize_renames(const std::vector<records::DestinationRename> &renames) {
  const std::size_t count = renames.size();
  std::string items;
  for (std::size_t i = 0; i < count && i < 3; ++i) {
    if (i > 0) items += ", ";
    items += renames[i].source + " → " + renames[i].destination;
  }
  std::string text = std::to_string(count) + " destination-safe " + (count == 1 ? "name" : "names") + ": " + items;
  if (count > 3) text += ", and " + std::to_string(count - 3) + " more";
  return text;
}

std::unordered_map<std::string, std::string> build_rename_source_map(
    const std::vector<records::DestinationRename> &renames) {
  std::unordered_map<std::string, std::string> sources;
  for (const auto &rename : renames) sources.insert_or_assign(rename.destination, rename.source);
  return sources;
}

std::unordered_map<std::string, std::uint64_t> map_manifest_file_sizes(const std::vector<ManifestItem> &items) {
  std::unordered_map<std::string, std::uint64_t> sizes;
  for (const auto &item : items) {
    if (!item.is_directory) sizes.insert_or_assign(item.relative_path, item.size);
  }
  return sizes;
}

bool compare_path_depth(std::string_view a, std::string_view b) {
  return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
}

}  // namespace roro::transfer
