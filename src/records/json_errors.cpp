/*
 * Builds the text of reader errors from small phrases. A caller takes one phrase for the value
 * found and one for what the type expects, and joins them with an invalid_ function; missing,
 * duplicate and unknown names get whole sentences directly. The range checks instead return an
 * empty string when the value fits, so their result doubles as the test. No function keeps state
 * or adds a position.
 */
#include "records/json_errors.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace roro::records::detail {
namespace {

// The shortest decimal digits that read back as `value`, and the power of ten of the first
// digit: value = 0.DIGITS × 10^point.
struct Decimal {
  std::string digits;
  int point = 0;
};

// Expects a finite, non-negative value, which found_float ensures. Without a precision argument,
// to_chars yields the shortest text that reads back exactly: 1500 becomes "1.5e+03", hence digits
// "15" and point 4.
Decimal shortest_decimal(double magnitude) {
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific).ptr;
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::size_t e = text.find('e');
  Decimal decimal;
  for (char c : text.substr(0, e)) {
    if (c != '.') decimal.digits += c;
  }
  int exponent = 0;
  std::string_view power = text.substr(e + 1);
  // from_chars accepts a minus sign but no plus sign; with the plus left in, parsing would fail
  // and the exponent would stay 0.
  if (!power.empty() && power.front() == '+') power.remove_prefix(1);
  std::from_chars(power.data(), power.data() + power.size(), exponent);
  while (decimal.digits.size() > 1 && decimal.digits.back() == '0') decimal.digits.pop_back();
  // Scientific notation has one digit before its point, while Decimal puts the point before the
  // first digit, so the power is one higher.
  decimal.point = exponent + 1;
  return decimal;
}

// A negative count gives an empty string; cast directly to size_t it would become a huge length.
std::string zeros(int count) { return std::string(count > 0 ? static_cast<std::size_t>(count) : 0, '0'); }

// Plain notation, switching to an exponent for very large or very small magnitudes.
std::string float_text(const Decimal& d) {
  const int length = static_cast<int>(d.digits.size());
  const auto point = static_cast<std::size_t>(d.point > 0 ? d.point : 0);
  // Whole numbers keep a ".0" so that they still read as floating point: "15" with point 4 gives
  // "1500.0". The limit of 16 prints 1e15 in full and turns 1e16 into "1e16".
  if (d.point >= length && d.point <= 16) return d.digits + zeros(d.point - length) + ".0";
  // Here the point falls inside the digits, as the line above took the cases where it lies at or
  // past their end: "15" with point 1 gives "1.5".
  if (d.point > 0 && d.point <= 16) return d.digits.substr(0, point) + "." + d.digits.substr(point);
  // Up to four zeros may follow the point: 0.00001 has point -4 and stays plain, while 0.000001
  // has point -5 and becomes "1e-6".
  if (d.point > -5 && d.point <= 0) return "0." + zeros(-d.point) + d.digits;
  std::string mantissa = d.digits.substr(0, 1);
  if (length > 1) mantissa += "." + d.digits.substr(1);
  return mantissa + "e" + std::to_string(d.point - 1);
}

std::string quoted(std::string_view name) {
  std::string text(1, '`');
  text.append(name);
  text += '`';
  return text;
}

void append_quoted_char(std::string& out, unsigned code) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), hex[code & 0xF]);
    code >>= 4;
  } while (code != 0);
  out += "\\u{" + digits + "}";
}

std::string element_count(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element" : " elements");
}

}  // namespace

