// Reading one command's arguments from the page's JSON object, with the texts the page sees:
// "invalid args `{key}` for command `{command}`: {reason}". Keys are case-sensitive, extra keys are
// ignored, an optional argument given null or left out reads as none, and a required one missing
// or null is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace roro::desktop {

enum class IntegerWidth { u16, u32, u64, i64 };

class CommandArgs {
 public:
  // `payload` must outlive the reader.
  CommandArgs(std::string_view command, const nlohmann::json &payload);

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<std::vector<std::string>> texts(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<std::int64_t> signed_integer(std::string_view key) const;
  Result<std::uint64_t> unsigned_integer(std::string_view key, IntegerWidth width) const;
  Result<std::optional<std::uint64_t>> optional_unsigned_integer(std::string_view key,
                                                                 IntegerWidth width) const;

  // For readers of records and enumerations, which word their errors alike.
  const std::string &command() const { return command_; }
  const nlohmann::json &payload() const { return payload_; }

 private:
  // The value under `key` (possibly null), or nullptr when the key is absent.
  const nlohmann::json *find(std::string_view key) const;
  // Reads a present key with `read`, which answers Result<T> for one JSON value.
  template <class Read>
  auto required(std::string_view key, Read read) const
      -> Result<typename std::invoke_result_t<Read, const nlohmann::json &>::value_type>;
  // The same, with an absent or null key read as none.
  template <class Read>
  auto optional(std::string_view key, Read read) const
      -> Result<std::optional<typename std::invoke_result_t<Read, const nlohmann::json &>::value_type>>;
  Error missing(std::string_view key) const;
  Error invalid(std::string_view key, const std::string &reason) const;

  std::string command_;
  const nlohmann::json &payload_;
};

// The reader's reason for a value of the wrong kind or range: "invalid type: {found}, expected
// {expectation}" and "invalid value: ...". Exposed so that record readers word theirs alike.
std::string describe_found(const nlohmann::json &value);

}  // namespace roro::desktop
