// Reading records from values that are already parsed: content buffered by the text reader and
// nlohmann::json values (command arguments, values given by callers). The rules are those of the
// text reader; the errors carry no position, since there is no text to point into.
#include <cstring>

#include "records/json_content.hpp"

namespace roro::records::detail {
namespace {

using NodeType = Content::Type;

// The two kinds of parsed value, seen through one set of accessors.
NodeType node_type(const Content& c) { return c.type; }
// This accessor and those after it do not check the type themselves; the caller must have looked
// at node_type first.
bool as_boolean(const Content& c) { return c.boolean; }
std::uint64_t as_unsigned(const Content& c) { return c.unsigned_integer; }
std::int64_t as_signed(const Content& c) { return c.signed_integer; }
double as_float(const Content& c) { return c.floating; }
// The view points into the node, so it must not outlive it.
std::string_view as_string(const Content& c) { return c.string; }
std::size_t array_size(const Content& c) { return c.items.size(); }
const Content& array_at(const Content& c, std::size_t i) { return c.items[i]; }
std::size_t object_size(const Content& c) { return c.members.size(); }
// Visits members in stored order and stops at the first visit that returns false, passing that
// false on. An empty object gives true.
template <class Visit>
bool each_member(const Content& c, Visit&& visit) {
  for (const auto& [key, value] : c.members) {
    if (!visit(std::string_view(key), value)) return false;
  }
  return true;
}

NodeType node_type(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return NodeType::boolean;
    case nlohmann::json::value_t::number_unsigned: return NodeType::unsigned_integer;
    // nlohmann keeps a value built from a signed int as number_integer even when it is not
    // negative. Sorting by sign makes 5 unsigned and -5 signed however the value was made, so the
    // range checks and messages match those for Content.
    case nlohmann::json::value_t::number_integer:
      return j.get<std::int64_t>() < 0 ? NodeType::signed_integer : NodeType::unsigned_integer;
    case nlohmann::json::value_t::number_float: return NodeType::floating;
    case nlohmann::json::value_t::string: return NodeType::string;
    case nlohmann::json::value_t::array: return NodeType::array;
    case nlohmann::json::value_t::object: return NodeType::object;
    // Besides null itself, this takes in nlohmann's binary and discarded values.
    default: return NodeType::null;
  }
}
bool as_boolean(const nlohmann::json& j) { return j.get<bool>(); }
// A non-negative number_integer also arrives here, because node_type calls it unsigned; the cast
// keeps its value.
std::uint64_t as_unsigned(const nlohmann::json& j) {
  return j.is_number_unsigned() ? j.get<std::uint64_t>() : static_cast<std::uint64_t>(j.get<std::int64_t>());
}
std::int64_t as_signed(const nlohmann::json& j) { return j.get<std::int64_t>(); }
double as_float(const nlohmann::json& j) { return j.get<double>(); }
// get_ref gives the string held inside the json value, so nothing is copied and the view lives as
// long as that value.
std::string_view as_string(const nlohmann::json& j) { return j.get_ref<const std::string&>(); }
std::size_t array_size(const nlohmann::json& j) { return j.size(); }
const nlohmann::json& array_at(const nlohmann::json& j, std::size_t i) { return j[i]; }
std::size_t object_size(const nlohmann::json& j) { return j.size(); }
// A nlohmann object holds each key once, so the duplicate-field errors below cannot arise through
// this overload.
template <class Visit>
bool each_member(const nlohmann::json& j, Visit&& visit) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!visit(std::string_view(it.key()), it.value())) return false;
  }
  return true;
}

// Returns the position of the first match, or -1 if there is none; the position doubles as the
// enumerator value or the variant index.
std::ptrdiff_t find_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// Walks a type table and a parsed value side by side, writing into raw memory. A method returns
// false after storing a message in error_, and callers pass that false straight up, so the first
// failure ends the read. Whatever was written before it stays written.
template <class Node>
class ValueReader {
 public:
  ValueReader(Wording wording, std::string& error) : wording_(wording), error_(error) {}

