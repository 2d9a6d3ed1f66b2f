// Two processes on loopback: the child dials the parent, both run the paired handshake, and the
// child streams 1 GiB as 'D' messages of 61,440 bytes through the secure session while the parent
// decrypts and discards them, five times over. Each side uses its pipelined scope, the data path
// of a transfer, on three workers, and runs on half of the processors the benchmark may use, as
// if it had a machine of its own (two sides competing for every processor would measure neither
// machine). Prints the parent's MB/s of each run and their median beside `openssl speed -evp
// chacha20-poly1305` (16 KiB blocks, one core) measured in the same run, and their ratio. The
// processor time each side spent is printed too: on a busy machine it tells a slow data path from
// a side that was kept waiting for a core.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/tasks.hpp"
#include "sessions/frames.hpp"
#include "sessions/pipeline.hpp"
#include "sessions/secure_session.hpp"
#include "sessions/tcp_stream.hpp"

namespace {

using namespace roro::sessions;

constexpr std::size_t kChunk = 61440;
constexpr std::uint64_t kTotal = std::uint64_t{1} << 30;
// A shared machine's other work moves single runs by a tenth either way; the median of a few
// runs is what is compared.
constexpr int kRuns = 5;

DeviceIdentity identity(std::string id) {
  auto pair = roro::platform::generate_x25519_key_pair();
  return DeviceIdentity{std::move(id), "bench", "linux", pair->private_key, pair->public_key};
}

roro::records::PairedDevice record_of(const DeviceIdentity &device) {
  roro::records::PairedDevice record;
  record.id = device.device_id;
  record.public_key = pinned_key_text(device.public_key);
  return record;
}

class BenchState final : public SessionState {
 public:
  BenchState(DeviceIdentity self, roro::records::PairedDevice peer) : self_(std::move(self)), peer_(std::move(peer)) {}
  roro::Result<DeviceIdentity> require_device_identity() override { return self_; }
  roro::Result<std::optional<std::uint16_t>> listen_port() override { return std::optional<std::uint16_t>(1); }
  roro::Result<std::optional<roro::records::PairedDevice>> find_enabled_device(std::string_view id,
                                                                               std::string_view key) override {
    if (id == peer_.id && key == peer_.public_key) return std::optional(peer_);
    return std::optional<roro::records::PairedDevice>();
  }
  std::string resolve_peer_address(const roro::records::PairedDevice &d) override { return d.address; }
  roro::Status record_peer_address(std::string_view, std::string_view) override { return {}; }
  roro::runtime::Clock &clock() override { return roro::runtime::real_clock(); }

 private:
  DeviceIdentity self_;
  roro::records::PairedDevice peer_;
};

asio::awaitable<int> send_all(BenchState &state, roro::records::PairedDevice receiver, std::uint16_t port) {
  auto stream = co_await connect_tcp("127.0.0.1:" + std::to_string(port));
  if (!stream) co_return 1;
  auto transport = co_await open_paired_session(**stream, state, receiver);
  if (!transport) co_return 2;
  Bytes message(kChunk + 1, 0x5A);
  message[0] = 'D';
  auto sent = co_await with_pipelined_sender(**stream, *transport,
                                             [&](PipelinedSender &sender) -> asio::awaitable<roro::Status> {
                                               for (std::uint64_t total = 0; total < kTotal; total += kChunk) {
                                                 if (auto put = co_await sender.send(message); !put) co_return put;
                                               }
                                               co_return roro::Status{};
                                             });
  co_return sent.ok() ? 0 : 3;
}

struct Received {
  std::uint64_t bytes = 0;
  double seconds = 0;
  double cpu_seconds = 0;
  std::string error;
};

double seconds_of(const rusage &usage) {
  auto of = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return of(usage.ru_utime) + of(usage.ru_stime);
}

double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return seconds_of(usage);
}

asio::awaitable<Received> receive_all(BenchState &state, asio::ip::tcp::acceptor &acceptor) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  TcpStream stream(std::move(socket));
  Received out;
  const PeerEndpoint peer{"127.0.0.1", 0};
  auto session = co_await accept_paired_session(stream, peer, state);
  if (!session) {
    out.error = session.error();
    co_return out;
  }
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = own_cpu_seconds();
  auto received = co_await with_pipelined_receiver(stream, session->transport,
                                                   [&](PipelinedReceiver &receiver) -> asio::awaitable<roro::Status> {
                                                     while (out.bytes < kTotal) {
                                                       auto plain = co_await receiver.receive();
                                                       if (!plain) co_return std::move(plain).take_error();
                                                       out.bytes += plain->size() - 1;
                                                     }
                                                     co_return roro::Status{};
                                                   });
  if (!received) {
    out.error = received.error();
    co_return out;
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.cpu_seconds = own_cpu_seconds() - cpu_start;
  co_return out;
}

