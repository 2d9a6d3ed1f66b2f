// One 2 GiB file sent by the send job over a real loopback connection to a receiver of the message
// layer (it approves, checks nothing, verifies the file's SHA-256 as the data arrives and
// answers the receipt), beside `openssl dgst -sha256` of the same file, with the file in the page
// cache. Prints where the time of the send goes:
//   setup      connecting, scanning, offer and pre-transfer exchange, up to the data phase;
//   pre-hash   the data phase until the file's announcement arrives (its SHA-256 comes first);
//   streaming  from the announcement to the end of the file's data at the receiver;
//   waiting    from there to the receipt (the file's confirmation, Finish and Complete).
// The ratio is openssl's time over the whole send's: the send reads the file twice and encrypts
// it, so 0.5 means the double read cost nothing beyond hashing once. Each side runs twice and
// keeps its best. Usage: bench_send [folder for the 2 GiB file] (default: the temporary folder).
#include <stdlib.h>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/crypto.hpp"
#include "runtime/events.hpp"
#include "runtime/tasks.hpp"
#include "sessions/frames.hpp"
#include "sessions/secure_session.hpp"
#include "sessions/tcp_stream.hpp"
#include "state/kestrel_state.hpp"
#include "support/big_file.hpp"
#include "transfer/protocol/channel.hpp"
#include "transfer/protocol/transfer_codec.hpp"
#include "transfer/send/send_attempt.hpp"

namespace {

namespace fs = std::filesystem;
using namespace roro;
using Clock = std::chrono::steady_clock;
using records::TransferControl;

constexpr std::uint64_t kFileSize = bench::kBigFileSize;
constexpr int kRounds = 2;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

sessions::DeviceIdentity identity(std::string id) {
  auto pair = platform::generate_x25519_key_pair();
  return sessions::DeviceIdentity{std::move(id), "bench", "linux", pair->private_key, pair->public_key};
}

records::PairedDevice record_of(const sessions::DeviceIdentity &device, std::string address = "") {
  records::PairedDevice record;
  record.id = device.device_id;
  record.display_name = device.device_id;
  record.os = "linux";
  record.public_key = sessions::pinned_key_text(device.public_key);
  record.address = std::move(address);
  return record;
}

class BenchSessions final : public sessions::SessionState {
 public:
  BenchSessions(sessions::DeviceIdentity self, records::PairedDevice peer)
      : self_(std::move(self)), peer_(std::move(peer)) {}
  Result<sessions::DeviceIdentity> require_device_identity() override { return self_; }
  Result<std::optional<std::uint16_t>> listen_port() override { return std::optional<std::uint16_t>(1); }
  Result<std::optional<records::PairedDevice>> find_enabled_device(std::string_view id, std::string_view key) override {
    if (id == peer_.id && key == peer_.public_key) return std::optional(peer_);
    return std::optional<records::PairedDevice>();
  }
  std::string resolve_peer_address(const records::PairedDevice &device) override { return device.address; }
  Status record_peer_address(std::string_view, std::string_view) override { return {}; }
  runtime::Clock &clock() override { return runtime::real_clock(); }

