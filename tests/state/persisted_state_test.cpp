/*
 * Checks the pair of functions that turn a PersistedState into JSON text and back: state_document
 * writes, read_state_document parses and answers either a state or an error sentence. Writing is
 * pinned to exact bytes, for a default state and for the filled one from the fixture. Reading is
 * tried with reordered, missing, unknown and repeated keys. The last test feeds damaged texts and
 * looks for the words that name the fault and for its position.
 */
#include <gtest/gtest.h>

#include "state/persisted_state.hpp"
#include "state_fixture.hpp"

namespace state_test {
namespace {

// These five members have no surrounding braces, so a test can append more members before
// with_required closes the object.
const std::string kRequired =
    R"("device_id": "d", "display_name": "n", "public_key": "k", "peers": [], "receive_folder": "r")";

// A non-empty extra must bring its own leading comma: `, "keep_awake": null` gives `{...,
// "receive_folder": "r", "keep_awake": null}`. An empty extra gives the smallest document the
// reader accepts.
std::string with_required(const std::string &extra) { return "{" + kRequired + extra + "}"; }

TEST(PersistedStateDocument, FirstStartDocumentIsLaidOutWithEveryKeyInOrder) {
  // Empty lists, empty texts and false flags are written out instead of being left out, with
  // two-space indentation and no newline after the closing brace. Any change to key order or
  // spacing breaks this comparison.
  EXPECT_EQ(state_document(default_persisted_state()),
            "{\n"
            "  \"mounted_nas\": [],\n"
            "  \"nas_receiver_ids\": [],\n"
            "  \"incoming_ids_scoped\": false,\n"
            "  \"keep_awake\": false,\n"
            "  \"device_id\": \"\",\n"
            "  \"display_name\": \"\",\n"
            "  \"device_name_configured\": false,\n"
            "  \"public_key\": \"\",\n"
            "  \"peers\": [],\n"
            "  \"receive_folder\": \"\",\n"
            "  \"history\": [],\n"
            "  \"schedules\": [],\n"
            "  \"acknowledged_cancellations\": [],\n"
            "  \"incoming_cancellations\": [],\n"
            "  \"approved_destinations\": [],\n"
            "  \"incoming_transfer_requests\": []\n"
            "}");
}

TEST(PersistedStateDocument, FullStateRoundTripsByteForByte) {
  const PersistedState state = full_state();
  const std::string written = state_document(state);
  auto read = read_state_document(written);
  ASSERT_TRUE(read.ok()) << read.error();
  // Comparing states shows that no value was lost. Writing the result again also catches
  // differences in the text that equal states would hide.
  EXPECT_EQ(*read, state);
  EXPECT_EQ(state_document(*read), written);
  // Non-ASCII text stays raw UTF-8; quotes, tabs and reverse solidi are escaped.
  EXPECT_NE(written.find(R"("display_name": "Büro \"Mac\"\tline\\")"), std::string::npos);
  // Absent optional values are written as null, not dropped. In the fixture, "peer-b" has no
  // receive destination and "rec-2" has no local path.
  EXPECT_NE(written.find(R"("receiveDestinationId": null)"), std::string::npos);
  EXPECT_NE(written.find(R"("localPath": null)"), std::string::npos);
}

TEST(PersistedStateDocument, CompactTextWithKeysInAnyOrderReads) {
  auto read = read_state_document(
      R"({"receive_folder":"r","peers":[],"keep_awake":true,"public_key":"k","display_name":"n","device_id":"d"})");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_TRUE(read->keep_awake);
  EXPECT_EQ(read->device_id, "d");
}

TEST(PersistedStateDocument, OnlyRequiredKeysGiveEmptyListsAndFalseFlags) {
  // Spaces, tabs and line breaks are accepted on both sides of the object, unlike other trailing
  // text, which the refusal table covers.
  auto read = read_state_document(" \t\r\n" + with_required("") + "\n  ");
  ASSERT_TRUE(read.ok()) << read.error();
  // Fields not set here keep the defaults of PersistedState, so the comparison also proves that
  // absent keys leave those defaults alone.
  PersistedState expected;
  expected.device_id = "d";
  expected.display_name = "n";
  expected.public_key = "k";
  expected.receive_folder = "r";
  EXPECT_EQ(*read, expected);
}

TEST(PersistedStateDocument, UnknownKeysAreSkippedAndSetsHoldEachEntryOnce) {
  // The adjacent literals join into one run of extra members. The unknown keys sit both at the top
  // level, with nested values to skip, and inside a destination.
  auto read = read_state_document(with_required(
      R"(, "future": {"nested": [1, null, {"x": true}]}, "nas_receiver_ids": ["a", "a", "b"],)"
      R"( "incoming_cancellations": [{"peer_id": "p", "job_id": "j"}, {"job_id": "j", "peer_id": "p"}],)"
      R"( "approved_destinations": [{"id": "i", "name": "n", "path": "p", "created_at": 5, "other": 1}])"));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->nas_receiver_ids, (std::set<std::string>{"a", "b"}));
  // The two cancellations name the same peer and job with their keys swapped, so they count as one
  // entry.
  EXPECT_EQ(read->incoming_cancellations.size(), 1u);
  ASSERT_EQ(read->approved_destinations.size(), 1u);
  const auto &destination = read->approved_destinations.front();
  // The defaults of a destination differ by field: a missing "enabled" reads as true, while a
  // missing "browse_enabled" reads as false.
  EXPECT_TRUE(destination.enabled);
  EXPECT_TRUE(destination.allowed_peer_ids.empty());
  EXPECT_FALSE(destination.browse_enabled);
}

// A required key has to be present, but its text may be empty. The document written for a default
// state has such empty texts, so refusing them would make that document unreadable.
TEST(PersistedStateDocument, EmptyRequiredTextsAreRead) {
  auto read = read_state_document(
      R"({"device_id": "", "display_name": "", "public_key": "", "peers": [], "receive_folder": ""})");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_TRUE(read->device_id.empty());
}

struct Refusal {
  const char *name;
  std::string text;
  std::string error_part;  // a part of the reader's sentence that names the fault
};

TEST(PersistedStateDocument, RefusesDamagedDocuments) {
  // The truncated case keeps 40 characters, which ends just after the comma and space that follow
  // "display_name", so the text stops between two members. The repeated key is refused even though
  // both values agree.
  const Refusal cases[] = {
      {"empty object names the first required key", "{}", "missing field `device_id`"},
      {"missing later required key", R"({"device_id": "d", "display_name": "n", "public_key": "k", "peers": []})",
       "missing field `receive_folder`"},
      {"null flag", with_required(R"(, "keep_awake": null)"), "invalid type: null"},
      {"null list", with_required(R"(, "history": null)"), "invalid type: null"},
      {"wrong type in a required key", R"({"device_id": 7, "display_name": "n", "public_key": "k", "peers": [], "receive_folder": "r"})",
       "invalid type: integer `7`"},
      {"repeated key with the same value", with_required(R"(, "device_id": "d")"), "duplicate field `device_id`"},
      {"byte order mark", "\xEF\xBB\xBF" + with_required(""), "line 1 column 1"},
      {"text after the document", with_required("") + " x", "trailing characters"},
      {"truncated", with_required("").substr(0, 40), "EOF while parsing"},
      {"an array of values", "[\"d\"]", "expected struct PersistedState"},
      {"NAS folder without identity", with_required(R"(, "mounted_nas": [{"id": "i", "name": "n", "path": "p"}])"),
       "missing field `identity`"},
      {"destination without creation time",
       with_required(R"(, "approved_destinations": [{"id": "i", "name": "n", "path": "p"}])"),
       "missing field `created_at`"},
  };
  for (const auto &refusal : cases) {
    auto read = read_state_document(refusal.text);
    // The assertion stops the whole test at the first document that is accepted, because the lines
    // below need an error to read.
    ASSERT_FALSE(read.ok()) << refusal.name;
    EXPECT_NE(read.error().find(refusal.error_part), std::string::npos) << refusal.name << ": " << read.error();
    EXPECT_NE(read.error().find(" at line "), std::string::npos) << refusal.name << ": " << read.error();
  }
}

}  // namespace
}  // namespace state_test