  // out must point to an object of exactly the C++ type that the table describes, since the
  // methods cast it unchecked. For the two tagged kinds that is the record around the variant;
  // they add the variant's offset themselves.
  bool read(const TypeInfo& type, void* out, const Node& node) {
    switch (type.kind) {
      case Kind::text: return text(out, node);
      case Kind::boolean: return boolean(out, node);
      case Kind::u16:
      case Kind::u32:
      case Kind::u64:
      case Kind::i64: return integer(type.kind, out, node);
      case Kind::optional: return optional(type, out, node);
      case Kind::list:
      case Kind::set: return sequence(type, out, node);
      case Kind::map: return map(type, out, node);
      case Kind::record: return record(type, out, node, true);
      case Kind::enumeration: return enumeration(type, out, node);
      case Kind::unit_variant:
        return node_type(node) == NodeType::null || fail_type(node, "unit");
      case Kind::internally_tagged: return internally_tagged(type, out, node);
      case Kind::adjacently_tagged: return adjacently_tagged(type, out, node);
    }
    return false;
  }

  // The payload under "data" of variant `index` of the adjacently tagged `type`.
  bool payload(const TypeInfo& type, std::size_t index, void* out, const Node& node) {
    const TypeInfo& alternative = type.alternatives[index]();
    // A unit variant has nothing to fill, so null is the one accepted payload and out is left
    // alone.
    if (alternative.kind == Kind::unit_variant) {
      return node_type(node) == NodeType::null || fail_type(node, expect_unit_variant(type, index));
    }
    // A struct variant is read from an object only. Other records go through read, which also
    // takes the array form.
    if (alternative.kind == Kind::record && alternative.struct_variant) {
      return record(alternative, out, node, false);
    }
    return read(alternative, out, node);
  }

 private:
  std::string found(const Node& node) {
    switch (node_type(node)) {
      case NodeType::null: return found_null(wording_);
      case NodeType::boolean: return found_boolean(as_boolean(node));
      case NodeType::unsigned_integer: return found_unsigned(as_unsigned(node));
      case NodeType::signed_integer: return found_signed(as_signed(node));
      case NodeType::floating: return found_float(as_float(node));
      case NodeType::string: return found_string(as_string(node));
      case NodeType::array: return found_sequence();
      case NodeType::object: return found_map();
    }
    return {};
  }

  // Returns false so that callers can write return fail(...). Inside the class it hides the free
  // function of the same name, which read_value and read_argument use to make a Status.
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool fail_type(const Node& node, std::string_view expected) {
    return fail(invalid_type(found(node), expected));
  }

  bool text(void* out, const Node& node) {
    if (node_type(node) != NodeType::string) return fail_type(node, "a string");
    // Copies the characters, so the record does not depend on the node afterwards.
    static_cast<std::string*>(out)->assign(as_string(node));
    return true;
  }

  bool boolean(void* out, const Node& node) {
    if (node_type(node) != NodeType::boolean) return fail_type(node, "a boolean");
    *static_cast<bool*>(out) = as_boolean(node);
    return true;
  }

  // An empty text from out_of_range means the number fits. That check has to come before the
  // casts: 70000 read as u16 would otherwise be stored as 4464. Floating values are refused by
  // type, even 3.0.
  bool integer(Kind kind, void* out, const Node& node) {
    NodeType t = node_type(node);
    std::string range;
    if (t == NodeType::unsigned_integer) range = out_of_range(kind, as_unsigned(node));
    else if (t == NodeType::signed_integer) range = out_of_range(kind, as_signed(node));
    else {
      // expectation takes a whole table, so a temporary one with just the kind set stands in for
      // it.
      const TypeInfo plain{.kind = kind};
      return fail_type(node, expectation(plain));
    }
    if (!range.empty()) return fail(std::move(range));
    // One unsigned variable carries both signs. For i64, -5 becomes 2^64 - 5 here and the cast in
    // the default branch turns it back into -5.
    std::uint64_t u = t == NodeType::unsigned_integer ? as_unsigned(node) : static_cast<std::uint64_t>(as_signed(node));
    switch (kind) {
      case Kind::u16: *static_cast<std::uint16_t*>(out) = static_cast<std::uint16_t>(u); break;
      case Kind::u32: *static_cast<std::uint32_t*>(out) = static_cast<std::uint32_t>(u); break;
      case Kind::u64: *static_cast<std::uint64_t*>(out) = u; break;
      default: *static_cast<std::int64_t*>(out) = static_cast<std::int64_t>(u); break;
    }
    return true;
  }