 private:
  sessions::DeviceIdentity self_;
  records::PairedDevice peer_;
};

// Remembers when the data phase began; the send's other events are not needed here.
class TimingPage final : public runtime::EventSink {
 public:
  explicit TimingPage(runtime::Runtime *runtime) : EventSink(runtime, nullptr) {}
  Status emit(std::string_view, const nlohmann::json &payload) override {
    if (payload.value("status", "") == "Transferring" && !data_phase) data_phase = Clock::now();
    return {};
  }
  std::optional<Clock::time_point> data_phase;
};

// When the receiver saw each step of the one file.
struct ReceiverTimes {
  Clock::time_point announced, file_ended, finished;
  std::string error;
};

// The receiver's replies, made once. GCC 12 mishandles class temporaries inside a co_await
// expression, so nothing below builds one there.
struct Replies {
  TransferControl auth{records::ControlAuth{true, "Trusted device", 13}};
  TransferControl approval{records::ControlIncomingApproval{true, false, "Accepted"}};
  TransferControl ack{records::ControlPreflightBatchAck{}};
  TransferControl passed{records::PreflightReport{}};
  TransferControl nothing_saved{records::ControlResumeState{}};
  TransferControl no_inventory{records::ControlResumeEntries{{}, true}};
  TransferControl from_start{records::ControlEntryReady{0, false}};
  TransferControl verified{records::ControlFileAck{true, "Verified"}};
  TransferControl mismatch{records::ControlFileAck{false, "SHA-256 mismatch"}};
  TransferControl receipt{records::ControlComplete{true, "Verified", "/bench", {}}};
};

// A receiver that takes everything, hashes the data as it arrives and confirms what matches.
asio::awaitable<ReceiverTimes> receive_one(asio::ip::tcp::acceptor &acceptor, BenchSessions &sessions) {
  ReceiverTimes times;
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  auto stream = std::make_unique<sessions::TcpStream>(std::move(socket));
  std::array<std::uint8_t, 4> magic{};
  if (auto read = co_await sessions::read_exact(*stream, magic, "eof"); !read) {
    times.error = read.error();
    co_return times;
  }
  const sessions::PeerEndpoint peer{"127.0.0.1", 0};
  auto session = co_await sessions::accept_paired_session(*stream, peer, sessions);
  if (!session) {
    times.error = session.error();
    co_return times;
  }
  sessions::SecureChannel secure(std::move(stream), std::move(session->transport));
  transfer::TransferChannel channel(secure, runtime::real_clock());
  const Replies replies;
  if (auto sent = co_await channel.send_control(replies.auth); !sent) {
    times.error = sent.error();
    co_return times;
  }
  std::optional<platform::Sha256> hashing;
  std::string announced;
  const transfer::TransferChannel::Body serve = [&]() -> asio::awaitable<Status> {
    while (true) {
      auto next = co_await channel.receive();
      if (!next) co_return std::move(next).take_error();
      if (auto *data = std::get_if<transfer::FileData>(&*next)) {
        hashing->update(data->bytes);
        continue;
      }
      const auto &message = std::get<TransferControl>(*next).value;
      Status sent;
      if (std::holds_alternative<records::TransferStart>(message)) {
        sent = co_await channel.send_control(replies.approval);
      } else if (const auto *batch = std::get_if<records::ControlPreflightEntries>(&message)) {
        sent = co_await channel.send_control(replies.ack);
        if (sent && batch->done) sent = co_await channel.send_control(replies.passed);
        if (sent && batch->done) sent = co_await channel.send_control(replies.nothing_saved);
        if (sent && batch->done) sent = co_await channel.send_control(replies.no_inventory);
      } else if (const auto *inspect = std::get_if<records::ControlInspectEntry>(&message)) {
        times.announced = Clock::now();
        announced = inspect->sha256;
        hashing.emplace();
        sent = co_await channel.send_control(replies.from_start);
      } else if (const auto *end = std::get_if<records::ControlFileEnd>(&message)) {
        times.file_ended = Clock::now();
        auto digest = hashing->finish();
        const bool same = digest && platform::to_hex(*digest) == announced && end->sha256 == announced;
        sent = co_await channel.send_control(same ? replies.verified : replies.mismatch);
      } else if (std::holds_alternative<records::ControlFinish>(message)) {
        times.finished = Clock::now();
        co_return co_await channel.send_control(replies.receipt);
      }
      if (!sent) co_return sent;
    }
  };
  Status served = co_await channel.receiving_in_bulk(serve);
  if (!served) times.error = served.error();
  co_return times;
}

struct Round {
  double whole = 0, setup = 0, prehash = 0, streaming = 0, waiting = 0;
};

std::optional<Round> send_once(runtime::Runtime &runtime, runtime::Runtime &peer, const fs::path &file,
                               const fs::path &app) {
  const auto receiver_identity = identity("receiver");
  const auto sender_identity = identity("sender");
  asio::ip::tcp::acceptor acceptor(peer.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto device = record_of(receiver_identity, "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  BenchSessions receiver_sessions(receiver_identity, record_of(sender_identity));
  BenchSessions sender_sessions(sender_identity, device);

  state::PersistedState document;
  document.peers = {device};
  records::ScheduledTransfer row;
  row.id = "bench-send";
  row.peer_id = device.id;
  row.paths = {file.string()};
  row.total_bytes = kFileSize;
  row.file_count = 1;
  document.schedules = {row};
  state::StateServices services;
  services.clock = &runtime::real_clock();
  auto shared = std::make_shared<state::KestrelState>(app / "state.json", services, state::LoadedIdentity{},
                                                      std::move(document));
  auto page = std::make_shared<TimingPage>(&runtime);
  transfer::SendServices send_services{shared, page, &runtime, transfer::dial_paired_devices(sender_sessions)};

  auto receiving = peer.spawn(receive_one(acceptor, receiver_sessions));
  const auto began = Clock::now();
  auto result = runtime.block_on(transfer::run_send_job(
      send_services, transfer::SendRequest{.device = device,
                                           .job_id = row.id,
                                           .paths = row.paths,
                                           .source_name = "bench",
                                           .control = state::new_job_control()}));
  const auto ended = Clock::now();
  auto times = receiving.wait();
  if (!result || !*result || !times || !times->error.empty() || !page->data_phase) {
    std::fprintf(stderr, "send failed: %s %s\n", result && !*result ? (*result).error().c_str() : "",
                 times ? times->error.c_str() : "");
    return std::nullopt;
  }
  return Round{seconds(ended - began), seconds(*page->data_phase - began), seconds(times->announced - *page->data_phase),
               seconds(times->file_ended - times->announced), seconds(ended - times->file_ended)};
}

}  // namespace

int main(int argc, char **argv) {
  fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  std::string pattern = (folder / "roro-send-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "cannot create a folder in %s\n", folder.c_str());
    return 1;
  }
  const fs::path work = pattern;
  struct Removal {
    fs::path path;
    ~Removal() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } removal{work};
  const fs::path file = work / "payload.bin";
  if (!bench::write_big_file(file)) {
    std::fprintf(stderr, "cannot write the 2 GiB test file\n");
    return 1;
  }
  if (bench::openssl_digest(file).size() != 64) {  // also warms the page cache
    std::fprintf(stderr, "openssl dgst did not answer\n");
    return 1;
  }

  // Each side has workers of its own, as two devices would: sharing one set of workers between the
  // sender's and the receiver's tasks measures their contention for threads, not the send.
  runtime::Runtime runtime(runtime::real_clock(), 4, 2);
  runtime::Runtime peer(runtime::real_clock(), 4, 2);
  std::optional<Round> best;
  double openssl = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    auto sent = send_once(runtime, peer, file, work / ("app-" + std::to_string(round)));
    if (!sent) return 1;
    if (!best || sent->whole < best->whole) best = sent;
    const auto start = Clock::now();
    if (bench::openssl_digest(file).size() != 64) return 1;
    openssl = std::min(openssl, seconds(Clock::now() - start));
  }
  const double mib = static_cast<double>(kFileSize) / (1 << 20);
  std::printf("%-48s %10s %10s\n", "2 GiB file over loopback, page cache warm", "seconds", "MiB/s");
  std::printf("%-48s %10.3f %10.0f\n", "whole send (connect to verified receipt)", best->whole, mib / best->whole);
  std::printf("%-48s %10.3f\n", "  setup (connect, scan, offer, checks)", best->setup);
  std::printf("%-48s %10.3f %10.0f\n", "  pre-hash (SHA-256 before the first byte)", best->prehash, mib / best->prehash);
  std::printf("%-48s %10.3f %10.0f\n", "  streaming (read, hash, encrypt, send)", best->streaming,
              mib / best->streaming);
  std::printf("%-48s %10.3f\n", "  waiting for acknowledgements and receipt", best->waiting);
  std::printf("%-48s %10.3f %10.0f\n", "openssl dgst -sha256 of the same file", openssl, mib / openssl);
  std::printf("ratio openssl/send: %.3f (0.5 means sending costs two hashing passes)\n", openssl / best->whole);
  return 0;
}
