// The reader from JSON text: a pull parser that reads straight into the fields of the record
// being built, on top of the scanner's tokens. Values of keys a record does not know are stepped
// over without building anything; only the payload of an envelope whose tag comes later, and the
// keys of an internally tagged record until its tag is known, are buffered as Content, and read
// once the enclosing object has been read to its end (so their errors are placed after it).
#include <cstring>

#include "records/json_scanner.hpp"

namespace roro::records::detail {
namespace {

// Fills a C++ value from JSON text by walking its TypeInfo: document() starts read(), which picks
// a method by kind, and the methods for containers, records and tagged enumerations come back to
// read() for their parts. A method looks at the next byte with peek(), which does not consume it,
// and so can still name the value it found in an error. A false result ends the whole read, and
// document() takes the message kept in the scanner. Strings and keys arrive as views that may
// point into one shared scratch buffer, so they must be used or copied before the next string is
// read.
class TextReader : private JsonScanner {
 public:
  explicit TextReader(std::string_view text) : JsonScanner(text) {}

  // Reads exactly one value and then requires the end of the text. Whitespace after the value is
  // accepted because peek() skips it, so "1 " passes and "1 2" fails.
  Status document(const TypeInfo& type, void* out) {
    if (!read(type, out)) return fail(take_error());
    if (peek() != kEnd) {
      fail_peek("trailing characters");
      return fail(take_error());
    }
    return {};
  }

 private:
  // Values by kind.

  bool read(const TypeInfo& type, void* out) {
    switch (type.kind) {
      case Kind::text: return text(out);
      case Kind::boolean: return boolean(out);
      case Kind::u16:
      case Kind::u32:
      case Kind::u64:
      case Kind::i64: return integer(type.kind, out);
      case Kind::optional: return optional(type, out);
      case Kind::list:
      case Kind::set: return sequence(type, out);
      case Kind::map: return map(type, out);
      // A record read through here may also be written as an array of its values in key order;
      // payload() passes false instead to rule that out for struct variants.
      case Kind::record: return record(type, out, true);
      case Kind::enumeration: return enumeration(type, out);
      case Kind::unit_variant: return null_value("unit");
      case Kind::internally_tagged: return internally_tagged(type, out);
      case Kind::adjacently_tagged: return adjacently_tagged(type, out);
    }
    return false;
  }

  bool text(void* out) {
    int c = peek();
    if (c != '"') return fail_found(c, "a string");
    advance();
    std::string_view value;
    if (!string(value)) return false;
    // The text is copied because the view may point into the scratch buffer, which the next string
    // with an escape overwrites.
    static_cast<std::string*>(out)->assign(value);
    return true;
  }

  bool boolean(void* out) {
    int c = peek();
    if (c != 't' && c != 'f') return fail_found(c, "a boolean");
    // The whole word is checked before the result is stored, so "tru" fails and leaves the target
    // as it was.
    if (!literal(c == 't' ? "true" : "false")) return false;
    *static_cast<bool*>(out) = c == 't';
    return true;
  }

  bool integer(Kind kind, void* out) {
    int c = peek();
    // The temporary TypeInfo carries nothing but the kind, which is what the wording of the
    // expected type is built from.
    if (c != '-' && !is_digit(c)) return fail_found(c, expectation(TypeInfo{.kind = kind}));
    Number n;
    if (!number(n)) return false;
    std::uint64_t value = 0;
    std::string range;
    // No conversion is tried even when the value is whole: 1e2 and 1.0 are rejected as floats, and
    // so is 18446744073709551616, one more than 64 bits can hold.
    if (n.type == Number::Type::floating) {
      return fail_here(invalid_type(found_float(n.floating), expectation(TypeInfo{.kind = kind})));
    }
    if (n.type == Number::Type::unsigned_integer) {
      // An empty string means that the value fits the kind; otherwise it is the message to report.
      // The check must come before the switch below, whose casts would silently drop the high
      // bits: 65536 cast to u16 would become 0.
      range = out_of_range(kind, n.unsigned_integer);
      value = n.unsigned_integer;
    } else {
      range = out_of_range(kind, n.signed_integer);
      // Both signs travel in one unsigned variable. For i64, -5 becomes 2^64 - 5 here and is cast
      // back to -5 when stored.
      value = static_cast<std::uint64_t>(n.signed_integer);
    }
    if (!range.empty()) return fail_here(range);
    switch (kind) {
      case Kind::u16: *static_cast<std::uint16_t*>(out) = static_cast<std::uint16_t>(value); break;
      case Kind::u32: *static_cast<std::uint32_t*>(out) = static_cast<std::uint32_t>(value); break;
      case Kind::u64: *static_cast<std::uint64_t*>(out) = value; break;
      default: *static_cast<std::int64_t*>(out) = static_cast<std::int64_t>(value); break;
    }
    return true;
  }