  // Null empties the optional. Otherwise a fresh value is put in place first and then read into,
  // so the optional holds a value even if that read fails.
  bool optional(const TypeInfo& type, void* out, const Node& node) {
    if (node_type(node) == NodeType::null) {
      type.optional.reset(out);
      return true;
    }
    return read(type.element(), type.optional.emplace(out), node);
  }

  // Lives on the stack of sequence or map and is used only during the add call, so bare pointers
  // are enough.
  struct ElementContext {
    ValueReader* reader;
    const TypeInfo* type;
    const Node* node;
  };
  // Static because a sink takes a plain function pointer; the reader itself comes back through the
  // context. This closes the loop from read through a container's add to read again for the
  // element.
  static bool fill(void* context, void* element) {
    auto* c = static_cast<ElementContext*>(context);
    return c->reader->read(*c->type, element, *c->node);
  }

  bool sequence(const TypeInfo& type, void* out, const Node& node) {
    if (node_type(node) != NodeType::array) return fail_type(node, "a sequence");
    // Cleared only after the type check, so a node of the wrong type leaves the old contents in
    // place.
    type.container.clear(out);
    const TypeInfo& element = type.element();
    for (std::size_t i = 0; i < array_size(node); ++i) {
      ElementContext context{this, &element, &array_at(node, i)};
      if (!type.container.add(out, {&context, &fill})) return false;
    }
    return true;
  }

  bool map(const TypeInfo& type, void* out, const Node& node) {
    if (node_type(node) != NodeType::object) return fail_type(node, "a map");
    const TypeInfo& element = type.element();
    return each_member(node, [&](std::string_view key, const Node& value) {
      ElementContext context{this, &element, &value};
      return type.map.add(out, std::string(key), {&context, &fill});
    });
  }

  // allow_array is false only for struct variants, which come here through payload.
  bool record(const TypeInfo& type, void* out, const Node& node, bool allow_array) {
    NodeType t = node_type(node);
    if (t == NodeType::object) return object_fields(type, out, node);
    if (t == NodeType::array && allow_array) return array_fields(type, out, node, 0);
    return fail_type(node, expectation(type));
  }

  // Two passes: the first reads the members present and marks them, the second looks for required
  // keys that were not marked.
  bool object_fields(const TypeInfo& type, void* out, const Node& node) {
    // Bit i stands for type.keys[i], which gives room for 64 keys. With keys a, b, c, an object
    // holding c and then a takes this from 0 to 4 to 5; bit 1 is still clear, so b is then checked
    // as absent.
    std::uint64_t seen = 0;
    bool ok = each_member(node, [&](std::string_view name, const Node& value) {
      for (std::size_t i = 0; i < type.keys.size(); ++i) {
        const KeyInfo& key = type.keys[i];
        if (key.name != name) continue;
        if (seen & (std::uint64_t{1} << i)) return fail(duplicate_field(name));
        seen |= std::uint64_t{1} << i;
        return read(key.type(), at(out, key.offset), value);
      }
      return true;  // not a key of this record: skipped
    });
    if (!ok) return false;
    for (std::size_t i = 0; i < type.keys.size(); ++i) {
      const KeyInfo& key = type.keys[i];
      if ((seen & (std::uint64_t{1} << i)) || is_defaulted(key)) continue;
      // A missing optional is accepted without being written, so the member keeps the value it had
      // before the read.
      if (key.type().kind != Kind::optional) return fail(missing_field(key.name));
    }
    return true;
  }

