// The token level of the reader from JSON text: whitespace, literals, strings with their escapes
// and UTF-8 checks, numbers with exact 64-bit integers, separators, the nesting limit, and values
// that are stepped over or buffered whole. Every error is placed at line and column of the text.
// Internal to the records module; only json_reader.cpp includes it, so that it inlines.
//
// Positions: the line counts from 1 and the column is the number of bytes of that line consumed
// when reading stopped. Syntax errors count the byte that could not be read as consumed.
//
// Wording: a text that ends right after "[" or "{" ends "while parsing a list" or "an object", one
// that ends where a value must come (after ":" or ",") "while parsing a value". A number with a
// fraction or an exponent, too large for 64 bits, or "-0", is a floating-point number; one too
// large for a double is "number out of range", except in a value that is only stepped over.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_content.hpp"
#include "records/json_plain_text.hpp"

namespace roro::records::detail {

// Containers deeper than this fail, the document's outermost value being level 1.
inline constexpr int kMaxDepth = 127;

// What peek() returns at the end of the text.
inline constexpr int kEnd = -1;

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence at `p` (lead byte >= 0x80), or 0.
inline std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return length;
}

struct Number {
  enum class Type : std::uint8_t { unsigned_integer, signed_integer, floating } type;
  std::uint64_t unsigned_integer = 0;
  std::int64_t signed_integer = 0;
  double floating = 0;
};