  bool optional(const TypeInfo& type, void* out) {
    // One byte decides, as no other JSON value begins with 'n'. A misspelt null has therefore
    // already reset the target when literal() reports it.
    if (peek() == 'n') {
      type.optional.reset(out);
      return literal("null");
    }
    return read(type.element(), type.optional.emplace(out));
  }

  // The null that stands for a value without payload.
  bool null_value(std::string_view expected) {
    int c = peek();
    if (c == 'n') return literal("null");
    return fail_found(c, expected);
  }

  // What fill() needs to read one element, passed through the container's untyped callback. It
  // lives on the stack of sequence() or map(), so the callback may run only while that call is
  // active.
  struct ElementContext {
    TextReader* reader;
    const TypeInfo* type;
  };
  // Matches the callback signature of the container operations: it turns the context back into the
  // reader and element type, then reads the next value into the storage that the container
  // supplies.
  static bool fill(void* context, void* element) {
    auto* c = static_cast<ElementContext*>(context);
    return c->reader->read(*c->type, element);
  }

  bool sequence(const TypeInfo& type, void* out) {
    int c = peek();
    if (c != '[') return fail_found(c, "a sequence");
    // enter() consumes the bracket as well as counting the level, so no advance() belongs here.
    // The closing bracket is left unread by next_item() and needs the advance() after the loop.
    if (!enter()) return false;
    // Elements are added one at a time, so whatever the container held before must go first.
    type.container.clear(out);
    ElementContext context{this, &type.element()};
    bool first = true;
    while (true) {
      Step step = next_item(first);
      if (step == Step::error) return false;
      if (step == Step::end) break;
      if (!type.container.add(out, {&context, &fill})) return false;
    }
    advance();
    leave();
    return true;
  }

  bool map(const TypeInfo& type, void* out) {
    int c = peek();
    if (c != '{') return fail_found(c, "a map");
    if (!enter()) return false;
    ElementContext context{this, &type.element()};
    bool first = true;
    std::string_view key;
    while (true) {
      Step step = next_key(first, key);
      if (step == Step::error) return false;
      if (step == Step::end) break;
      // The key is copied before its value is read, since a string inside the value may overwrite
      // the buffer that the view points into.
      std::string name(key);
      if (!colon() || !type.map.add(out, std::move(name), {&context, &fill})) return false;
    }
    advance();
    leave();
    return true;
  }

  bool record(const TypeInfo& type, void* out, bool allow_array) {
    int c = peek();
    bool ok = false;
    if (c == '{') {
      // Each level entered is left again below, so the depth counts open containers and not those
      // read so far; the limit on it also bounds the recursion through read().
      if (!enter()) return false;
      ok = object_fields(type, out);
    } else if (c == '[' && allow_array) {
      if (!enter()) return false;
      ok = array_fields(type, out);
    } else {
      return fail_found(c, expectation(type));
    }
    leave();
    return ok;
  }

  // Keys usually come in declaration order, so the search starts after the last key found.
  static std::ptrdiff_t find_key(const TypeInfo& type, std::string_view name, std::size_t& hint) {
    const std::size_t count = type.keys.size();
    for (std::size_t n = 0; n < count; ++n) {
      // Wraps around so that every key is tried once: with 3 keys and a hint of 2 the order is 2,
      // 0, 1. A name that is not found leaves the hint alone, so unknown keys do not lose the
      // place.
      std::size_t i = hint + n < count ? hint + n : hint + n - count;
      const std::string_view candidate = type.keys[i].name;
      // The sizes are compared first, both to reject most candidates cheaply and because memcmp
      // must not read past the shorter name.
      if (candidate.size() == name.size() && std::memcmp(candidate.data(), name.data(), name.size()) == 0) {
        hint = i + 1 < count ? i + 1 : 0;
        return static_cast<std::ptrdiff_t>(i);
      }
    }
    return -1;
  }

