/*
 * Turns the values of a command's JSON payload into C++ values or error texts. Each public getter
 * picks one of the free reader functions and hands it to the required or optional template, which
 * finds the key, runs the reader and wraps its reason with the key and command. The readers know
 * neither of these, so a bad element inside an array is reported under the array's key.
 */
#include "desktop/commands/command_args.hpp"

#include <limits>
#include <type_traits>

namespace roro::desktop {
namespace {

std::string invalid_type(const nlohmann::json &value, std::string_view expected) {
  return "invalid type: " + describe_found(value) + ", expected " + std::string(expected);
}

std::string_view width_name(IntegerWidth width) {
  switch (width) {
    case IntegerWidth::u16: return "u16";
    case IntegerWidth::u32: return "u32";
    case IntegerWidth::u64: return "u64";
    case IntegerWidth::i64: return "i64";
  }
  // The switch covers every enumerator; this line only serves a value cast from outside the
  // enumeration.
  return "u64";
}

std::uint64_t width_max(IntegerWidth width) {
  switch (width) {
    case IntegerWidth::u16: return std::numeric_limits<std::uint16_t>::max();
    case IntegerWidth::u32: return std::numeric_limits<std::uint32_t>::max();
    default: return std::numeric_limits<std::uint64_t>::max();
  }
}

Result<std::string> read_string(const nlohmann::json &value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<bool> read_bool(const nlohmann::json &value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

// With u16, 65536 is over 65535 and gives "invalid value: integer `65536`, expected u16", while
// 1.5 fails earlier with "invalid type: floating point `1.5`, expected u16".
Result<std::uint64_t> read_unsigned(const nlohmann::json &value, IntegerWidth width) {
  std::string name(width_name(width));
  // The library's integer test is true for signed and unsigned storage but false for floating
  // point, so even 3.0 is refused.
  if (!value.is_number_integer()) return fail(invalid_type(value, name));
  // Values built in code may hold a non-negative number as signed; parsed ones never do.
  bool negative = !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
  // The sign is tested first because -1 read as unsigned wraps to 18446744073709551615, which
  // would pass the u64 limit.
  if (negative || value.get<std::uint64_t>() > width_max(width)) {
    return fail("invalid value: " + describe_found(value) + ", expected " + name);
  }
  return value.get<std::uint64_t>();
}

Result<std::int64_t> read_signed(const nlohmann::json &value) {
  // Unsigned storage has to be handled before the general integer test, which is true for it as
  // well. Otherwise 9223372036854775808, one above the i64 maximum, would be converted to a
  // negative number instead of being refused.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("invalid value: " + describe_found(value) + ", expected i64");
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return fail(invalid_type(value, "i64"));
}

// The first element that is not a string fails the whole argument, and no partial list is
// returned. An empty array is valid and gives an empty list.
Result<std::vector<std::string>> read_strings(const nlohmann::json &value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const auto &item : value) {
    auto text = read_string(item);
    if (!text) return fail(text.error());
    items.push_back(std::move(*text));
  }
  return items;
}

}  // namespace

std::string describe_found(const nlohmann::json &value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + value.dump() + "`";
    // Dumping a string adds the JSON quotes and escapes, so the value abc is shown as string
    // "abc".
    case nlohmann::json::value_t::string: return "string " + value.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "bytes";
  }
}

CommandArgs::CommandArgs(std::string_view command, const nlohmann::json &payload)
    : command_(command), payload_(payload) {}

// The pointer leads into the caller's payload and is good only as long as that lives. A payload
// that is not an object, such as null, counts as having no keys.
const nlohmann::json *CommandArgs::find(std::string_view key) const {
  if (!payload_.is_object()) return nullptr;
  auto found = payload_.find(key);
  if (found == payload_.end()) return nullptr;
  return &*found;
}

// The reason is wrapped like any other, so the command is named twice: "invalid args `enabled` for
// command `set_keep_awake`: command set_keep_awake missing required key enabled".
Error CommandArgs::missing(std::string_view key) const {
  return invalid(key, "command " + command_ + " missing required key " + std::string(key));
}

Error CommandArgs::invalid(std::string_view key, const std::string &reason) const {
  return fail("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason);
}

// Both templates are defined here and not in the header because they are private and the getters
// below are what instantiate them; a getter defined in another source file could not use them.
template <class Read>
auto CommandArgs::required(std::string_view key, Read read) const
    -> Result<typename std::invoke_result_t<Read, const nlohmann::json &>::value_type> {
  const nlohmann::json *value = find(key);
  if (value == nullptr) return missing(key);
  // A key that is present but null is not treated as missing: the reader gets it and answers, for
  // example, "invalid type: null, expected a string".
  auto result = read(*value);
  if (!result) return invalid(key, result.error());
  return std::move(*result);
}

template <class Read>
auto CommandArgs::optional(std::string_view key, Read read) const
    -> Result<std::optional<typename std::invoke_result_t<Read, const nlohmann::json &>::value_type>> {
  const nlohmann::json *value = find(key);
  // Null has to be caught before the reader runs, since the readers refuse it. A value of the
  // wrong kind is still an error and does not read as none.
  if (value == nullptr || value->is_null()) return std::nullopt;
  auto result = read(*value);
  if (!result) return invalid(key, result.error());
  // The value is wrapped explicitly so that a false or an empty string stays a present value,
  // distinct from none.
  return std::optional(std::move(*result));
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  return required(key, read_string);
}

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  return optional(key, read_string);
}

Result<std::vector<std::string>> CommandArgs::texts(std::string_view key) const {
  return required(key, read_strings);
}

Result<bool> CommandArgs::boolean(std::string_view key) const { return required(key, read_bool); }

Result<std::optional<bool>> CommandArgs::optional_boolean(std::string_view key) const {
  return optional(key, read_bool);
}

Result<std::int64_t> CommandArgs::signed_integer(std::string_view key) const {
  return required(key, read_signed);
}

Result<std::uint64_t> CommandArgs::unsigned_integer(std::string_view key, IntegerWidth width) const {
  // The lambda fixes the width, giving the template the one-argument reader it expects.
  return required(key, [width](const nlohmann::json &value) { return read_unsigned(value, width); });
}

Result<std::optional<std::uint64_t>> CommandArgs::optional_unsigned_integer(
    std::string_view key, IntegerWidth width) const {
  return optional(key, [width](const nlohmann::json &value) { return read_unsigned(value, width); });
}

}  // namespace roro::desktop
