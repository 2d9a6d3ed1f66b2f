// Random and mutated input into the parts that read what a peer sends. None may crash or hang,
// and no length announced by a peer may make them allocate more than one frame's limit.
#include <gtest/gtest.h>

#include <random>

#include "fake_session_state.hpp"
#include "memory_stream.hpp"
#include "mutations.hpp"
#include "sessions/frames.hpp"
#include "sessions/secure_session.hpp"
#include "task_helpers.hpp"

#if defined(__SANITIZE_ADDRESS__)
// In the sanitized build any allocation above 256 MiB fails this test program, so a length prefix
// taken at its word (up to 4 GiB) would fail it; a frame never needs more than 1 MiB.
extern "C" const char *__asan_default_options() { return "max_allocation_size_mb=256"; }
#endif

namespace {

using namespace roro::sessions;
using namespace roro::sessions::testing;

class HostileInput : public ::testing::Test, protected Mutations {
 protected:
  std::uint32_t random_length() {
    switch (rng() % 4) {
      case 0: return rng() % 64;
      case 1: return static_cast<std::uint32_t>(kMaxFramePayload - 2 + rng() % 5);
      case 2: return static_cast<std::uint32_t>(rng());
      default: return 0xFFFFFFFF - rng() % 4;
    }
  }

  roro::runtime::TestClock clock;
  roro::runtime::Runtime runtime{clock, 2, 1};
};

TEST_F(HostileInput, FrameReader) {
  for (int i = 0; i < 3000; ++i) {
    MemoryStream stream;
    stream.incoming = length_prefix(random_length());
    Bytes body = random_bytes(rng() % 2048);
    stream.incoming.insert(stream.incoming.end(), body.begin(), body.end());
    if (rng() % 3 == 0) stream.incoming = mutate(stream.incoming);
    stream.chunk = 1 + rng() % 700;
    auto frame = run_to_end(runtime, read_frame(stream));
    if (frame.ok()) {
      ASSERT_LE(frame->size(), stream.incoming.size() - 4);
    } else {
      ASSERT_FALSE(frame.error().empty());
    }
  }
}

TEST_F(HostileInput, HandshakeResponder) {
  FakeSessionState state(make_identity("me", "Me"), clock);
  auto initiator = NoiseHandshake::start(
      {HandshakePattern::XX, HandshakeRole::initiator, {}, make_identity("x", "x").private_key, std::nullopt});
  const Bytes valid_first = *initiator->write_message({});
  for (int i = 0; i < 1500; ++i) {
    MemoryStream stream;
    auto add_frame = [&](const Bytes &payload, std::uint32_t announced) {
      auto prefix = length_prefix(announced);
      stream.incoming.insert(stream.incoming.end(), prefix.begin(), prefix.end());
      stream.incoming.insert(stream.incoming.end(), payload.begin(), payload.end());
    };
    const Bytes first = rng() % 2 ? mutate(valid_first) : random_bytes(rng() % 80);
    add_frame(first, rng() % 8 ? static_cast<std::uint32_t>(first.size()) : random_length());
    const Bytes third = random_bytes(rng() % 300);
    add_frame(third, rng() % 8 ? static_cast<std::uint32_t>(third.size()) : random_length());
    const PeerEndpoint peer{"10.0.0.7", 1};
    auto accepted = run_to_end(runtime, accept_paired_session(stream, peer, state));
    ASSERT_FALSE(accepted.ok()) << "nothing random completes a handshake";
  }
  EXPECT_TRUE(state.recorded.empty());
}

}  // namespace
