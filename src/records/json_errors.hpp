// The sentences of the JSON readers. Every reader error the user can see is built here, so the
// wording lives in one place: what was expected, what was found, and the error's pattern.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "records/json.hpp"

namespace roro::records::detail {

// Reading JSON text names a null "null"; reading content buffered from an enclosing document
// (and a value parsed before it reached the reader) names it "unit value". Numbers read the same
// in both: the shortest digits that give the value back, with an exponent when very large or
// very small ("1e300", "1.5", "-0.0").
enum class Wording : std::uint8_t { text, buffered };

std::string found_null(Wording wording);
std::string found_boolean(bool value);
std::string found_unsigned(std::uint64_t value);
std::string found_signed(std::int64_t value);
std::string found_float(double value);
std::string found_string(std::string_view value);
inline std::string found_sequence() { return "sequence"; }
inline std::string found_map() { return "map"; }

// What reading a value of `type` expects, as error texts name it.
std::string expectation(const TypeInfo& type);
// The expectation of a record's array form that ended early.
std::string length_expectation(const TypeInfo& record);
std::string expect_adjacent(const TypeInfo& type);
std::string expect_unit_variant(const TypeInfo& type, std::size_t index);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);

// A value too large for its integer kind, or negative for an unsigned one; empty when it fits.
std::string out_of_range(Kind kind, std::uint64_t value);
std::string out_of_range(Kind kind, std::int64_t value);

}  // namespace roro::records::detail
