// Records declared for the tests only: one of each shape the program's records take.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "records/json.hpp"
#include "records/policies.hpp"

namespace sample {

using roro::records::key;
using roro::records::KeyRule;
using roro::records::tag;

// Four required keys.
struct Hello {
  std::string id;
  std::string display_name;
  std::string os;
  std::uint16_t listen_port = 0;
  bool operator==(const Hello&) const = default;
};
constexpr auto describe(tag<Hello>) {
  return roro::records::record<Hello>("Hello", key("id", &Hello::id),
                                      key("display_name", &Hello::display_name),
                                      key("os", &Hello::os),
                                      key("listen_port", &Hello::listen_port));
}

// Required, defaulted and optional keys side by side.
struct Offer {
  std::string job_id;
  std::uint64_t total = 0;
  bool scheduled = false;
  std::optional<std::string> schedule_id;  // none when absent, but required in the array form
  bool enabled = true;
  std::vector<std::string> renames;
  std::optional<std::string> note;         // may also end an array
};
constexpr auto describe(tag<Offer>) {
  return roro::records::record<Offer>(
      "Offer", key("job_id", &Offer::job_id), key("total", &Offer::total),
      key("scheduled", &Offer::scheduled, KeyRule::defaulted),
      key("schedule_id", &Offer::schedule_id), key("enabled", &Offer::enabled, KeyRule::defaulted),
      key("renames", &Offer::renames, KeyRule::defaulted),
      key("note", &Offer::note, KeyRule::defaulted));
}

struct Numbers {
  std::uint16_t small = 0;
  std::uint32_t medium = 0;
  std::uint64_t large = 0;
  std::int64_t time = 0;
};
constexpr auto describe(tag<Numbers>) {
  return roro::records::record<Numbers>("Numbers", key("small", &Numbers::small),
                                        key("medium", &Numbers::medium),
                                        key("large", &Numbers::large), key("time", &Numbers::time));
}

// Nested records, an enumeration with a default, a set, a map, a key never written and one left
// out when none.
struct Device {
  std::string name;
  roro::records::ConnectionMode mode = roro::records::ConnectionMode::both;
  std::set<std::string> tags;
  std::map<std::string, Hello> peers;
  std::vector<Hello> history;
  std::uint32_t attempt = 0;
  std::optional<std::string> warning;
};
constexpr auto describe(tag<Device>) {
  return roro::records::record<Device>(
      "Device", key("name", &Device::name), key("mode", &Device::mode, KeyRule::defaulted),
      key("tags", &Device::tags, KeyRule::defaulted), key("peers", &Device::peers, KeyRule::defaulted),
      key("history", &Device::history, KeyRule::defaulted),
      key("attempt", &Device::attempt, KeyRule::defaulted | KeyRule::read_only),
      key("warning", &Device::warning, KeyRule::omitted_when_none));
}

// An internally tagged line: a plain record or a struct variant.
struct LineHeader {
  std::string job_id;
  std::string root;
};
constexpr auto describe(tag<LineHeader>) {
  return roro::records::record<LineHeader>("LineHeader", key("job_id", &LineHeader::job_id),
                                           key("root", &LineHeader::root, KeyRule::defaulted));
}
struct LineEntry {
  std::string path;
  std::uint64_t size = 0;
};
constexpr auto describe(tag<LineEntry>) {
  return roro::records::struct_variant<LineEntry>("Line::Entry", key("path", &LineEntry::path),
                                                  key("size", &LineEntry::size));
}
struct Line {
  std::variant<LineHeader, LineEntry> value;
};
constexpr auto describe(tag<Line>) {
  return roro::records::internally_tagged<Line>("Line", &Line::value, {"header", "entry"});
}

// An adjacently tagged message with struct, record, unit and list variants.
struct Ack {
  bool accepted = false;
  std::string message;
  std::uint16_t version = 0;
};
constexpr auto describe(tag<Ack>) {
  return roro::records::struct_variant<Ack>("Message::Ack", key("accepted", &Ack::accepted),
                                            key("message", &Ack::message),
                                            key("version", &Ack::version, KeyRule::defaulted));
}
struct Finish {};
constexpr auto describe(tag<Finish>) { return roro::records::unit_variant<Finish>(); }
struct Message {
  std::variant<Ack, Hello, Finish, std::vector<Hello>, Finish> value;
};
constexpr auto describe(tag<Message>) {
  return roro::records::adjacently_tagged<Message>("Message", &Message::value,
                                                   {"Ack", "Hello", "Finish", "List", "Cancel"});
}

}  // namespace sample