// The 16 KiB column of `openssl speed -evp chacha20-poly1305`, in MB/s (its figures are 1000s
// of bytes per second).
double openssl_16k_mb_per_s() {
  FILE *pipe = popen("openssl speed -seconds 3 -bytes 16384 -evp chacha20-poly1305 2>/dev/null", "r");
  if (pipe == nullptr) return 0;
  char line[512];
  double kbytes = 0;
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (text.rfind("ChaCha20-Poly1305", 0) == 0 || text.rfind("chacha20-poly1305", 0) == 0) {
      const auto last = text.find_last_of("0123456789.k");
      const auto begin = text.find_last_of(' ', last);
      kbytes = std::atof(text.substr(begin + 1, last - begin).c_str());
    }
  }
  pclose(pipe);
  return kbytes / 1000.0;
}

}  // namespace

// The processors this process may use.
std::vector<int> allowed_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  return cpus;
}

// Pins this process to one half of `cpus` (the first or the second); returns how many it has then.
std::size_t pin_to_half(const std::vector<int> &cpus, bool second) {
  const std::size_t half = cpus.size() / 2;
  if (half == 0) return cpus.size();
  cpu_set_t mine;
  CPU_ZERO(&mine);
  for (std::size_t i = 0; i < half; ++i) CPU_SET(cpus[second ? half + i : i], &mine);
  return sched_setaffinity(0, sizeof mine, &mine) == 0 ? half : cpus.size();
}

// A listening socket on 127.0.0.1 made before any thread exists, so forking is safe.
int listen_on_loopback(std::uint16_t &port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
    return -1;
  port = ntohs(address.sin_port);
  return fd;
}

int main() {
  const DeviceIdentity parent = identity("receiver");
  const DeviceIdentity child = identity("sender");
  std::uint16_t port = 0;
  const int listener = listen_on_loopback(port);
  if (listener < 0) return 1;

  const pid_t pid = fork();
  const std::vector<int> cpus = allowed_processors();
  const std::size_t processors = pin_to_half(cpus, pid == 0);
  if (pid == 0) {
    close(listener);
    roro::runtime::Runtime own(roro::runtime::real_clock(), 3, 1);
    BenchState state(child, record_of(parent));
    for (int run = 0; run < kRuns; ++run) {
      auto code = own.block_on(send_all(state, record_of(parent), port));
      if (!code || *code != 0) std::_Exit(code ? *code : 9);
    }
    std::_Exit(0);
  }
  roro::runtime::Runtime runtime(roro::runtime::real_clock(), 3, 1);
  asio::ip::tcp::acceptor acceptor(runtime.executor());
  acceptor.assign(asio::ip::tcp::v4(), listener);
  BenchState state(parent, record_of(child));
  std::vector<double> rates;
  for (int run = 0; run < kRuns; ++run) {
    auto received = runtime.block_on(receive_all(state, acceptor));
    if (!received || !received->error.empty() || received->seconds <= 0) {
      std::fprintf(stderr, "stream failed: %s\n", received ? received->error.c_str() : "?");
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return 1;
    }
    rates.push_back(static_cast<double>(received->bytes) / 1e6 / received->seconds);
    std::printf(
        "secure session, 1 GiB as 61,440-byte 'D' messages, run %d: %.1f MB/s (%.2f s, receiver processor %.2f s)\n",
        run + 1, rates.back(), received->seconds, received->cpu_seconds);
  }
  int status = 0;
  rusage sender_usage{};
  wait4(pid, &status, 0, &sender_usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "sender failed (exit %d)\n", WEXITSTATUS(status));
    return 1;
  }
  std::sort(rates.begin(), rates.end());
  const double session_mb = rates[rates.size() / 2];
  const double openssl_mb = openssl_16k_mb_per_s();
  std::printf("each side on %zu processors\n", processors);
  std::printf("median of %d runs: %.1f MB/s; sender processor time %.2f s over all runs\n", kRuns, session_mb,
              seconds_of(sender_usage));
  std::printf("openssl speed -evp chacha20-poly1305, 16 KiB, one core: %.1f MB/s\n", openssl_mb);
  if (openssl_mb > 0)
    std::printf("ratio: %.2f (target 0.80 on 4 or more cores; this benchmark may use %zu)\n", session_mb / openssl_mb,
                cpus.size());
  return 0;
}