  // Reads the members after the opening brace, in any order, straight into their fields. A key met
  // twice fails before its second value is read, so the first value is not overwritten.
  bool object_fields(const TypeInfo& type, void* out) {
    std::uint64_t seen = 0;
    std::size_t hint = 0;
    bool first = true;
    std::string_view name;
    while (true) {
      Step step = next_key(first, name);
      if (step == Step::error) return false;
      if (step == Step::end) break;
      std::ptrdiff_t index = find_key(type, name, hint);
      if (index < 0) {
        if (!colon() || !skip_value()) return false;
        continue;
      }
      // One bit of `seen` stands for one key, so a record type must have at most 64 keys; a shift
      // by 64 or more is undefined.
      const std::uint64_t bit = std::uint64_t{1} << index;
      if (seen & bit) return duplicate(name);
      seen |= bit;
      const KeyInfo& key = type.keys[static_cast<std::size_t>(index)];
      if (!colon() || !read(key.type(), at(out, key.offset))) return false;
    }
    // The brace is consumed before the check for missing keys, which places that error after the
    // object.
    advance();
    for (std::size_t i = 0; i < type.keys.size(); ++i) {
      const KeyInfo& key = type.keys[i];
      if ((seen & (std::uint64_t{1} << i)) || is_defaulted(key)) continue;
      // A missing optional key is no error, and like a defaulted one its field keeps the value it
      // had before the read.
      if (key.type().kind != Kind::optional) return fail_here(missing_field(key.name));
    }
    return true;
  }

  // Reads the values by position, the first into the first key and so on. An array may stop early
  // only if all the keys left over are defaulted; being optional is not enough here, unlike in
  // object_fields().
  bool array_fields(const TypeInfo& type, void* out) {
    bool first = true;
    for (std::size_t i = 0; i < type.keys.size(); ++i) {
      const KeyInfo& key = type.keys[i];
      Step step = next_item(first);
      if (step == Step::error) return false;
      if (step == Step::end) {
        advance();
        for (std::size_t j = i; j < type.keys.size(); ++j) {
          // The length reported is the position of the first key that cannot be left out. With one
          // element given, a defaulted second key and a required third, it is 2, not 1.
          if (!is_defaulted(type.keys[j])) return fail_here(invalid_length(j, length_expectation(type)));
        }
        return true;
      }
      if (!read(key.type(), at(out, key.offset))) return false;
    }
    // All keys have their value, so anything but the closing bracket is an error, including a
    // further element.
    return end_array();
  }

  // A variant name as a JSON string, the opening quotation mark next.
  bool variant_string(const TypeInfo& type, std::size_t& index) {
    advance();
    std::string_view name;
    if (!string(name)) return false;
    for (std::size_t i = 0; i < type.names.size(); ++i) {
      if (type.names[i] == name) {
        index = i;
        return true;
      }
    }
    // The name is still a valid view here because no other string has been read since.
    return fail_here(unknown_variant(name, type.names));
  }

  // {"name": null}, the opening brace next.
  bool variant_object(const TypeInfo& type, std::size_t& index) {
    if (!enter()) return false;
    int c = peek();
    if (c != '"') return fail_peek(c == kEnd ? "EOF while parsing a value" : "expected value");
    if (!variant_string(type, index) || !colon() || !null_value("unit")) return false;
    c = peek();
    // Exactly one member is allowed, so a comma also ends up here. fail_here() does not count the
    // offending byte: for {"a":null,"b":null} the column is 9, the bytes before the comma.
    if (c != '}') return fail_here(c == kEnd ? "EOF while parsing an object" : "expected value");
    advance();
    leave();
    return true;
  }