std::string found_null(Wording wording) { return wording == Wording::text ? "null" : "unit value"; }
std::string found_boolean(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
std::string found_unsigned(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string found_signed(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string found_float(double value) {
  std::string text;
  // NaN is the one value unequal to itself. It and the infinities must be handled before
  // shortest_decimal, because their text has no exponent to split at.
  if (value != value) {
    text = "NaN";
  } else if (value == std::numeric_limits<double>::infinity() || -value == std::numeric_limits<double>::infinity()) {
    text = value < 0 ? "-inf" : "inf";
  } else if (value == 0) {
    // Negative zero compares equal to 0, so only the sign bit tells the two apart.
    text = std::signbit(value) ? "-0.0" : "0.0";
  } else {
    Decimal decimal = shortest_decimal(value < 0 ? -value : value);
    text = (value < 0 ? "-" : "") + float_text(decimal);
  }
  return "floating point `" + text + "`";
}

// The text between quotation marks, with quotation marks, backslashes and control characters
// shown as escapes so that the sentence stays on one line.
std::string found_string(std::string_view value) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Unsigned, so that bytes from 0x80 on are not taken for negative numbers and escaped as
    // control characters.
    const auto c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          append_quoted_char(out, c);
        } else if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) < 0xA0) {
          append_quoted_char(out, static_cast<unsigned char>(value[++i]));  // U+0080..U+009F
        } else {
          // Other bytes are copied unchanged, which keeps longer UTF-8 sequences whole.
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string expectation(const TypeInfo& type) {
  switch (type.kind) {
    case Kind::text: return "a string";
    case Kind::boolean: return "a boolean";
    case Kind::u16: return "u16";
    case Kind::u32: return "u32";
    case Kind::u64: return "u64";
    case Kind::i64: return "i64";
    // An optional is named by what it holds, so the sentence does not mention that null is
    // accepted too.
    case Kind::optional: return expectation(type.element());
    case Kind::list:
    case Kind::set: return "a sequence";
    case Kind::map: return "a map";
    case Kind::record: return (type.struct_variant ? "struct variant " : "struct ") + std::string(type.name);
    case Kind::enumeration: return "string or map";
    case Kind::unit_variant: return "unit";
    case Kind::internally_tagged: return "internally tagged enum " + std::string(type.name);
    case Kind::adjacently_tagged: return expect_adjacent(type);
  }
  return "a value";
}

// For a record with 12 keys the phrase ends in "with 12 elements".
std::string length_expectation(const TypeInfo& record) {
  return expectation(record) + " with " + element_count(record.keys.size());
}

std::string expect_adjacent(const TypeInfo& type) {
  return "adjacently tagged enum " + std::string(type.name);
}

// The index must lie within the type's names; it is not checked here. For TransferControl, index 2
// gives "unit variant TransferControl::Finish".
std::string expect_unit_variant(const TypeInfo& type, std::size_t index) {
  return "unit variant " + std::string(type.name) + "::" + std::string(type.names[index]);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field " + quoted(key); }
std::string duplicate_field(std::string_view key) { return "duplicate field " + quoted(key); }

// The wording depends on the number of names: two are joined by "or", while three or more become
// "one of" and a comma list with no "or" before the last.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string text = "unknown variant " + quoted(name);
  if (names.empty()) return text + ", there are no variants";
  text += ", expected ";
  if (names.size() == 1) return text + quoted(names[0]);
  if (names.size() == 2) return text + quoted(names[0]) + " or " + quoted(names[1]);
  text += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += quoted(names[i]);
  }
  return text;
}

// Covers the upper limits: 65536 for u16 gives "invalid value: integer `65536`, expected u16".
// Every value fits u64, and kinds that are not integers also return empty.
std::string out_of_range(Kind kind, std::uint64_t value) {
  std::uint64_t max = 0;
  switch (kind) {
    case Kind::u16: max = 0xFFFF; break;
    case Kind::u32: max = 0xFFFFFFFF; break;
    case Kind::u64: return {};
    case Kind::i64: max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()); break;
    default: return {};
  }
  if (value <= max) return {};
  return invalid_value(found_unsigned(value), kind == Kind::u16 ? "u16" : kind == Kind::u32 ? "u32" : "i64");
}

// Looks only at the sign: -1 for u32 is reported, but a non-negative value returns empty however
// large it is, so upper limits are left to the unsigned overload.
std::string out_of_range(Kind kind, std::int64_t value) {
  if (kind == Kind::i64 || value >= 0) return {};
  const char* name = kind == Kind::u16 ? "u16" : kind == Kind::u32 ? "u32" : "u64";
  return invalid_value(found_signed(value), name);
}

}  // namespace roro::records::detail
