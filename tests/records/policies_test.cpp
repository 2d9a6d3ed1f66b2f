/*
 * Checks how the connection, incoming and conflict policies are written as names and read back,
 * both from JSON text and from the arguments of a command. Text reads go through read_json and
 * carry a position in their errors. Argument reads take an already parsed object, and the tests
 * turn their result into one string, either the JSON name or "error: " and the sentence, so that a
 * table can hold both outcomes. The last test follows a mode through a device record.
 */
#include <gtest/gtest.h>

#include "records/policies.hpp"
#include "sample_records.hpp"

namespace roro::records {
namespace {

using nlohmann::json;

template <class T>
std::string argument(const json& args, std::string_view command, std::string_view key) {
  auto result = read_argument<T>(args, command, key);
  return result ? compact_json(*result) : "error: " + result.error();
}

TEST(Policies, NamesInOrder) {
  EXPECT_EQ(compact_json(std::vector<ConnectionMode>{ConnectionMode::receive_only, ConnectionMode::send_only,
                                                     ConnectionMode::both}),
            R"(["receive-only","send-only","both"])");
  EXPECT_EQ(compact_json(std::vector<IncomingPolicy>{IncomingPolicy::always_allow, IncomingPolicy::ask_every_time,
                                                     IncomingPolicy::block}),
            R"(["always-allow","ask-every-time","block"])");
  EXPECT_EQ(json_value(ConflictPolicy::skip_identical), json("skip-identical"));
  // The numbers pin the enumerator values: both is 2 and skip_identical is 1. The second line also
  // shows that a name may come as the single key of an object whose value is null.
  EXPECT_EQ(static_cast<int>(*read_json<ConnectionMode>(R"("both")")), 2);
  EXPECT_EQ(static_cast<int>(*read_json<ConflictPolicy>(R"({"skip-identical":null})")), 1);
}

TEST(Policies, UnknownNamesListEveryName) {
  // The column is that of the closing quote, counted from 1: "Send-only" with its quotes is 11
  // characters long. Two known names are joined by "or", three are listed after "one of".
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"("Send-only")", "unknown variant `Send-only`, expected one of `receive-only`, `send-only`, `both` at line 1 column 11"},
      {R"("ALWAYS-ALLOW")",
       "unknown variant `ALWAYS-ALLOW`, expected one of `always-allow`, `ask-every-time`, `block` at line 1 column 14"},
      {R"("keep_both")", "unknown variant `keep_both`, expected `keep-both` or `skip-identical` at line 1 column 11"},
  };
  EXPECT_EQ(read_json<ConnectionMode>(cases[0].text).error(), cases[0].error);
  EXPECT_EQ(read_json<IncomingPolicy>(cases[1].text).error(), cases[1].error);
  EXPECT_EQ(read_json<ConflictPolicy>(cases[2].text).error(), cases[2].error);
}

TEST(Policies, CommandArguments) {
  const std::string prefix = "error: invalid args `policy` for command `set_device_incoming_policy`: ";
  // In nlohmann's initializer lists, pairs of a string and a value become an object, so the
  // one-element array has to be built with json::array. A map must hold exactly one name: the
  // empty map and the map with two names get the same sentence.
  struct Case {
    json args;
    std::string expected;
  } cases[] = {
      {json{{"policy", "block"}}, R"("block")"},
      {json{{"policy", {{"ask-every-time", nullptr}}}}, R"("ask-every-time")"},
      {json{{"policy", 1}}, prefix + "invalid type: integer `1`, expected string or map"},
      {json{{"policy", nullptr}}, prefix + "invalid type: null, expected string or map"},
      {json{{"policy", json::array({"block"})}}, prefix + "invalid type: sequence, expected string or map"},
      {json{{"policy", {{"block", nullptr}, {"always-allow", nullptr}}}},
       prefix + "invalid value: map, expected map with a single key"},
      {json{{"policy", json::object()}}, prefix + "invalid value: map, expected map with a single key"},
      {json{{"policy", {{"block", 1}}}}, prefix + "invalid type: integer `1`, expected unit"},
      {json{{"policy", "Block"}},
       prefix + "unknown variant `Block`, expected one of `always-allow`, `ask-every-time`, `block`"},
      {json::object(), prefix + "command set_device_incoming_policy missing required key policy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(argument<IncomingPolicy>(c.args, "set_device_incoming_policy", "policy"), c.expected)
        << c.args.dump();
  }
  EXPECT_EQ(argument<ConnectionMode>(json{{"connectionMode", {{"send-only", nullptr}}}},
                                     "configure_device_connection", "connectionMode"),
            R"("send-only")");
}

TEST(Policies, ConflictPolicyArgumentDefaultsToKeepBoth) {
  // Absent and null both give keep-both, unlike the incoming policy above, where both are errors.
  // An unknown name is still refused and doesn't fall back to the default.
  struct Case {
    json args;
    std::string expected;
  } cases[] = {
      {json::object(), R"("keep-both")"},
      {json{{"conflictPolicy", nullptr}}, R"("keep-both")"},
      {json{{"conflictPolicy", "skip-identical"}}, R"("skip-identical")"},
      {json{{"conflictPolicy", {{"skip-identical", nullptr}}}}, R"("skip-identical")"},
      {json{{"conflictPolicy", "x"}},
       "error: invalid args `conflictPolicy` for command `send_paths`: unknown variant `x`, expected `keep-both` or "
       "`skip-identical`"},
  };
  for (const auto& c : cases) {
    auto policy = read_conflict_policy_argument(c.args, "send_paths");
    EXPECT_EQ(policy ? compact_json(*policy) : "error: " + policy.error(), c.expected) << c.args.dump();
  }
}

TEST(Policies, DeviceRecordKeepsItsMode) {
  sample::Device device;
  device.name = "d";
  // send_only differs from both, the mode an absent key gives, so a mode lost on the way would be
  // noticed.
  device.mode = ConnectionMode::send_only;
  auto back = read_json<sample::Device>(indented_json(device));
  // ASSERT ends the test here, because the next line dereferences the result.
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->mode, ConnectionMode::send_only);
  EXPECT_EQ(read_json<sample::Device>(R"({"name":"d"})")->mode, ConnectionMode::both);
}

}  // namespace
}  // namespace roro::records
