// Content buffered from JSON text before the reader knows what it holds (the payload of an
// envelope whose tag comes later), and the readers that turn buffered or already parsed values
// into records. Internal to the records module.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "records/json_errors.hpp"

namespace roro::records::detail {

// One JSON value exactly as the text held it: integers keep their 64-bit value, objects keep
// their keys in text order, repeated keys included.
struct Content {
  enum class Type : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };
  Type type = Type::null;
  bool boolean = false;
  std::uint64_t unsigned_integer = 0;
  std::int64_t signed_integer = 0;
  double floating = 0;
  std::string string;
  std::vector<Content> items;
  std::vector<std::pair<std::string, Content>> members;
};

// Reads `type` into `out`; on failure leaves the sentence (without a position) in `error`.
bool read_content(const TypeInfo& type, void* out, const Content& content, std::string& error);
bool read_parsed(const TypeInfo& type, void* out, const nlohmann::json& json, Wording wording,
                 std::string& error);
// The payload of a struct variant (no array form) or of a unit variant (null only).
// `tagged` is an adjacently tagged enumeration, `out` its alternative `index`.
bool read_content_payload(const TypeInfo& tagged, std::size_t index, void* out,
                          const Content& content, std::string& error);

}  // namespace roro::records::detail
