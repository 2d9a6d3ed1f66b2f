// Destination-safe names: before a send offers its manifest, every relative path is rewritten,
// component by component, into one that the receiver can create and that no other item of the
// selection also claims.
//
// Promises:
// - build_send_manifest changes relative paths only (never the order of the items) and returns the
//   renames in the order they were decided: one per source component whose name changed, naming
//   the source path up to that component and the destination path of the same item. A folder's
//   rename is listed once; the items inside simply carry its new name.
// - The result depends only on the items and their order, so a repeated attempt with an unchanged
//   selection gets the same names.
// - Every component it produces passes destinations::check_windows_file_name: at most 240 UTF-16
//   units and 255 UTF-8 bytes, clash suffix included, no reserved device stem, no trailing dot or
//   blank, none of < > : " | ? * \ or a control character.
// - Two components of one destination folder whose name_equivalence_key is equal never keep the
//   same name: the later one in depth order gets "-" and six hex digits of the SHA-256 of its
//   source path before its extension.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/history.hpp"
#include "transfer/selection/manifest_item.hpp"

namespace roro::transfer {

inline constexpr std::size_t kMaxSafeNameUnits = 240;  // UTF-16 units, as a Windows peer counts
inline constexpr std::size_t kMaxSafeNameBytes = 255;  // UTF-8 bytes, as our receiver checks

// Names are made safe for a receiver that reports "windows" or "linux" (ASCII case ignored): ours
// applies the Windows rules too, so that files stay portable to Windows peers.
bool receiver_needs_safe_names(std::string_view receiver_os);

// Equal keys mean the same name in one destination folder (letter case and composed forms
// ignored). The same key as the receiver's and the pre-transfer checks'.
std::string name_equivalence_key(std::string_view name);

// One source component made legal on its own, without regard to its neighbours.
std::string destination_safe_name(std::string_view component);

// `name` with the clash suffix of the source path "{source_parent}/{source_component}", cut where
// needed so that it stays within both name limits.
std::string clash_suffixed_name(std::string_view name, std::string_view source_parent,
                                std::string_view source_component);

// Rewrites the items when `safe_names` is set; leaves them untouched and returns nothing when not.
std::vector<records::DestinationRename> build_send_manifest(std::vector<ManifestItem> &items, bool safe_names);

// "{n} destination-safe name(s): a → b, ..." with at most three items and ", and {k} more".
std::string summarize_renames(const std::vector<records::DestinationRename> &renames);

// Destination path -> source path; a later rename with the same destination wins.
std::unordered_map<std::string, std::string> build_rename_source_map(
    const std::vector<records::DestinationRename> &renames);

// Relative path -> size of every file item; a later item with the same path wins.
std::unordered_map<std::string, std::uint64_t> map_manifest_file_sizes(const std::vector<ManifestItem> &items);

// True when `a` has fewer "/" than `b`. With a stable sort, paths of equal depth keep walk order.
bool compare_path_depth(std::string_view a, std::string_view b);

}  // namespace roro::transfer
