// The JSON forms of the program's records and enumerations.
//
// A type is declared once, by a `describe(tag<T>)` function found by argument-dependent lookup
// (declare it in namespace roro::records, beside the type). The declaration fixes the keys in
// their declaration order, each key's kind (taken from the member's C++ type), which keys may
// be absent and what they then read as, and the variant names of enumerations. From it every
// type gets the same six forms:
//
//   compact_json(v)             text with no whitespace outside strings
//   indented_json(v)            text indented by two spaces per level, no final line feed
//   json_value(v)               a nlohmann::json whose objects hold their keys in byte order
//   read_json<T>(text)          one whole document; errors end in " at line L column C"
//   read_json_value<T>(value)   from an already parsed value; errors carry no position
//   read_argument<T>(args, command, key)
//                               one command argument looked up by key in the argument object;
//                               errors read "invalid args `key` for command `command`: ..."
//
// Copying is the type's own copy constructor. Writers never fail; readers stop at the first
// error and return its sentence, never a partial value. Everything here is a pure function of
// its arguments and may run on any thread.
//
// Member types and their kinds:
//   std::string text · bool · std::uint16_t, std::uint32_t, std::uint64_t, std::int64_t
//   std::optional<X> (null when none) · std::vector<X> list · std::set<X>, std::unordered_set<X>
//   set · std::map<std::string, X> object keyed by text · any described record or enumeration.
//
// Declarations, one of each kind:
//
//   struct DeviceHello {                      // a record
//     std::string id;
//     std::uint16_t listen_port = 0;
//     bool scheduled = false;                 // a defaulted key reads as this initial value
//     std::optional<std::string> schedule_id;
//     std::vector<std::string> paths;
//   };
//   constexpr auto describe(tag<DeviceHello>) {
//     return record<DeviceHello>("DeviceHello",                         // "struct DeviceHello"
//         key("id", &DeviceHello::id),                                  // required
//         key("listen_port", &DeviceHello::listen_port),
//         key("scheduled", &DeviceHello::scheduled, KeyRule::defaulted),    // absent: false;
//                                                                           // may end an array
//         key("schedule_id", &DeviceHello::schedule_id),    // absent from an object: none,
//                                                           // but required in the array form
//         key("paths", &DeviceHello::paths, KeyRule::defaulted));  // absent: the empty list
//   }
//
//   struct ClearResult { std::uint64_t removed = 0; std::optional<std::string> warning; };
//   constexpr auto describe(tag<ClearResult>) {
//     return record<ClearResult>("ClearResult",
//         key("removed", &ClearResult::removed),
//         key("warning", &ClearResult::warning, KeyRule::omitted_when_none));  // left out, not null
//   }
//
//   enum class ConnectionMode { receive_only, send_only, both };       // an enumeration
//   constexpr auto describe(tag<ConnectionMode>) {
//     return enumeration<ConnectionMode>("ConnectionMode", {"receive-only", "send-only", "both"});
//   }
//
//   struct JournalHeader { std::string job_id; std::uint64_t files = 0; };   // a struct variant
//   constexpr auto describe(tag<JournalHeader>) {
//     return struct_variant<JournalHeader>("CheckpointJournalRecord::Header",
//         key("job_id", &JournalHeader::job_id), key("files", &JournalHeader::files));
//   }
//   struct JournalEntry { std::string path; };
//   constexpr auto describe(tag<JournalEntry>) {
//     return struct_variant<JournalEntry>("CheckpointJournalRecord::Entry",
//         key("path", &JournalEntry::path));
//   }
//   struct CheckpointJournalRecord { std::variant<JournalHeader, JournalEntry> value; };
//   constexpr auto describe(tag<CheckpointJournalRecord>) {      // internally tagged: "record"
//     return internally_tagged<CheckpointJournalRecord>("CheckpointJournalRecord",
//         &CheckpointJournalRecord::value, {"header", "entry"});
//   }
//   // (a variant may also be a plain record, e.g. LedgerHeader inside LedgerRecord)
//
//   struct Finish {};                                            // a unit variant
//   constexpr auto describe(tag<Finish>) { return unit_variant<Finish>(); }
//   struct FileAck { bool accepted = false; std::string message; };
//   constexpr auto describe(tag<FileAck>) {
//     return struct_variant<FileAck>("TransferControl::FileAck",
//         key("accepted", &FileAck::accepted), key("message", &FileAck::message));
//   }
//   struct TransferControl {                                     // adjacently tagged: "type", "data"
//     std::variant<FileAck, TransferStart, Finish, std::vector<TransferEntry>> value;
//   };
//   constexpr auto describe(tag<TransferControl>) {
//     return adjacently_tagged<TransferControl>("TransferControl", &TransferControl::value,
//         {"FileAck", "Start", "Finish", "Entries"});   // struct, record, unit, list variants
//   }
//
// Variant names are given in declaration order, one per alternative of the std::variant, in the
// same order; the same C++ type may stand for two variants (the alternative's index decides).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace roro::records {

// Names the type whose declaration `describe` gives.
template <class T>
struct tag {};

