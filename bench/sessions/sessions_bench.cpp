// Encoding and decoding one full manifest batch as a control frame (256 entries, the most a batch
// holds), against nlohmann::json parse and dump of the same text in the same run; the ratios at the
// end are nlohmann's time over ours (above 1.0 means we are faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "transfer/protocol/batches.hpp"
#include "transfer/protocol/transfer_codec.hpp"

namespace {

using roro::records::TransferControl;
using roro::records::TransferEntry;

TransferControl full_batch() {
  std::vector<TransferEntry> manifest;
  for (int i = 0; i < 256; ++i) {
    manifest.push_back({"Photos/2026/Trip \"North\"/day " + std::to_string(i % 9) + "/IMG_" +
                            std::to_string(100000 + i) + ".jpeg",
                        static_cast<std::uint64_t>(i) * 7919 + 4096, i % 16 == 0});
  }
  auto batches = roro::transfer::build_preflight_batches(manifest);
  return {batches.value().front()};
}

const TransferControl kBatch = full_batch();
const std::string kFrame = roro::transfer::encode_control_message(kBatch);
void count_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame.size()));
}

void BM_DecodeOurs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(roro::transfer::parse_control_message(kFrame));
  count_bytes(state);
}
void BM_DecodeNlohmann(benchmark::State& state) {
  const std::string_view text = std::string_view(kFrame).substr(1);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  count_bytes(state);
}
void BM_EncodeOurs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(roro::transfer::encode_control_message(kBatch));
  count_bytes(state);
}
void BM_EncodeNlohmann(benchmark::State& state) {
  const auto tree = nlohmann::json::parse(std::string_view(kFrame).substr(1));
  for (auto _ : state) benchmark::DoNotOptimize(tree.dump());
  count_bytes(state);
}

BENCHMARK(BM_DecodeOurs);
BENCHMARK(BM_DecodeNlohmann);
BENCHMARK(BM_EncodeOurs);
BENCHMARK(BM_EncodeNlohmann);

// Keeps each run's real time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("frame: %zu bytes\n", kFrame.size());
    std::printf("decode ratio (nlohmann / ours): %.2f\n",
                times_["BM_DecodeNlohmann"] / times_["BM_DecodeOurs"]);
    std::printf("encode ratio (nlohmann / ours): %.2f\n",
                times_["BM_EncodeNlohmann"] / times_["BM_EncodeOurs"]);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
