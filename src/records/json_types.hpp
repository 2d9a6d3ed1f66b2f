// The type tables that the JSON writers and readers run on. Included by records/json.hpp; the
// declarations there turn into one table per type, built on first use, so the writers and the
// reader are ordinary functions compiled once rather than templates in every file.
#pragma once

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

namespace roro::records::detail {

// Decides which members of TypeInfo are filled in and which branch a reader takes. make_info picks
// it from the C++ type itself or, for the last five, from the type's declaration.
enum class Kind : std::uint8_t {
  text,
  boolean,
  u16,
  u32,
  u64,
  i64,
  optional,
  list,
  set,
  map,
  record,
  enumeration,
  unit_variant,
  internally_tagged,
  adjacently_tagged,
};

// A TypeRef is a function, so a table can name another type without building it. A record holding
// a list of itself depends on this: calling type_of while its own table is being built would
// re-enter the initialisation.
struct TypeInfo;
using TypeRef = const TypeInfo& (*)();

// Fills one freshly made element in place; false abandons the read.
struct ElementSink {
  void* context;
  bool (*fill)(void* context, void* element);
};
struct ElementVisitor {
  void* context;
  void (*visit)(void* context, const void* element);
};
struct EntryVisitor {
  void* context;
  void (*visit)(void* context, const std::string& key, const void* value);
};

// name is a view, so the text behind it has to live as long as the table. offset counts from the
// start of the record.
struct KeyInfo {
  std::string_view name;
  std::size_t offset;
  TypeRef type;
  KeyRule rule;
};

// A key that may be absent when read.
inline bool is_defaulted(const KeyInfo& key) {
  return has_rule(key.rule, KeyRule::defaulted) || has_rule(key.rule, KeyRule::omitted_when_none);
}

// The member at `offset` bytes into a record.
inline void* at(void* base, std::size_t offset) { return static_cast<char*>(base) + offset; }

// get dereferences without a check, so has must have returned true first. emplace discards a held
// value and returns the address of a fresh one to fill.
struct OptionalOps {
  bool (*has)(const void*);
  const void* (*get)(const void*);
  void* (*emplace)(void*);
  void (*reset)(void*);
};

// One interface for lists and sets. add passes the sink's result back; after a failed fill a list
// keeps the half-filled element at its end, while a set never receives it.
struct ContainerOps {
  void (*clear)(void*);
  std::size_t (*size)(const void*);
  bool (*add)(void*, ElementSink);  // sets: the element joins the set once filled
  void (*each)(const void*, ElementVisitor);
};

struct MapOps {
  bool (*add)(void*, std::string key, ElementSink);  // a repeated key replaces the earlier value
  void (*each)(const void*, EntryVisitor);
};

// Values cross this interface as positions in TypeInfo::names, so the enumerators must count 0, 1,
// 2 and on in the order of the names.
struct EnumOps {
  std::size_t (*get)(const void*);
  void (*set)(void*, std::size_t);
};

// The three functions take the address of the variant, not of the record around it, so callers add
// offset first. emplace returns null if no alternative has that index.
struct VariantOps {
  std::size_t offset;  // of the std::variant member
  std::size_t (*index)(const void* variant);
  const void* (*get)(const void* variant);
  void* (*emplace)(void* variant, std::size_t index);
};

// Only the members that belong to kind are filled in; the others keep these defaults, null
// function pointers included, so check kind before using them. The spans own nothing and point
// into static arrays made by the builders below.
struct TypeInfo {
  Kind kind = Kind::text;
  std::string_view name = {};               // record, struct variant, enumeration
  bool struct_variant = false;
  TypeRef element = nullptr;                // optional, list, set, map values
  std::span<const KeyInfo> keys = {};       // record
  std::span<const std::string_view> names = {};  // enumeration values, variant names
  std::span<const TypeRef> alternatives = {};  // tagged enumerations, one per name
  OptionalOps optional{};
  ContainerOps container{};
  MapOps map{};
  EnumOps enumeration{};
  VariantOps variant{};
};

// The engine, in json_writer.cpp, json_reader.cpp and json_value_reader.cpp.
void write_compact(const TypeInfo& type, const void* value, std::string& out);
void write_indented(const TypeInfo& type, const void* value, std::string& out);
void write_value(const TypeInfo& type, const void* value, nlohmann::json& out);
Status read_text(const TypeInfo& type, void* value, std::string_view text);
Status read_value(const TypeInfo& type, void* value, const nlohmann::json& json);
Status read_argument(const TypeInfo& type, void* value, const nlohmann::json& args,
                     std::string_view command, std::string_view key);

template <class T>
const TypeInfo& type_of();

template <class T>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class X>
struct IsVector<std::vector<X>> : std::true_type {};
template <class T>
struct IsSet : std::false_type {};
template <class X, class C, class A>
struct IsSet<std::set<X, C, A>> : std::true_type {};
template <class X, class H, class E, class A>
struct IsSet<std::unordered_set<X, H, E, A>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
// Only std::string keys match; a map with another key type falls through to the declaration branch
// of make_info.
template <class X, class C, class A>
struct IsTextMap<std::map<std::string, X, C, A>> : std::true_type {};

template <class T>
struct IsRecordDecl : std::false_type {};
template <class T, class... M>
struct IsRecordDecl<RecordDecl<T, M...>> : std::true_type {};
template <class T>
struct IsEnumDecl : std::false_type {};
template <class E, std::size_t N>
struct IsEnumDecl<EnumDecl<E, N>> : std::true_type {};
template <class T>
struct IsUnitDecl : std::false_type {};
template <class T>
struct IsUnitDecl<UnitDecl<T>> : std::true_type {};

// The argument depends on T, so describe is looked up where the template is instantiated: an
// overload in T's own namespace is found even if it is declared after this header.
template <class T>
constexpr auto declaration() {
  return describe(tag<T>{});
}

// The lambdas capture nothing, which lets them convert to plain function pointers. T is fixed in
// each, so the void pointer must really point to a T.
template <class T>
TypeInfo optional_info() {
  using X = typename T::value_type;
  TypeInfo info{.kind = Kind::optional, .element = &type_of<X>};
  info.optional = {
      [](const void* o) { return static_cast<const T*>(o)->has_value(); },
      [](const void* o) -> const void* { return &**static_cast<const T*>(o); },
      [](void* o) -> void* { return &static_cast<T*>(o)->emplace(); },
      [](void* o) { static_cast<T*>(o)->reset(); },
  };
  return info;
}

template <class T>
void each_element(const void* c, ElementVisitor visitor) {
  for (const auto& element : *static_cast<const T*>(c)) visitor.visit(visitor.context, &element);
}

// An element is created at the end of the vector and filled there. Its address is good only until
// the next add, since growth can move the elements.
template <class T>
TypeInfo list_info() {
  using X = typename T::value_type;
  TypeInfo info{.kind = Kind::list, .element = &type_of<X>};
  info.container = {
      [](void* c) { static_cast<T*>(c)->clear(); },
      [](const void* c) { return static_cast<const T*>(c)->size(); },
      [](void* c, ElementSink sink) {
        return sink.fill(sink.context, &static_cast<T*>(c)->emplace_back());
      },
      &each_element<T>,
  };
  return info;
}

template <class T>
TypeInfo set_info() {
  using X = typename T::value_type;
  TypeInfo info{.kind = Kind::set, .element = &type_of<X>};
  info.container = {
      [](void* c) { static_cast<T*>(c)->clear(); },
      [](const void* c) { return static_cast<const T*>(c)->size(); },
      [](void* c, ElementSink sink) {
        // Elements inside a set cannot be changed, so this one is filled outside and then moved
        // in. insert drops a duplicate and that still counts as success: adding 1, 1, 2 gives a
        // set of size 2.
        X element{};
        if (!sink.fill(sink.context, &element)) return false;
        static_cast<T*>(c)->insert(std::move(element));
        return true;
      },
      &each_element<T>,
  };
  return info;
}

template <class T>
TypeInfo map_info() {
  using X = typename T::mapped_type;
  TypeInfo info{.kind = Kind::map, .element = &type_of<X>};
  info.map = {
      [](void* m, std::string key, ElementSink sink) {
        // Filled before the map is touched, so a failed fill neither adds the key nor disturbs an
        // earlier value under it.
        X element{};
        if (!sink.fill(sink.context, &element)) return false;
        (*static_cast<T*>(m))[std::move(key)] = std::move(element);
        return true;
      },
      [](const void* m, EntryVisitor visitor) {
        for (const auto& [key, value] : *static_cast<const T*>(m))
          visitor.visit(visitor.context, key, &value);
      },
  };
  return info;
}

// Keeps the keys in declaration order, which the array form of a record relies on. T must be
// default constructible for the probe.
template <class T, class Decl>
TypeInfo record_info(const Decl& decl) {
  // Static because the returned table holds only a span over it; each T has its own instantiation
  // and so its own array.
  static const auto keys = std::apply(
      [](const auto&... k) {
        // A pointer to member does not convert to a byte offset, so the offset is measured on a
        // real object: a member 8 bytes past the start of probe gets offset 8, and at(record, 8)
        // then finds it in another T.
        const T probe{};
        const auto* base = reinterpret_cast<const char*>(&probe);
        auto offset = [base, &probe](auto member) {
          return static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*member)) - base);
        };
        using Keys = std::array<KeyInfo, sizeof...(k)>;
        return Keys{KeyInfo{k.name, offset(k.member),
                            &type_of<std::remove_cvref_t<decltype(probe.*(k.member))>>,
                            k.rule}...};
      },
      decl.keys);
  return TypeInfo{.kind = Kind::record,
                  .name = decl.name,
                  .struct_variant = decl.struct_variant,
                  .keys = std::span<const KeyInfo>(keys.data(), keys.size())};
}

