// Throughput of our SHA-256 and ChaCha20-Poly1305 wrappers beside `openssl speed` measured in the
// same run on the same buffer sizes. The ratio (ours / openssl) should be at least 0.9.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "platform/crypto.hpp"

namespace {

using namespace roro::platform;

// Hashes one buffer of range(0) bytes per iteration. The buffer is filled before the loop, but
// creating and finishing the hash object is part of the measured time, which weighs more on the
// smaller size.
void BM_Sha256(benchmark::State &state) {
  const Bytes data(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    Sha256 hash;
    hash.update(data);
    auto digest = hash.finish();
    if (!digest.ok()) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(digest);
  }
  // The library derives the bytes_per_second counter from this total; RecordingReporter reads that
  // counter, so without this call the benchmark would be missing from the comparison.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Seal into a buffer that is reused, as a sender writing frames would.
void BM_ChaCha20Poly1305(benchmark::State &state) {
  const Bytes data(static_cast<std::size_t>(state.range(0)), 0x5a);
  // The sealed message is the ciphertext plus its tag, so the buffer needs tag_size bytes more
  // than the input.
  Bytes out(data.size() + ChaCha20Poly1305::tag_size);
  auto aead = ChaCha20Poly1305::create(SecretKey(Bytes(32, 7)));
  if (!aead.ok()) return state.SkipWithError("no cipher");
  // Each message sealed under one key needs its own nonce, so the counter moves on with every
  // iteration.
  std::uint64_t counter = 0;
  for (auto _ : state) {
    if (!aead->seal_into(ChaCha20Poly1305::counter_nonce(counter++), {}, data, out).ok())
      state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The allocating form, one new buffer per message.
void BM_ChaCha20Poly1305Alloc(benchmark::State &state) {
  const Bytes data(static_cast<std::size_t>(state.range(0)), 0x5a);
  auto aead = ChaCha20Poly1305::create(SecretKey(Bytes(32, 7)));
  if (!aead.ok()) return state.SkipWithError("no cipher");
  std::uint64_t counter = 0;
  for (auto _ : state) {
    auto sealed = aead->seal(counter++, {}, data);
    if (!sealed.ok()) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The names built from these sizes are the lookup keys in print_comparison: Arg(1 << 20) becomes
// "/1048576". A size changed here must be changed in its rows too.
BENCHMARK(BM_Sha256)->Arg(65536)->Arg(1 << 20)->MinTime(2.0);
BENCHMARK(BM_ChaCha20Poly1305)->Arg(65536)->Arg(1 << 20)->MinTime(2.0);
BENCHMARK(BM_ChaCha20Poly1305Alloc)->Arg(65536)->Arg(1 << 20)->MinTime(2.0);

// Keeps bytes per second of every run while printing as usual.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &run : runs) {
      auto it = run.counters.find("bytes_per_second");
      // A run without a byte rate, such as one skipped with an error, is left out and later gets
      // no row.
      if (it == run.counters.end()) continue;
      std::string name = run.benchmark_name();
      // MinTime adds a suffix to the name: "BM_Sha256/65536/min_time:2.000" is stored as
      // "BM_Sha256/65536". Without a suffix, find gives npos and the whole name is kept.
      name = name.substr(0, name.find("/min_time"));
      rates[name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

// `openssl speed -mr` prints "+F:<n>:<algorithm>:<bytes per second>" for the one size asked.
double openssl_rate(const std::string &algorithm, long bytes) {
  std::string command = "openssl speed -seconds 3 -mr -evp " + algorithm + " -bytes " + std::to_string(bytes) +
                        " 2>/dev/null";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  char line[512];
  double rate = 0;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    // Matches only at position 0, so other output lines are passed over. If no line matches, the
    // rate stays 0 and the comparison prints a ratio of 0.
    if (text.rfind("+F:", 0) != 0) continue;
    auto colon = text.rfind(':');
    rate = std::stod(text.substr(colon + 1));
  }
  pclose(pipe);
  return rate;
}

void print_comparison(const std::map<std::string, double> &rates) {
  struct Row {
    const char *ours;
    const char *algorithm;
    long bytes;
  } rows[] = {
      {"BM_Sha256/65536", "sha256", 65536},
      {"BM_Sha256/1048576", "sha256", 1048576},
      {"BM_ChaCha20Poly1305/65536", "chacha20-poly1305", 65536},
      {"BM_ChaCha20Poly1305/1048576", "chacha20-poly1305", 1048576},
      {"BM_ChaCha20Poly1305Alloc/65536", "chacha20-poly1305", 65536},
      {"BM_ChaCha20Poly1305Alloc/1048576", "chacha20-poly1305", 1048576},
  };
  std::printf("\n%-34s %14s %14s %7s\n", "wrapper", "ours MB/s", "openssl MB/s", "ratio");
  // Keeps openssl's rate per algorithm and size, as each measurement takes about three seconds.
  // The six rows need only four of them: the Alloc rows reuse those of the plain ChaCha20 rows.
  std::map<std::pair<std::string, long>, double> baseline;
  for (const auto &row : rows) {
    auto found = rates.find(row.ours);
    if (found == rates.end()) continue;
    auto key = std::pair{std::string(row.algorithm), row.bytes};
    if (!baseline.contains(key)) baseline[key] = openssl_rate(row.algorithm, row.bytes);
    const double theirs = baseline[key];
    std::printf("%-34s %14.1f %14.1f %7.3f\n", row.ours, found->second / 1e6, theirs / 1e6,
                theirs > 0 ? found->second / theirs : 0.0);
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Runs after the benchmarks have finished, so the openssl processes do not compete with our own
  // measurements.
  print_comparison(reporter.rates);
  return 0;
}
