/*
 * Checks incoming transfer requests, the set of cancelled transfers, and the IDs that tie a job to
 * its peer. Requests are written, read back and compared in each layout, then broken in single
 * ways to pin the error messages. The listing test sends requests through the state file layout
 * before filtering them by status. The cancellation tests show that members are compared by
 * content and not by order or spelling of the input. The ID tests fix known results and the limits
 * on the job ID's length.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/incoming.hpp"
#include "record_texts.hpp"

namespace roro::records {
namespace {

using testing::Fields;
using testing::read_failure;

IncomingTransferRequest waiting_request() {
  IncomingTransferRequest r;
  r.id = "0f8e7d6c-5b4a-4392-8170-6e5d4c3b2a19";
  // This is the ID that scoped_incoming_id gives for peer-1 and job-1, as the table of known IDs
  // further down shows.
  r.job_id = "incoming-06c51bec8bc85aeae10f0bc53785e6d3d62b8019e2da55568e9a10b186b27849";
  r.peer_id = "peer-1";
  r.peer_name = "Laptop";
  r.source_name = "Holiday\tphotos";
  r.file_count = 12;
  // 2^64 - 1, the largest unsigned 64-bit value. It has to survive as an integer, since a double
  // could not hold it exactly.
  r.total_bytes = 18446744073709551615u;
  r.destination_name = "Inbox / 2024 / June";
  r.destination_id = "s1";
  r.destination_path = "2024/June";
  r.requested_at = -5;
  r.status = "Pending";
  return r;
}

// The tab in the source name appears here as the escape \t, two characters in this raw string,
// whereas waiting_request holds a real tab.
constexpr std::string_view kCompact =
    R"({"id":"0f8e7d6c-5b4a-4392-8170-6e5d4c3b2a19",)"
    R"("jobId":"incoming-06c51bec8bc85aeae10f0bc53785e6d3d62b8019e2da55568e9a10b186b27849",)"
    R"("peerId":"peer-1","peerName":"Laptop","sourceName":"Holiday\tphotos","fileCount":12,)"
    R"("totalBytes":18446744073709551615,"destinationName":"Inbox / 2024 / June",)"
    R"("destinationId":"s1","destinationPath":"2024/June","requestedAt":-5,"status":"Pending"})";

constexpr std::string_view kIndented = R"({
  "id": "0f8e7d6c-5b4a-4392-8170-6e5d4c3b2a19",
  "jobId": "incoming-06c51bec8bc85aeae10f0bc53785e6d3d62b8019e2da55568e9a10b186b27849",
  "peerId": "peer-1",
  "peerName": "Laptop",
  "sourceName": "Holiday\tphotos",
  "fileCount": 12,
  "totalBytes": 18446744073709551615,
  "destinationName": "Inbox / 2024 / June",
  "destinationId": "s1",
  "destinationPath": "2024/June",
  "requestedAt": -5,
  "status": "Pending"
})";

// Every key in declaration order, the two optional ones null.
const Fields kAll{{
    {"id", R"("r1")"},
    {"jobId", R"("incoming-x")"},
    {"peerId", R"("peer-1")"},
    {"peerName", R"("Laptop")"},
    {"sourceName", R"("Docs")"},
    {"fileCount", "1"},
    {"totalBytes", "2"},
    {"destinationName", R"("Default receive folder")"},
    {"destinationId", "null"},
    {"destinationPath", "null"},
    {"requestedAt", "3"},
    {"status", R"("Approved")"},
}};

// The value that the full list of fields reads to. Destination ID and path are left unset, which
// is what null in the text has to produce.
IncomingTransferRequest approved_without_destination() {
  IncomingTransferRequest r;
  r.id = "r1";
  r.job_id = "incoming-x";
  r.peer_id = "peer-1";
  r.peer_name = "Laptop";
  r.source_name = "Docs";
  r.file_count = 1;
  r.total_bytes = 2;
  r.destination_name = "Default receive folder";
  r.requested_at = 3;
  r.status = "Approved";
  return r;
}

TEST(IncomingRequestJson, WritesEveryLayoutAndReadsThemBack) {
  const IncomingTransferRequest request = waiting_request();
  EXPECT_EQ(compact_json(request), kCompact);
  EXPECT_EQ(indented_json(request), kIndented);
  // The dump sorts keys, so destinationId comes first and totalBytes last; the large total keeps
  // all its digits in this form as well.
  EXPECT_EQ(json_value(request).dump(),
            R"({"destinationId":"s1","destinationName":"Inbox / 2024 / June",)"
            R"("destinationPath":"2024/June","fileCount":12,)"
            R"("id":"0f8e7d6c-5b4a-4392-8170-6e5d4c3b2a19",)"
            R"("jobId":"incoming-06c51bec8bc85aeae10f0bc53785e6d3d62b8019e2da55568e9a10b186b27849",)"
            R"("peerId":"peer-1","peerName":"Laptop","requestedAt":-5,)"
            R"("sourceName":"Holiday\tphotos","status":"Pending","totalBytes":18446744073709551615})");
  for (std::string_view text : {kCompact, kIndented}) {
    auto read = read_json<IncomingTransferRequest>(text);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, request);
  }
}

TEST(IncomingRequestJson, NullAndAbsentDestinationsReadAlikeAndWriteNull) {
  const IncomingTransferRequest expected = approved_without_destination();
  // The three texts give the optional pair as null, leave it out, and use the array form with
  // nulls in place. All of them must read to the same request.
  for (const std::string& text :
       {kAll.object(), kAll.without({"destinationId", "destinationPath"}).object(), kAll.array(12)}) {
    auto read = read_json<IncomingTransferRequest>(text);
    ASSERT_TRUE(read.ok()) << text << ": " << read.error();
    EXPECT_EQ(*read, expected) << text;
  }
  // Writing restores both keys as null, so the output equals the full object even when the request
  // was read from the text that lacked them.
  EXPECT_EQ(compact_json(expected), kAll.object());
  const nlohmann::json value = json_value(expected);
  EXPECT_TRUE(value.at("destinationId").is_null());
  EXPECT_TRUE(value.at("destinationPath").is_null());
}

TEST(IncomingRequestJson, ArrayFormStillNeedsTheLastTwoElements) {
  const std::string length = ", expected struct IncomingTransferRequest with 12 elements";
  // Destination ID and path, at indexes 8 and 9, may be missing, but requestedAt at index 10 may
  // not. Arrays of 8, 9 or 10 elements therefore all stop at index 10 and report 10. With 7
  // elements the required destination name at index 7 fails first, hence 7.
  const struct {
    std::size_t elements;
    std::string error;
  } cases[] = {
      {11, "invalid length 11" + length},
      {10, "invalid length 10" + length},
      {9, "invalid length 10" + length},
      {8, "invalid length 10" + length},  // the two optional ones are passed before "requestedAt"
      {7, "invalid length 7" + length},
      {0, "invalid length 0" + length},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_failure<IncomingTransferRequest>(kAll.array(c.elements)), c.error)
        << c.elements;
  }
}

TEST(IncomingRequestJson, RefusesWhatTheRecordCannotHold) {
  // The list already holds destinationId as null, so adding it again with a value is a duplicate:
  // a null counts as the key having been seen. A snake_case key does not stand in for its
  // camelCase form; it is skipped, and jobId is then reported as missing.
  const struct {
    const char* name;
    Fields fields;
    std::string error;
  } cases[] = {
      {"no status", kAll.without({"status"}), "missing field `status`"},
      {"first missing in order", kAll.without({"requestedAt", "jobId"}), "missing field `jobId`"},
      {"snake_case is another key", kAll.without({"jobId"}).plus("job_id", R"("incoming-x")"),
       "missing field `jobId`"},
      {"negative count", kAll.with("fileCount", "-1"), "invalid value: integer `-1`, expected u64"},
      {"fractional count", kAll.with("fileCount", "2.5"),
       "invalid type: floating point `2.5`, expected u64"},
      {"repeat after null", kAll.plus("destinationId", R"("s1")"),
       "duplicate field `destinationId`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_failure<IncomingTransferRequest>(c.fields.object()), c.error) << c.name;
  }
}

TEST(IncomingRequestJson, OnlyExactlyPendingRequestsAreListed) {
  // The status must match "Pending" to the letter, so "pending" and the empty text are left out.
  // IDs are built from positions: in the last case entries 0 and 4 match, and the result keeps the
  // input order, r0 before r4.
  const struct {
    std::vector<std::string> statuses;
    std::vector<std::string> listed;
  } cases[] = {
      {{}, {}},
      {{"Approved", "Declined"}, {}},
      {{"Pending", "Cancelled", "", "pending", "Pending"}, {"r0", "r4"}},
  };
  for (const auto& c : cases) {
    std::vector<IncomingTransferRequest> requests;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      IncomingTransferRequest r = approved_without_destination();
      r.id = "r" + std::to_string(i);
      r.status = c.statuses[i];
      // Any status text survives the state file unchanged.
      auto stored = read_json<IncomingTransferRequest>(indented_json(r));
      ASSERT_TRUE(stored.ok()) << stored.error();
      requests.push_back(*stored);
    }
    std::vector<std::string> listed;
    for (const auto& r : pending_requests(requests)) listed.push_back(r.id);
    EXPECT_EQ(listed, c.listed);
  }
  // With nothing to list the result is an empty array, not null.
  EXPECT_EQ(compact_json(pending_requests({})), "[]");
}

TEST(CancellationSetJson, HoldsEachKeyOnceWhateverTheOrder) {
  // The same pair is given as an object, as an array, and as an object with its keys swapped and
  // an unknown one added. All three collapse into one member without an error.
  auto doubled = read_json<CancellationSet>(
      R"([{"peer_id":"A","job_id":"x"},["A","x"],{"job_id":"x","peer_id":"A","note":1}])");
  ASSERT_TRUE(doubled.ok()) << doubled.error();
  EXPECT_EQ(doubled->size(), 1u);
  EXPECT_EQ(indented_json(*doubled), "[\n  {\n    \"peer_id\": \"A\",\n    \"job_id\": \"x\"\n  }\n]");

  // Both texts hold the same three members in different orders, and the sets must be equal. "x"
  // and "X" stay apart because letter case counts.
  auto one_order = read_json<CancellationSet>(
      R"([{"peer_id":"A","job_id":"x"},{"peer_id":"A","job_id":"X"},{"peer_id":"B","job_id":"x"}])");
  auto other_order = read_json<CancellationSet>(
      R"([{"peer_id":"B","job_id":"x"},{"peer_id":"A","job_id":"x"},{"peer_id":"A","job_id":"X"}])");
  ASSERT_TRUE(one_order.ok()) << one_order.error();
  ASSERT_TRUE(other_order.ok()) << other_order.error();
  EXPECT_EQ(one_order->size(), 3u) << "keys differing in letter case are different members";
  EXPECT_EQ(*one_order, *other_order);

  auto empty = read_json<CancellationSet>("[]");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(indented_json(*empty), "[]");
}

TEST(CancellationSetJson, RefusesMalformedMembers) {
  // A repeated member is merged, but a repeated key inside one member is an error, since it would
  // leave open whether "x" or "y" is meant. Neither key has a default, and peer_id is the first to
  // be reported.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"peer_id":"A","job_id":"x"})", "invalid type: map, expected a sequence"},
      {R"([{"peer_id":"A"}])", "missing field `job_id`"},
      {R"([{}])", "missing field `peer_id`"},
      {R"([["A"]])", "invalid length 1, expected struct CancellationKey with 2 elements"},
      {R"([{"peer_id":"A","job_id":"x","job_id":"y"}])", "duplicate field `job_id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_failure<CancellationSet>(c.text), c.error) << c.text;
}

TEST(ScopedIncomingId, HashesTheCompactPairOfPeerAndJob) {
  // The expected IDs are fixed results: any change in how peer and job are combined, escaped or
  // hashed alters them, and IDs already stored would no longer match. The literal is split after
  // \x01 because a hex escape takes in every hex digit that follows, and the "d" would become part
  // of it.
  const struct {
    const char* name;
    std::string peer;
    std::string job;
    std::string id;
  } cases[] = {
      {"plain", "peer-1", "job-1",
       "incoming-06c51bec8bc85aeae10f0bc53785e6d3d62b8019e2da55568e9a10b186b27849"},
      {"escaped characters", "desk \"A\"\\", "a\tb\nc\x01" "d\x1f/\xC3\xA9\x7f",
       "incoming-647bca9715eea71c0e887d31f36484e94bba4da1051aa76c3004d4469fb296eb"},
      {"128 bytes", "p", std::string(128, 'x'),
       "incoming-d9b504a1a3f8e1b9dbb3714d2bcaef0385ad95992cdeeb2aa41b650c7a2bbc39"},
      {"128 bytes in 64 characters", "p", [] {
         std::string job;
         // Each round adds one character of two UTF-8 bytes, so 64 rounds give exactly 128 bytes,
         // the longest job ID accepted.
         for (int i = 0; i < 64; ++i) job += "\xC3\xA9";
         return job;
       }(),
       "incoming-7c9cd6f38b7ea47d8fc4f8d487d26f6dc26d34e38020bad32ec5c421b2317bf5"},
  };
  for (const auto& c : cases) {
    auto id = scoped_incoming_id(c.peer, c.job);
    ASSERT_TRUE(id.ok()) << c.name << ": " << id.error();
    EXPECT_EQ(*id, c.id) << c.name;
    // Nine characters of "incoming-" and 64 hex digits make 73, whatever the length of the peer
    // and job IDs.
    EXPECT_EQ(id->size(), 73u) << c.name;
  }
}

TEST(ScopedIncomingId, RefusesJobIdsOutsideOneTo128Bytes) {
  // The limit counts bytes: 65 characters of two bytes make 130, which is refused, though a count
  // of characters would let it through.
  std::string job_of_130_bytes;
  for (int i = 0; i < 65; ++i) job_of_130_bytes += "\xC3\xA9";  // 65 characters
  for (const std::string& job : {std::string(), std::string(129, 'x'), job_of_130_bytes}) {
    auto id = scoped_incoming_id("peer-1", job);
    ASSERT_FALSE(id.ok()) << job.size();
    EXPECT_EQ(id.error(), "Invalid incoming transfer ID");
  }
  // The peer is part of the hash, so two peers that use the same job ID do not collide.
  EXPECT_NE(*scoped_incoming_id("peer-1", "job-1"), *scoped_incoming_id("peer-2", "job-1"));
}

}  // namespace
}  // namespace roro::records