class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // The sentence of the last failure, with its position.
  std::string take_error() { return std::move(error_); }

  // Moves past the byte that peek() returned.
  void advance() { ++p_; }

  bool fail_at(std::string_view message, const char* where) {
    const char* line_start = begin_;
    std::size_t line = 1;
    for (const char* q = begin_; q < where; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    error_.assign(message);
    error_ += " at line " + std::to_string(line) + " column " + std::to_string(where - line_start);
    return false;
  }
  bool fail_here(std::string_view message) { return fail_at(message, p_); }
  bool fail_peek(std::string_view message) { return fail_at(message, p_ < end_ ? p_ + 1 : p_); }

  int peek() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    return p_ < end_ ? static_cast<unsigned char>(*p_) : kEnd;
  }

  bool literal(std::string_view word) {
    for (char c : word) {
      if (p_ == end_) return fail_peek("EOF while parsing a value");
      if (*p_ != c) return fail_peek("expected ident");
      ++p_;
    }
    return true;
  }

  bool enter() {
    if (depth_ == kMaxDepth) return fail_peek("recursion limit exceeded");
    ++depth_;
    ++p_;
    return true;
  }
  void leave() { --depth_; }

  // Moves past the characters of a string that need no second look: all but the quotation mark,
  // the backslash, U+0000..U+001F and the bytes of UTF-8 sequences.
  void skip_plain_characters() {
    p_ += plain_words(p_, end_, true);
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
  }

  // After the opening quotation mark: the string's text into `out` (a view of the input when it
  // holds no escapes, else of scratch_). With `keep` false the text is only checked.
  bool string(std::string_view& out, bool keep = true) {
    const char* start = p_;
    bool copied = false;
    while (true) {
      skip_plain_characters();
      if (p_ == end_) return fail_here("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (copied && keep) {
          scratch_.append(start, p_);
          out = scratch_;
        } else if (copied) {
          out = {};
        } else {
          out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        }
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        std::size_t length = utf8_length(reinterpret_cast<const unsigned char*>(p_),
                                         reinterpret_cast<const unsigned char*>(end_));
        if (length == 0) return fail_peek("invalid unicode code point");
        p_ += length;
        continue;
      }
      if (c < 0x20) return fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
      if (keep) {
        if (!copied) scratch_.clear();
        scratch_.append(start, p_);
      }
      copied = true;
      ++p_;
      if (!escape(keep)) return false;
      start = p_;
    }
  }

  bool hex4(std::uint32_t& code) {
    if (end_ - p_ < 4) {
      p_ = end_;
      return fail_here("EOF while parsing a string");
    }
    code = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = hex_value(*p_);
      if (digit < 0) return fail_peek("invalid escape");
      code = code * 16 + static_cast<std::uint32_t>(digit);
      ++p_;
    }
    return true;
  }

  // After a backslash.
  bool escape(bool keep) {
    if (p_ == end_) return fail_here("EOF while parsing a string");
    char c = *p_++;
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': return unicode_escape(keep);
      default: return fail_here("invalid escape");
    }
    if (keep) scratch_ += plain;
    return true;
  }

  bool unicode_escape(bool keep) {
    std::uint32_t code = 0;
    if (!hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return fail_here("lone trailing surrogate in hex escape");
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
        return fail_here("lone leading surrogate in hex escape");
      }
      p_ += 2;
      std::uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    if (keep) append_utf8(scratch_, code);
    return true;
  }

  // At '-' or a digit. With `keep` false the number is only checked, so a value of any size
  // passes. "-0" is a floating-point number (negative zero), not an integer.
  bool number(Number& n, bool keep = true) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return fail_here("EOF while parsing a value");
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && is_digit(*p_)) return fail_peek("invalid number");
    } else if (is_digit(*p_)) {
      while (p_ < end_ && is_digit(*p_)) {
        auto digit = static_cast<std::uint64_t>(*p_ - '0');
        if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
        else magnitude = magnitude * 10 + digit;
        ++p_;
      }
    } else {
      return fail_peek("invalid number");
    }
    bool fraction = false;
    if (p_ < end_ && *p_ == '.') {
      fraction = true;
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      fraction = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    if (!keep) return true;
    if (!fraction && !overflow) {
      if (!negative) {
        n.type = Number::Type::unsigned_integer;
        n.unsigned_integer = magnitude;
        return true;
      }
      if (magnitude != 0 && magnitude <= std::uint64_t{1} << 63) {
        n.type = Number::Type::signed_integer;
        n.signed_integer = static_cast<std::int64_t>(0 - magnitude);
        return true;
      }
    }
    n.type = Number::Type::floating;
    n.floating = std::strtod(std::string(start, p_).c_str(), nullptr);
    if (std::isinf(n.floating)) return fail_here("number out of range");
    return true;
  }

  // One or more digits of a fraction or an exponent.
  bool digits() {
    if (p_ == end_) return fail_here("EOF while parsing a value");
    if (!is_digit(*p_)) return fail_peek("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
    return true;
  }

  // What the next value is, for an error expecting `expected`: reads scalars so that the error
  // can show them, and stops before a container.
  bool fail_found(int c, std::string_view expected) {
    std::string found;
    switch (c) {
      case kEnd: return fail_peek("EOF while parsing a value");
      case 'n':
        if (!literal("null")) return false;
        found = found_null(Wording::text);
        break;
      case 't':
      case 'f':
        if (!literal(c == 't' ? "true" : "false")) return false;
        found = found_boolean(c == 't');
        break;
      case '"': {
        ++p_;
        std::string_view text;
        if (!string(text)) return false;
        found = found_string(text);
        break;
      }
      case '[': found = found_sequence(); break;
      case '{': found = found_map(); break;
      default: {
        if (c != '-' && !is_digit(c)) return fail_peek("expected value");
        Number n;
        if (!number(n)) return false;
        found = number_found(n);
      }
    }
    return fail_here(invalid_type(found, expected));
  }

  static std::string number_found(const Number& n) {
    switch (n.type) {
      case Number::Type::unsigned_integer: return found_unsigned(n.unsigned_integer);
      case Number::Type::signed_integer: return found_signed(n.signed_integer);
      case Number::Type::floating: break;
    }
    return found_float(n.floating);
  }

  enum class Step : std::uint8_t { item, end, error };

  // Moves to the next element of an open array; at `end` the ']' is next.
  Step next_item(bool& first) {
    int c = peek();
    if (c == ']') return Step::end;
    if (!first) {
      if (c == ',') {
        ++p_;
        c = peek();
        if (c == ']') return fail_peek("trailing comma"), Step::error;
      } else {
        return fail_peek(c == kEnd ? "EOF while parsing a list" : "expected `,` or `]`"), Step::error;
      }
    }
    if (c == kEnd) return fail_peek(first ? "EOF while parsing a list" : "EOF while parsing a value"), Step::error;
    first = false;
    return Step::item;
  }

  // Moves past the next key of an open object; at `end` the '}' is next.
  Step next_key(bool& first, std::string_view& key, bool keep = true) {
    int c = peek();
    if (c == '}') return Step::end;
    if (!first) {
      if (c == ',') {
        ++p_;
        c = peek();
        if (c == '}') return fail_peek("trailing comma"), Step::error;
      } else {
        return fail_peek(c == kEnd ? "EOF while parsing an object" : "expected `,` or `}`"), Step::error;
      }
    }
    if (c == kEnd) return fail_peek(first ? "EOF while parsing an object" : "EOF while parsing a value"), Step::error;
    first = false;
    if (c != '"') return fail_peek("key must be a string"), Step::error;
    ++p_;
    return string(key, keep) ? Step::item : Step::error;
  }

  bool colon() {
    int c = peek();
    if (c == ':') {
      ++p_;
      return true;
    }
    return fail_peek(c == kEnd ? "EOF while parsing an object" : "expected `:`");
  }

  // The end of an array whose elements have all been read.
  bool end_array() {
    int c = peek();
    if (c == ']') {
      ++p_;
      return true;
    }
    if (c == ',') {
      ++p_;
      return fail_peek(peek() == ']' ? "trailing comma" : "trailing characters");
    }
    return fail_peek(c == kEnd ? "EOF while parsing a list" : "trailing characters");
  }

  bool duplicate(std::string_view key) {
    std::string message = duplicate_field(key);
    peek();
    return fail_here(message);
  }

  bool buffer(Content& out) {
    int c = peek();
    switch (c) {
      case kEnd: return fail_peek("EOF while parsing a value");
      case 'n': out.type = Content::Type::null; return literal("null");
      case 't':
      case 'f':
        out.type = Content::Type::boolean;
        out.boolean = c == 't';
        return literal(c == 't' ? "true" : "false");
      case '"': {
        ++p_;
        std::string_view text;
        if (!string(text)) return false;
        out.type = Content::Type::string;
        out.string.assign(text);
        return true;
      }
      case '[': return buffer_array(out);
      case '{': return buffer_object(out);
      default: break;
    }
    if (c != '-' && !is_digit(c)) return fail_peek("expected value");
    Number n;
    if (!number(n)) return false;
    switch (n.type) {
      case Number::Type::unsigned_integer:
        out.type = Content::Type::unsigned_integer;
        out.unsigned_integer = n.unsigned_integer;
        break;
      case Number::Type::signed_integer:
        out.type = Content::Type::signed_integer;
        out.signed_integer = n.signed_integer;
        break;
      case Number::Type::floating:
        out.type = Content::Type::floating;
        out.floating = n.floating;
        break;
    }
    return true;
  }

  bool buffer_array(Content& out) {
    if (!enter()) return false;
    out.type = Content::Type::array;
    bool first = true;
    Step step;
    while ((step = next_item(first)) == Step::item) {
      if (!buffer(out.items.emplace_back())) return false;
    }
    if (step == Step::error) return false;
    ++p_;
    leave();
    return true;
  }

  bool buffer_object(Content& out) {
    if (!enter()) return false;
    out.type = Content::Type::object;
    bool first = true;
    std::string_view key;
    Step step;
    while ((step = next_key(first, key)) == Step::item) {
      out.members.emplace_back(std::string(key), Content{});
      if (!colon() || !buffer(out.members.back().second)) return false;
    }
    if (step == Step::error) return false;
    ++p_;
    leave();
    return true;
  }

  // Steps over one well-formed value of any size and depth. Open containers are kept as one bit
  // each (set for an object), not as stack frames.
  bool skip_value() {
    std::size_t depth = 0;  // containers open inside the skipped value
    while (true) {
      int c = peek();
      if (c == '[' || c == '{') {
        const bool object = c == '{';
        ++p_;
        int next = peek();
        if (next == (object ? '}' : ']')) {
          ++p_;  // an empty container is a complete value
        } else if (next == kEnd) {
          return fail_peek(object ? "EOF while parsing an object" : "EOF while parsing a list");
        } else {
          push_level(depth, object);
          if (object ? !skip_first_key(next) : !skip_item_start()) return false;
          continue;  // on to its first value
        }
      } else if (!skip_scalar(c)) {
        return false;
      }
      if (!close_skipped(depth)) return false;
      if (depth == 0) return true;
    }
  }

  // After a value inside skipped containers: closes those that end here and moves to the next
  // value, if any.
  bool close_skipped(std::size_t& depth) {
    while (depth > 0) {
      const bool object = is_object(depth - 1);
      int c = peek();
      if (c == (object ? '}' : ']')) {
        ++p_;
        --depth;
        continue;
      }
      if (c != ',') {
        if (c == kEnd) return fail_peek(object ? "EOF while parsing an object" : "EOF while parsing a list");
        return fail_peek(object ? "expected `,` or `}`" : "expected `,` or `]`");
      }
      ++p_;
      return object ? skip_key() : skip_item_start();
    }
    return true;
  }

  bool is_object(std::size_t level) const { return (levels_[level / 64] >> (level % 64)) & 1; }

  void push_level(std::size_t& depth, bool object) {
    if (depth / 64 >= levels_.size()) levels_.push_back(0);
    const std::uint64_t bit = std::uint64_t{1} << (depth % 64);
    levels_[depth / 64] = object ? (levels_[depth / 64] | bit) : (levels_[depth / 64] & ~bit);
    ++depth;
  }

  bool skip_scalar(int c) {
    switch (c) {
      case kEnd: return fail_peek("EOF while parsing a value");
      case 'n': return literal("null");
      case 't': return literal("true");
      case 'f': return literal("false");
      case '"': {
        ++p_;
        std::string_view ignored;
        return string(ignored, false);
      }
      default: {
        if (c != '-' && !is_digit(c)) return fail_peek("expected value");
        Number ignored;
        return number(ignored, false);
      }
    }
  }

  bool skip_first_key(int c) {
    if (c == kEnd) return fail_peek("EOF while parsing a value");
    if (c != '"') return fail_peek("key must be a string");
    ++p_;
    std::string_view ignored;
    return string(ignored, false) && colon();
  }

  bool skip_key() {
    int c = peek();
    if (c == '}') return fail_peek("trailing comma");
    return skip_first_key(c);
  }

  bool skip_item_start() {
    int c = peek();
    if (c == ']') return fail_peek("trailing comma");
    return c != kEnd || fail_peek("EOF while parsing a value");
  }


 private:
  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  std::string error_;
  std::string scratch_;
  std::vector<std::uint64_t> levels_;  // one bit per open container being skipped
};

}  // namespace roro::records::detail