  bool enumeration(const TypeInfo& type, void* out) {
    int c = peek();
    std::size_t index = 0;
    if (c == '"') {
      if (!variant_string(type, index)) return false;
    } else if (c == '{') {
      if (!variant_object(type, index)) return false;
    } else {
      return fail_found(c, "string or map");
    }
    // The target is written only once the whole value has been read, so a failure in either form
    // leaves it unchanged.
    type.enumeration.set(out, index);
    return true;
  }

  // Tagged enumerations.

  bool internally_tagged(const TypeInfo& type, void* out) {
    int c = peek();
    if (c == '{') {
      if (!enter()) return false;
      return tagged_object(type, out);
    }
    if (c == '[') {
      if (!enter()) return false;
      return tagged_array(type, out);
    }
    return fail_found(c, expectation(type));
  }

  // Whether `name` is a key of any variant's record, and so worth keeping until the tag is known.
  static bool is_variant_key(const TypeInfo& type, std::string_view name) {
    for (TypeRef alternative : type.alternatives) {
      for (const KeyInfo& key : alternative().keys) {
        if (key.name == name) return true;
      }
    }
    return false;
  }

  // The tag may come at any place among the members, so those before and after it are treated
  // alike: possible fields are buffered, others skipped, and the record is built after the loop.
  bool tagged_object(const TypeInfo& type, void* out) {
    Content rest;
    rest.type = Content::Type::object;
    std::size_t index = 0;
    bool tagged = false;
    bool first = true;
    std::string_view name;
    while (true) {
      Step step = next_key(first, name);
      if (step == Step::error) return false;
      if (step == Step::end) break;
      // Tested before the variants' own keys, so a member named "record" is taken as the tag even
      // if a variant has a key of that name.
      if (name == "record") {
        if (tagged) return duplicate(name);
        if (!colon() || !tag_name(type, index)) return false;
        tagged = true;
      } else if (is_variant_key(type, name)) {
        // The key must be copied before buffer() runs, as buffering a string may overwrite the
        // view. A repeated key is stored a second time, not rejected at this point.
        rest.members.emplace_back(std::string(name), Content{});
        if (!colon() || !buffer(rest.members.back().second)) return false;
      } else if (!colon() || !skip_value()) {
        return false;
      }
    }
    advance();
    leave();
    if (!tagged) return fail_here(missing_field("record"));
    return tagged_record(type, index, out, rest);
  }

  // The first element must be the tag. The remaining ones are buffered without it, so the first
  // item of `rest` is the first value of the variant.
  bool tagged_array(const TypeInfo& type, void* out) {
    bool first = true;
    Step step = next_item(first);
    if (step == Step::error) return false;
    if (step == Step::end) {
      advance();
      return fail_here(missing_field("record"));
    }
    std::size_t index = 0;
    if (!tag_name(type, index)) return false;
    Content rest;
    rest.type = Content::Type::array;
    // `first` is already false after the tag, so next_item() demands a comma before each further
    // element.
    while ((step = next_item(first)) == Step::item) {
      if (!buffer(rest.items.emplace_back())) return false;
    }
    if (step == Step::error) return false;
    advance();
    leave();
    return tagged_record(type, index, out, rest);
  }

  bool tag_name(const TypeInfo& type, std::size_t& index) {
    int c = peek();
    if (c != '"') return fail_found(c, "variant identifier");
    return variant_string(type, index);
  }

  bool tagged_record(const TypeInfo& type, std::size_t index, void* out, const Content& rest) {
    // The alternative must be created before reading, as it is the storage that the buffered
    // values are read into.
    void* alternative = type.variant.emplace(at(out, type.variant.offset), index);
    const TypeInfo& record_type = type.alternatives[index]();
    // An alternative that is not a record has no fields to fill, so what was buffered is dropped.
    if (record_type.kind != Kind::record) return true;
    std::string error;
    // read_content() works on buffered values that carry no position; fail_here() adds the current
    // one, which is after the closing brace or bracket.
    if (!read_content(record_type, alternative, rest, error)) return fail_here(error);
    return true;
  }

  bool adjacently_tagged(const TypeInfo& type, void* out) {
    int c = peek();
    if (c == '{') {
      if (!enter()) return false;
      return adjacent_object(type, out);
    }
    if (c == '[') {
      if (!enter()) return false;
      return adjacent_array(type, out);
    }
    return fail_found(c, expect_adjacent(type));
  }

