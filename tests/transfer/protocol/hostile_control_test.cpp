// Random and mutated control frames into the reader of what a sending or receiving peer says.
// None may crash or hang.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sessions/mutations.hpp"
#include "transfer/protocol/transfer_codec.hpp"

namespace {

using namespace roro::transfer;
using roro::sessions::Bytes;

// The mutation helpers come in as a protected base, so each test body, being a subclass of the
// fixture, can call them directly.
class HostileInput : public ::testing::Test, protected roro::sessions::testing::Mutations {};

TEST_F(HostileInput, ControlMessageDecoder) {
  // Every seed begins with the kind byte J, so a light mutation gets past the first check and
  // reaches the JSON reader. The last seed uses an array where the others use an object.
  const std::vector<std::string> seeds = {
      R"(J{"type":"Auth","data":{"accepted":true,"message":"Trusted device","protocol_version":13}})",
      R"(J{"data":{"job_id":"j","source_name":"s","total_files":1,"total_bytes":2},"type":"Start"})",
      R"(J{"type":"PreflightEntries","data":{"entries":[{"path":"a/b","size":3,"directory":false}],"done":true}})",
      R"(J{"type":"KeepAlive"})",
      R"(J["FileEnd",{"sha256":"00"}])",
  };
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string &seed = seeds[rng() % seeds.size()];
    // About one input in ten is 0 to 199 random bytes; the rest are damaged copies of a seed.
    Bytes input = rng() % 10 == 0 ? random_bytes(rng() % 200) : mutate(Bytes(seed.begin(), seed.end()));
    auto message = parse_control_message(std::string_view(reinterpret_cast<const char *>(input.data()), input.size()));
    if (message.ok()) {
      ++accepted;
    } else {
      // A refusal must carry a text.
      ASSERT_FALSE(message.error().empty());
    }
  }
  EXPECT_GT(accepted, 0) << "some mutations stay valid, so the decoder was really exercised";
}

}  // namespace