// How one key of a record behaves when it is absent, and when it is written.
enum class KeyRule : std::uint8_t {
  required = 0,           // absent: the missing-field error (an optional: none from an object,
                          // but still required as an element of the array form)
  defaulted = 1,          // absent from an object or past the end of an array: the member keeps
                          // the initial value of a default-constructed record
  omitted_when_none = 2,  // an optional that writers leave out instead of writing null
  read_only = 4,          // read like any key, never written
};
constexpr KeyRule operator|(KeyRule a, KeyRule b) {
  return static_cast<KeyRule>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool has_rule(KeyRule rules, KeyRule rule) {
  return (static_cast<std::uint8_t>(rules) & static_cast<std::uint8_t>(rule)) != 0;
}

namespace detail {

template <class T, class M>
struct KeyDecl {
  std::string_view name;
  M T::*member;
  KeyRule rule;
};

template <class T, class... M>
struct RecordDecl {
  std::string_view name;  // "X" of "struct X", or "E::V" of "struct variant E::V"
  bool struct_variant;
  std::tuple<KeyDecl<T, M>...> keys;
};

template <class E, std::size_t N>
struct EnumDecl {
  std::string_view name;
  std::array<std::string_view, N> names;
};

template <class T>
struct UnitDecl {};

enum class Tagging : std::uint8_t { internal, adjacent };

template <class T, class V, std::size_t N>
struct TaggedDecl {
  std::string_view name;
  V T::*member;
  std::array<std::string_view, N> names;
  Tagging tagging;
};

}  // namespace detail

// Declares one key of record T stored in `member`.
template <class T, class M>
constexpr detail::KeyDecl<T, M> key(std::string_view name, M T::*member,
                                    KeyRule rule = KeyRule::required) {
  return {name, member, rule};
}

// Declares a record: an object of its keys in this order, or an array of its values.
template <class T, class... M>
constexpr detail::RecordDecl<T, M...> record(std::string_view name, detail::KeyDecl<T, M>... keys) {
  static_assert(sizeof...(M) <= 64, "a record has at most 64 keys");
  return {name, false, {keys...}};
}

// Declares the payload of a struct variant, named "Enumeration::Variant"; as a "data" payload it
// has no array form.
template <class T, class... M>
constexpr detail::RecordDecl<T, M...> struct_variant(std::string_view qualified_name,
                                                     detail::KeyDecl<T, M>... keys) {
  static_assert(sizeof...(M) <= 64, "a record has at most 64 keys");
  return {qualified_name, true, {keys...}};
}

// Declares an enumeration without payloads: its values 0..N-1 carry these names.
template <class E, std::size_t N>
constexpr detail::EnumDecl<E, N> enumeration(std::string_view name,
                                             const std::string_view (&names)[N]) {
  static_assert(std::is_enum_v<E>);
  detail::EnumDecl<E, N> decl{name, {}};
  for (std::size_t i = 0; i < N; ++i) decl.names[i] = names[i];
  return decl;
}

// Declares an empty type as a variant without payload.
template <class T>
constexpr detail::UnitDecl<T> unit_variant() {
  static_assert(std::is_empty_v<T>);
  return {};
}

// Declares an enumeration carried as {"record": name, ...the variant record's keys}.
template <class T, class V, std::size_t N>
constexpr detail::TaggedDecl<T, V, N> internally_tagged(std::string_view name, V T::*member,
                                                        const std::string_view (&names)[N]) {
  static_assert(std::variant_size_v<V> == N, "one name per alternative");
  detail::TaggedDecl<T, V, N> decl{name, member, {}, detail::Tagging::internal};
  for (std::size_t i = 0; i < N; ++i) decl.names[i] = names[i];
  return decl;
}

// Declares an enumeration carried as {"type": name, "data": payload}; "data" is left out for a
// unit variant.
template <class T, class V, std::size_t N>
constexpr detail::TaggedDecl<T, V, N> adjacently_tagged(std::string_view name, V T::*member,
                                                        const std::string_view (&names)[N]) {
  static_assert(std::variant_size_v<V> == N, "one name per alternative");
  detail::TaggedDecl<T, V, N> decl{name, member, {}, detail::Tagging::adjacent};
  for (std::size_t i = 0; i < N; ++i) decl.names[i] = names[i];
  return decl;
}

}  // namespace roro::records

#include "records/json_types.hpp"  // the type tables the six forms run on

namespace roro::records {

template <class T>
void append_compact_json(std::string& out, const T& value) {
  detail::write_compact(detail::type_of<T>(), &value, out);
}

template <class T>
std::string compact_json(const T& value) {
  std::string out;
  append_compact_json(out, value);
  return out;
}

template <class T>
std::string indented_json(const T& value) {
  std::string out;
  detail::write_indented(detail::type_of<T>(), &value, out);
  return out;
}

template <class T>
nlohmann::json json_value(const T& value) {
  nlohmann::json out;
  detail::write_value(detail::type_of<T>(), &value, out);
  return out;
}

// Reads one document: the value and then only whitespace up to the end of the text.
template <class T>
Result<T> read_json(std::string_view text) {
  T value{};
  Status status = detail::read_text(detail::type_of<T>(), &value, text);
  if (!status) return std::move(status).take_error();
  return value;
}

template <class T>
Result<T> read_json_value(const nlohmann::json& json) {
  T value{};
  Status status = detail::read_value(detail::type_of<T>(), &value, json);
  if (!status) return std::move(status).take_error();
  return value;
}

// Reads the argument `key` of `command` from the command's argument object. An absent key (or
// null) of an optional type reads as none; of any other type it fails.
template <class T>
Result<T> read_argument(const nlohmann::json& args, std::string_view command,
                        std::string_view key) {
  T value{};
  Status status = detail::read_argument(detail::type_of<T>(), &value, args, command, key);
  if (!status) return std::move(status).take_error();
  return value;
}

}  // namespace roro::records