  // With "data" before "type", the payload is read from its buffer only once the object has been
  // read to its end: a repeated key after the tag is found first, and an error in the payload is
  // placed after the closing brace.
  bool adjacent_object(const TypeInfo& type, void* out) {
    std::size_t index = 0;
    bool tagged = false;
    bool has_data = false;
    bool data_first = false;
    Content data;  // "data" met before "type"
    void* variant = at(out, type.variant.offset);
    bool first = true;
    std::string_view name;
    while (true) {
      Step step = next_key(first, name);
      if (step == Step::error) return false;
      if (step == Step::end) break;
      if (name == "type") {
        if (tagged) return duplicate(name);
        if (!colon() || !type_value(type, index)) return false;
        tagged = true;
        // Records whether the payload was already buffered when the tag came. `has_data` alone
        // cannot tell, since it is also true when the payload followed the tag and was read
        // directly.
        data_first = has_data;
      } else if (name == "data") {
        if (has_data) return duplicate(name);
        has_data = true;
        if (!colon()) return false;
        // Once the tag is known the payload goes straight into its alternative; before that
        // `index` means nothing yet, so the value can only be buffered.
        if (tagged ? !payload(type, index, type.variant.emplace(variant, index)) : !buffer(data)) return false;
      } else if (!colon() || !skip_value()) {
        return false;
      }
    }
    advance();
    leave();
    if (!tagged) return fail_here(missing_field("type"));
    if (data_first) return buffered_payload(type, index, variant, data);
    if (has_data) return true;
    // Only a unit variant may do without "data": for it {"type":"a"} is complete and the
    // alternative is created below, as no payload has done so.
    if (type.alternatives[index]().kind != Kind::unit_variant) return fail_here(missing_field("data"));
    type.variant.emplace(variant, index);
    return true;
  }

  // The value of "type": the name as a string, or {"name": null}.
  bool type_value(const TypeInfo& type, std::size_t& index) {
    int c = peek();
    if (c == '"') return variant_string(type, index);
    if (c == '{') return variant_object(type, index);
    return fail_peek(c == kEnd ? "EOF while parsing a value" : "expected value");
  }

  bool buffered_payload(const TypeInfo& type, std::size_t index, void* variant, const Content& data) {
    std::string error;
    if (!read_content_payload(type, index, type.variant.emplace(variant, index), data, error)) {
      return fail_here(error);
    }
    return true;
  }

  // Takes exactly two elements, the tag and then the payload. The length reported is the number of
  // elements present, 0 for [] and 1 for ["a"]; a unit variant is no exception and needs ["a",
  // null].
  bool adjacent_array(const TypeInfo& type, void* out) {
    bool first = true;
    std::size_t index = 0;
    for (std::size_t element = 0; element < 2; ++element) {
      Step step = next_item(first);
      if (step == Step::error) return false;
      if (step == Step::end) {
        advance();
        return fail_here(invalid_length(element, expect_adjacent(type)));
      }
      if (element == 0 && !tag_name(type, index)) return false;
      if (element == 1 && !payload(type, index, type.variant.emplace(at(out, type.variant.offset), index))) {
        return false;
      }
    }
    if (!end_array()) return false;
    leave();
    return true;
  }

  bool payload(const TypeInfo& type, std::size_t index, void* alternative) {
    const TypeInfo& payload_type = type.alternatives[index]();
    // Handled here and not through read() so that the error can name the variant instead of a
    // plain unit.
    if (payload_type.kind == Kind::unit_variant) return null_value(expect_unit_variant(type, index));
    // The fields of a struct variant must come as an object; with false, record() reports an array
    // as a value of the wrong type.
    if (payload_type.kind == Kind::record && payload_type.struct_variant) {
      return record(payload_type, alternative, false);
    }
    return read(payload_type, alternative);
  }

};

}  // namespace

// The text has to stay alive only during this call, since strings and keys are copied into the
// value. After a failure the value may be partly filled, because fields are written as they are
// read.
Status read_text(const TypeInfo& type, void* value, std::string_view text) {
  return TextReader(text).document(type, value);
}

}  // namespace roro::records::detail