  // The record's values in declaration order, from element `start` of the array on.
  bool array_fields(const TypeInfo& type, void* out, const Node& node, std::size_t start) {
    // start must not exceed the array's size, or this unsigned subtraction wraps. Callers pass 0,
    // or 1 once they know the array is not empty.
    const std::size_t count = array_size(node) - start;
    for (std::size_t i = 0; i < type.keys.size(); ++i) {
      const KeyInfo& key = type.keys[i];
      if (i < count) {
        // Values are matched to keys by position alone. When the array runs out, a remaining key
        // must be defaulted; unlike in object_fields, being optional is not enough.
        if (!read(key.type(), at(out, key.offset), array_at(node, start + i))) return false;
      } else if (!is_defaulted(key)) {
        return fail(invalid_length(i, length_expectation(type)));
      }
    }
    // Surplus values are an error, found only after the keys have been read: two keys and three
    // values report a length of 3 against "2 elements in sequence".
    if (count > type.keys.size()) {
      std::size_t n = type.keys.size();
      return fail(invalid_length(count, std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence")));
    }
    return true;
  }

  // The node must already be known to be a string. index is written only on success.
  bool variant_name(const TypeInfo& type, const Node& node, std::size_t& index) {
    std::string_view name = as_string(node);
    std::ptrdiff_t found_at = find_name(type.names, name);
    if (found_at < 0) return fail(unknown_variant(name, type.names));
    index = static_cast<std::size_t>(found_at);
    return true;
  }

  // A name given as a string, or as an object whose single key is the name and whose value is null.
  bool named_value(const TypeInfo& type, const Node& node, std::size_t& index,
                   std::string_view expected) {
    NodeType t = node_type(node);
    if (t == NodeType::string) return variant_name(type, node, index);
    if (t != NodeType::object) return fail_type(node, expected);
    // With exactly one member, the visitor below runs once, so index is set by a single name. For
    // the names a and b, both "b" and {"b": null} give 1, while {"b": 5} fails.
    if (object_size(node) != 1) return fail(invalid_value(found_map(), "map with a single key"));
    return each_member(node, [&](std::string_view name, const Node& value) {
      std::ptrdiff_t found_at = find_name(type.names, name);
      if (found_at < 0) return fail(unknown_variant(name, type.names));
      index = static_cast<std::size_t>(found_at);
      return node_type(value) == NodeType::null || fail_type(value, "unit");
    });
  }

  // out is written only once the name is known, so a failed read leaves the old enumerator.
  bool enumeration(const TypeInfo& type, void* out, const Node& node) {
    std::size_t index = 0;
    if (!named_value(type, node, index, "string or map")) return false;
    type.enumeration.set(out, index);
    return true;
  }

  // The tag can stand anywhere in the object, so a first pass over the members only finds it and
  // tagged_record then goes over the same node again for the fields.
  bool internally_tagged(const TypeInfo& type, void* out, const Node& node) {
    NodeType t = node_type(node);
    std::size_t index = 0;
    if (t == NodeType::object) {
      bool tagged = false;
      bool ok = each_member(node, [&](std::string_view name, const Node& value) {
        if (name != "record") return true;
        if (tagged) return fail(duplicate_field("record"));
        tagged = true;
        if (node_type(value) != NodeType::string) return fail_type(value, "variant identifier");
        return variant_name(type, value, index);
      });
      if (!ok) return false;
      if (!tagged) return fail(missing_field("record"));
      // The whole object is handed on, tag included; object_fields skips "record" unless the
      // variant's record has a key of that name.
      return tagged_record(type, index, out, node, 0);
    }
    if (t == NodeType::array) {
      if (array_size(node) == 0) return fail(missing_field("record"));
      const Node& tag = array_at(node, 0);
      if (node_type(tag) != NodeType::string) return fail_type(tag, "variant identifier");
      if (!variant_name(type, tag, index)) return false;
      // Element 0 was the tag, so the fields start at 1.
      return tagged_record(type, index, out, node, 1);
    }
    return fail_type(node, expectation(type));
  }

  // The record of variant `index`: the object's keys, or the array's elements from `start` on.
  bool tagged_record(const TypeInfo& type, std::size_t index, void* out, const Node& node,
                     std::size_t start) {
    void* variant = at(out, type.variant.offset);
    // The alternative has to exist before its fields can be written. This replaces whatever the
    // variant held, even if reading the fields then fails.
    void* alternative = type.variant.emplace(variant, index);
    const TypeInfo& record_type = type.alternatives[index]();
    if (record_type.kind != Kind::record) return true;  // a variant without keys
    if (node_type(node) == NodeType::object) return object_fields(record_type, alternative, node);
    return array_fields(record_type, alternative, node, start);
  }

  bool adjacently_tagged(const TypeInfo& type, void* out, const Node& node) {
    NodeType t = node_type(node);
    if (t == NodeType::array) return adjacent_array(type, out, node);
    if (t != NodeType::object) return fail_type(node, expect_adjacent(type));
    std::size_t index = 0;
    bool tagged = false;
    // "data" may come before "type", when the table for its payload is not known yet, so only its
    // address is kept. The node outlives this call, which keeps the pointer valid.
    const Node* data = nullptr;
    bool ok = each_member(node, [&](std::string_view name, const Node& value) {
      if (name == "type") {
        if (tagged) return fail(duplicate_field("type"));
        tagged = true;
        return named_value(type, value, index, "variant identifier");
      }
      if (name == "data") {
        if (data != nullptr) return fail(duplicate_field("data"));
        data = &value;
      }
      return true;
    });
    if (!ok) return false;
    if (!tagged) return fail(missing_field("type"));
    // Emplaced only after the loop, once index is final; payload then fills the new alternative.
    void* alternative = type.variant.emplace(at(out, type.variant.offset), index);
    if (data != nullptr) return payload(type, index, alternative, *data);
    // A unit variant may leave "data" out or give it as null; other variants must have it.
    if (type.alternatives[index]().kind == Kind::unit_variant) return true;
    return fail(missing_field("data"));
  }

  // The array form is exactly the tag followed by the payload, so a unit variant needs an explicit
  // null as its second element.
  bool adjacent_array(const TypeInfo& type, void* out, const Node& node) {
    const std::size_t size = array_size(node);
    if (size < 2) return fail(invalid_length(size, expect_adjacent(type)));
    if (size > 2) return fail(invalid_length(size, "2 elements in sequence"));
    const Node& tag = array_at(node, 0);
    if (node_type(tag) != NodeType::string) return fail_type(tag, "variant identifier");
    std::size_t index = 0;
    if (!variant_name(type, tag, index)) return false;
    void* alternative = type.variant.emplace(at(out, type.variant.offset), index);
    return payload(type, index, alternative, array_at(node, 1));
  }

  Wording wording_;
  // A reference to the caller's string, which must outlive the reader.
  std::string& error_;
};

}  // namespace

bool read_content(const TypeInfo& type, void* out, const Content& content, std::string& error) {
  return ValueReader<Content>(Wording::buffered, error).read(type, out, content);
}

// out is the alternative itself, not the record around the variant, so the caller must have
// emplaced alternative index already. index is not range checked.
bool read_content_payload(const TypeInfo& tagged, std::size_t index, void* out,
                          const Content& content, std::string& error) {
  return ValueReader<Content>(Wording::buffered, error).payload(tagged, index, out, content);
}

bool read_parsed(const TypeInfo& type, void* out, const nlohmann::json& json, Wording wording,
                 std::string& error) {
  return ValueReader<nlohmann::json>(wording, error).read(type, out, json);
}

Status read_value(const TypeInfo& type, void* value, const nlohmann::json& json) {
  std::string error;
  if (!read_parsed(type, value, json, Wording::buffered, error)) return fail(std::move(error));
  return {};
}

// Messages carry the key and command in front: a missing key k of command c gives "invalid args
// `k` for command `c`: command c missing required key k".
Status read_argument(const TypeInfo& type, void* value, const nlohmann::json& args,
                     std::string_view command, std::string_view key) {
  const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
  // find is used only on an object; other values take end() and are treated like an object without
  // the key.
  auto found = args.is_object() ? args.find(std::string(key)) : args.end();
  if (!args.is_object() || found == args.end()) {
    // An absent optional succeeds and leaves value as the caller set it, whereas an explicit null
    // is read and empties it.
    if (type.kind == Kind::optional) return {};
    return fail(prefix + "command " + std::string(command) + " missing required key " + std::string(key));
  }
  std::string error;
  if (!read_parsed(type, value, *found, Wording::text, error)) return fail(prefix + error);
  return {};
}

}  // namespace roro::records::detail
