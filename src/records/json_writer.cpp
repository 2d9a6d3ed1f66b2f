// The three writers: compact text, indented text and the generic JSON value. Each walks the type
// table of the value and appends to one output, so writing costs one pass and no temporaries.
#include <charconv>

#include "records/json.hpp"
#include "records/json_plain_text.hpp"

namespace roro::records::detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Characters that strings carry as escapes: the quotation mark, the backslash and U+0000..U+001F.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      const char code[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(code, sizeof code);
    }
  }
}

// The offset of the first character of `text` that needs an escape, or its size when none does.
std::size_t plain_length(std::string_view text) {
  // The loop below finishes the search byte by byte from this offset, so plain_words may stop
  // early but must not step over a character that needs an escape.
  std::size_t i = plain_words(text.data(), text.data() + text.size(), false);
  while (i < text.size() && !needs_escape(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// Copies whole runs between escapes instead of single characters. For a"b the first run is a, then
// \" is written and plain becomes 2; the next search returns the size 3, the loop ends and the
// last append writes b. Bytes from 0x80 up are copied as they are, with no check that they form
// valid UTF-8.
void append_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t plain = 0;  // start of the run of characters copied unchanged
  // An escape in the last position leaves plain equal to text.size(); substr accepts that position
  // and returns an empty view, so the loop ends.
  for (std::size_t i = plain_length(text); i < text.size(); i = plain + plain_length(text.substr(plain))) {
    out.append(text.data() + plain, i - plain);
    append_escape(out, static_cast<unsigned char>(text[i]));
    plain = i + 1;
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

template <class Int>
void append_integer(std::string& out, Int value) {
  // The longest values, 18446744073709551615 and -9223372036854775808, take 20 characters, so
  // to_chars cannot run out of room and its error code needs no check.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

const void* at(const void* base, std::size_t offset) {
  return static_cast<const char*>(base) + offset;
}

// Decides for both the text and the JSON value forms whether a key appears. read_only wins over
// every other rule, and omitted_when_none has an effect only on optionals: a key of another kind
// is written even when it carries that rule.
bool is_written(const KeyInfo& key, const void* record) {
  if (has_rule(key.rule, KeyRule::read_only)) return false;
  if (!has_rule(key.rule, KeyRule::omitted_when_none)) return true;
  const TypeInfo& type = key.type();
  // The kind is tested first so that optional.has is called only for a type that is an optional.
  return type.kind != Kind::optional || type.optional.has(at(record, key.offset));
}

// Writes compact or indented text; both share every decision but the layout.
class TextWriter {
 public:
  TextWriter(std::string& out, bool indented) : out_(out), indented_(indented) {}

  // Dispatches on the kind and recurses through the container methods. The casts are unchecked, so
  // v must point to an object of exactly the type that `type` describes.
  void value(const TypeInfo& type, const void* v) {
    switch (type.kind) {
      case Kind::text: append_string(out_, *static_cast<const std::string*>(v)); return;
      case Kind::boolean: out_ += *static_cast<const bool*>(v) ? "true" : "false"; return;
      case Kind::u16: append_integer(out_, *static_cast<const std::uint16_t*>(v)); return;
      case Kind::u32: append_integer(out_, *static_cast<const std::uint32_t*>(v)); return;
      case Kind::u64: append_integer(out_, *static_cast<const std::uint64_t*>(v)); return;
      case Kind::i64: append_integer(out_, *static_cast<const std::int64_t*>(v)); return;
      case Kind::optional: optional(type, v); return;
      case Kind::list:
      case Kind::set: sequence(type, v); return;
      case Kind::map: map(type, v); return;
      case Kind::record: record(type, v, {}); return;
      case Kind::enumeration: append_string(out_, type.names[type.enumeration.get(v)]); return;
      case Kind::unit_variant: out_ += "null"; return;
      case Kind::internally_tagged: internally_tagged(type, v); return;
      case Kind::adjacently_tagged: adjacently_tagged(type, v); return;
    }
  }

 private:
  void optional(const TypeInfo& type, const void* v) {
    if (type.optional.has(v)) value(type.element(), type.optional.get(v));
    else out_ += "null";
  }

  // Every container pairs this with close. One first_ flag serves all depths: it is set for the
  // new container, and close clears it because the closed container was itself a member of its
  // parent. In {"a":[],"b":1} the empty list leaves first_ false, so "b" gets its comma.
  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    first_ = true;
  }

  // Starts the next member of the open container.
  void next() {
    if (!first_) out_ += ',';
    first_ = false;
    if (indented_) new_line();
  }

  // The depth drops before the line break, which lines the bracket up with the line that opened
  // it. first_ still being true means that no member was written, so an empty container stays []
  // or {} even when indented.
  void close(char bracket) {
    --depth_;
    if (indented_ && !first_) new_line();
    out_ += bracket;
    first_ = false;
  }

  void new_line() {
    out_ += '\n';
    out_.append(2 * depth_, ' ');
  }

  // The value must follow directly, without another next(): the comma and line break before the
  // pair are written here.
  void name(std::string_view key) {
    next();
    append_string(out_, key);
    out_ += indented_ ? ": " : ":";
  }

  void sequence(const TypeInfo& type, const void* v) {
    open('[');
    const TypeInfo& element = type.element();
    // The lambda captures nothing and reaches the writer through this context, which lives in this
    // stack frame and so is valid only until the function returns.
    struct Context { TextWriter* writer; const TypeInfo* element; } context{this, &element};
    type.container.each(v, {&context, [](void* c, const void* e) {
                              auto* ctx = static_cast<Context*>(c);
                              ctx->writer->next();
                              ctx->writer->value(*ctx->element, e);
                            }});
    close(']');
  }

  void map(const TypeInfo& type, const void* v) {
    open('{');
    const TypeInfo& element = type.element();
    struct Context { TextWriter* writer; const TypeInfo* element; } context{this, &element};
    type.map.each(v, {&context, [](void* c, const std::string& key, const void* e) {
                        auto* ctx = static_cast<Context*>(c);
                        ctx->writer->name(key);
                        ctx->writer->value(*ctx->element, e);
                      }});
    close('}');
  }

  // `tag` names the variant of an internally tagged record; it becomes the first key.
  void record(const TypeInfo& type, const void* v, std::string_view tag) {
    open('{');
    if (!tag.empty()) {
      name("record");
      append_string(out_, tag);
    }
    for (const KeyInfo& key : type.keys) {
      // Skipping has to come before name(), which would already have written a comma and the key.
      if (!is_written(key, v)) continue;
      name(key.name);
      value(key.type(), at(v, key.offset));
    }
    close('}');
  }

  // v is the struct that holds the variant, found at variant.offset. The active index selects both
  // the payload's type table and its name, so the two lists must follow the order of the variant's
  // alternatives. The payload's keys are written in the same object, after the tag:
  // {"record":"entry","path":...}.
  void internally_tagged(const TypeInfo& type, const void* v) {
    const void* variant = at(v, type.variant.offset);
    std::size_t index = type.variant.index(variant);
    record(type.alternatives[index](), type.variant.get(variant), type.names[index]);
  }

  // Keeps the payload apart from its tag, so it may be of any kind: {"type":"name","data":...}. A
  // unit alternative has no payload and gives just {"type":"name"}.
  void adjacently_tagged(const TypeInfo& type, const void* v) {
    const void* variant = at(v, type.variant.offset);
    std::size_t index = type.variant.index(variant);
    const TypeInfo& payload = type.alternatives[index]();
    open('{');
    name("type");
    append_string(out_, type.names[index]);
    if (payload.kind != Kind::unit_variant) {
      name("data");
      value(payload, type.variant.get(variant));
    }
    close('}');
  }

  std::string& out_;
  bool indented_;
  std::size_t depth_ = 0;
  bool first_ = true;
};

// Declared ahead because the helpers below and to_value call each other for nested values.
nlohmann::json to_value(const TypeInfo& type, const void* v);

// Applies the same tag and is_written rules as TextWriter::record, but nlohmann::json objects sort
// their keys, so the declared order is not kept here.
nlohmann::json record_value(const TypeInfo& type, const void* v, std::string_view tag) {
  nlohmann::json object = nlohmann::json::object();
  if (!tag.empty()) object["record"] = tag;
  for (const KeyInfo& key : type.keys) {
    if (is_written(key, v)) object[std::string(key.name)] = to_value(key.type(), at(v, key.offset));
  }
  return object;
}

nlohmann::json sequence_value(const TypeInfo& type, const void* v) {
  nlohmann::json array = nlohmann::json::array();
  struct Context { nlohmann::json* array; const TypeInfo* element; } context{&array, &type.element()};
  type.container.each(v, {&context, [](void* c, const void* e) {
                            auto* ctx = static_cast<Context*>(c);
                            ctx->array->push_back(to_value(*ctx->element, e));
                          }});
  return array;
}

nlohmann::json map_value(const TypeInfo& type, const void* v) {
  nlohmann::json object = nlohmann::json::object();
  struct Context { nlohmann::json* object; const TypeInfo* element; } context{&object, &type.element()};
  type.map.each(v, {&context, [](void* c, const std::string& key, const void* e) {
                      auto* ctx = static_cast<Context*>(c);
                      (*ctx->object)[key] = to_value(*ctx->element, e);
                    }});
  return object;
}

// Mirrors TextWriter::adjacently_tagged: "data" is left out for a unit alternative, not set to
// null. The two must change together, or the forms of one value would differ.
nlohmann::json adjacent_value(const TypeInfo& type, const void* v) {
  const void* variant = at(v, type.variant.offset);
  std::size_t index = type.variant.index(variant);
  const TypeInfo& payload = type.alternatives[index]();
  nlohmann::json object = nlohmann::json::object();
  object["type"] = type.names[index];
  if (payload.kind != Kind::unit_variant) object["data"] = to_value(payload, type.variant.get(variant));
  return object;
}

nlohmann::json to_value(const TypeInfo& type, const void* v) {
  switch (type.kind) {
    case Kind::text: return *static_cast<const std::string*>(v);
    case Kind::boolean: return *static_cast<const bool*>(v);
    case Kind::u16: return *static_cast<const std::uint16_t*>(v);
    case Kind::u32: return *static_cast<const std::uint32_t*>(v);
    case Kind::u64: return *static_cast<const std::uint64_t*>(v);
    case Kind::i64: return *static_cast<const std::int64_t*>(v);
    case Kind::optional:
      // An empty optional becomes JSON null; has must be asked before get, as in the text writer.
      return type.optional.has(v) ? to_value(type.element(), type.optional.get(v)) : nullptr;
    case Kind::list:
    case Kind::set: return sequence_value(type, v);
    case Kind::map: return map_value(type, v);
    case Kind::record: return record_value(type, v, {});
    case Kind::enumeration: return type.names[type.enumeration.get(v)];
    case Kind::unit_variant: return nullptr;
    case Kind::internally_tagged: {
      const void* variant = at(v, type.variant.offset);
      std::size_t index = type.variant.index(variant);
      return record_value(type.alternatives[index](), type.variant.get(variant), type.names[index]);
    }
    case Kind::adjacently_tagged: return adjacent_value(type, v);
  }
  // Reached only for a kind that no case lists. TextWriter::value writes nothing for such a kind,
  // so a new Kind needs a case in both switches.
  return nullptr;
}

}  // namespace

// Appends to whatever out already holds, as write_indented does; write_value replaces its output
// instead.
void write_compact(const TypeInfo& type, const void* value, std::string& out) {
  TextWriter(out, false).value(type, value);
}

void write_indented(const TypeInfo& type, const void* value, std::string& out) {
  TextWriter(out, true).value(type, value);
}

void write_value(const TypeInfo& type, const void* value, nlohmann::json& out) {
  out = to_value(type, value);
}

}  // namespace roro::records::detail