template <class E, class Decl>
TypeInfo enum_info(const Decl& decl) {
  static const auto names = decl.names;
  TypeInfo info{.kind = Kind::enumeration, .name = decl.name,
                .names = std::span<const std::string_view>(names.data(), names.size())};
  // Index and enumerator are converted by plain casts: the third name has index 2 and is stored as
  // the enumerator with value 2. set checks no range, so the index must come from a lookup in
  // names.
  info.enumeration = {
      [](const void* e) { return static_cast<std::size_t>(*static_cast<const E*>(e)); },
      [](void* e, std::size_t i) { *static_cast<E*>(e) = static_cast<E>(i); },
  };
  return info;
}

// emplace needs its index at compile time, so the fold compares each one with the runtime index.
// With three alternatives and index 1, all three comparisons run but only emplace<1> does.
template <class V, std::size_t... I>
void* emplace_alternative(void* v, std::size_t index, std::index_sequence<I...>) {
  void* result = nullptr;
  ((index == I ? (result = &static_cast<V*>(v)->template emplace<I>(), 0) : 0), ...);
  return result;
}

// names[i] and alternatives[i] describe the same variant, so the names must be declared in the
// order of the std::variant's alternatives.
template <class T, class Decl>
TypeInfo tagged_info(const Decl& decl) {
  using V = std::remove_cvref_t<decltype(std::declval<T&>().*(decl.member))>;
  static const auto names = decl.names;
  static const auto alternatives = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<TypeRef, sizeof...(I)>{&type_of<std::variant_alternative_t<I, V>>...};
  }(std::make_index_sequence<std::variant_size_v<V>>{});
  const T probe{};
  TypeInfo info{.kind = decl.tagging == Tagging::internal ? Kind::internally_tagged
                                                          : Kind::adjacently_tagged,
                .name = decl.name,
                .names = std::span<const std::string_view>(names.data(), names.size()),
                .alternatives = std::span<const TypeRef>(alternatives.data(), alternatives.size())};
  info.variant = {
      static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*(decl.member))) -
                               reinterpret_cast<const char*>(&probe)),
      [](const void* v) { return static_cast<const V*>(v)->index(); },
      [](const void* v) -> const void* {
        return std::visit([](const auto& alt) -> const void* { return &alt; },
                          *static_cast<const V*>(v));
      },
      [](void* v, std::size_t index) {
        return emplace_alternative<V>(v, index, std::make_index_sequence<std::variant_size_v<V>>{});
      },
  };
  return info;
}

