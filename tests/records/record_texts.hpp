// Builds record texts key by key, so a case can drop, replace or repeat one key of a known-good
// record, or cut its array form after any element.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/json.hpp"

namespace roro::records::testing {

struct Fields {
  std::vector<std::pair<std::string, std::string>> items;  // key, JSON text of the value

  std::string object() const {
    std::string text = "{";
    for (const auto& [key, value] : items) {
      if (text.size() > 1) text += ',';
      text += '"' + key + "\":" + value;
    }
    return text + "}";
  }

  // The array form holding the first `count` values.
  std::string array(std::size_t count) const {
    std::string text = "[";
    for (std::size_t i = 0; i < count && i < items.size(); ++i) {
      if (i > 0) text += ',';
      text += items[i].second;
    }
    return text + "]";
  }

  Fields without(std::initializer_list<std::string_view> keys) const {
    Fields copy = *this;
    std::erase_if(copy.items, [&](const auto& item) {
      return std::find(keys.begin(), keys.end(), item.first) != keys.end();
    });
    return copy;
  }

  // Replaces the value of `key`, or appends the key when the record text has none.
  Fields with(const std::string& key, std::string value) const {
    Fields copy = *this;
    auto it = std::find_if(copy.items.begin(), copy.items.end(),
                           [&](const auto& item) { return item.first == key; });
    if (it != copy.items.end()) it->second = std::move(value);
    else copy.items.emplace_back(key, std::move(value));
    return copy;
  }

  // Appends the key even when it is already there.
  Fields plus(std::string key, std::string value) const {
    Fields copy = *this;
    copy.items.emplace_back(std::move(key), std::move(value));
    return copy;
  }
};

// The reader's sentence for `text` without its position suffix, or "" when the text reads. A
// sentence that lacks the suffix is returned marked, so the comparison fails.
template <class T>
std::string read_failure(std::string_view text) {
  auto result = read_json<T>(text);
  if (result.ok()) return "";
  static const std::regex position(" at line [0-9]+ column [0-9]+$");
  std::smatch match;
  const std::string& error = result.error();
  if (!std::regex_search(error, match, position)) return error + " [no position]";
  return error.substr(0, static_cast<std::size_t>(match.position(0)));
}

}  // namespace roro::records::testing