// Types are compared exactly: a plain int matches none of the integer lines and goes to the last
// branch, where describe has to accept it.
template <class T>
TypeInfo make_info() {
  if constexpr (std::is_same_v<T, std::string>) return {.kind = Kind::text};
  else if constexpr (std::is_same_v<T, bool>) return {.kind = Kind::boolean};
  else if constexpr (std::is_same_v<T, std::uint16_t>) return {.kind = Kind::u16};
  else if constexpr (std::is_same_v<T, std::uint32_t>) return {.kind = Kind::u32};
  else if constexpr (std::is_same_v<T, std::uint64_t>) return {.kind = Kind::u64};
  else if constexpr (std::is_same_v<T, std::int64_t>) return {.kind = Kind::i64};
  else if constexpr (IsOptional<T>::value) return optional_info<T>();
  else if constexpr (IsVector<T>::value) return list_info<T>();
  else if constexpr (IsSet<T>::value) return set_info<T>();
  else if constexpr (IsTextMap<T>::value) return map_info<T>();
  else {
    static constexpr auto decl = declaration<T>();
    using Decl = std::remove_cvref_t<decltype(decl)>;
    if constexpr (IsRecordDecl<Decl>::value) return record_info<T>(decl);
    else if constexpr (IsEnumDecl<Decl>::value) return enum_info<T>(decl);
    else if constexpr (IsUnitDecl<Decl>::value) return {.kind = Kind::unit_variant};
    else return tagged_info<T>(decl);
  }
}

// Built once per type, on first use, by whichever thread gets there first.
template <class T>
const TypeInfo& type_of() {
  static const TypeInfo info = make_info<T>();
  return info;
}

}  // namespace roro::records::detail
