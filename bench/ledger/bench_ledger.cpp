// Writing and reading a ledger of 100,000 entries, beside the bare system calls the same work
// needs at the least: one write() per line for appending (each entry is flushed on its own), and
// reading the whole file through an 8 KiB buffer for each page (every page is found by reading the
// ledger from its start). The table at the end gives
// entries per second, microseconds per entry and the ratio to the bare calls.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ledger/ledger_files.hpp"
#include "ledger/ledger_reading.hpp"
#include "ledger/ledger_writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace roro;

constexpr int kEntries = 100'000;
constexpr std::uint64_t kPage = 2000;

const fs::path &app_folder() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "roro-ledger-bench-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  return folder;
}
fs::path state_file() { return app_folder() / "state.json"; }

records::LedgerHeader bench_header() {
  return {.job_id = "bench", .direction = "Local", .source_name = "Photos 2024",
          .peer_name = "This computer", .started_at = 1'700'000'000, .planned_files = kEntries,
          .planned_bytes = 1ull << 34, .root = "/home/ana/Pictures/Photos 2024",
          .app_version = std::string(ledger::kAppVersion)};
}

records::LedgerEntry bench_entry(int i) {
  std::string path = "2024/" + std::to_string(i % 365) + "/IMG_" + std::to_string(i) + ".jpg";
  return {.path = path, .size = 3'500'000 + static_cast<std::uint64_t>(i),
          .sha256 = std::string(64, 'a' + i % 6), .outcome = "Transferred",
          .local_path = "/media/nas/Photos 2024/" + path, .at = 1'700'000'000 + i};
}

void BM_Append(benchmark::State &state) {
  std::vector<records::LedgerEntry> entries;
  for (int i = 0; i < kEntries; ++i) entries.push_back(bench_entry(i));
  for (auto _ : state) {
    state.PauseTiming();
    ledger::LedgerWriter writer = ledger::open_ledger(state_file(), bench_header(), true);
    state.ResumeTiming();
    for (const auto &entry : entries) ledger::append_ledger_entry(writer, entry);
    state.PauseTiming();
    if (writer.error()) state.SkipWithError(writer.error()->c_str());
    ledger::close_ledger(std::move(writer), "Completed", true);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// The same lines, already encoded, each with its own write().
void BM_AppendBaseline(benchmark::State &state) {
  std::vector<std::string> lines;
  for (int i = 0; i < kEntries; ++i) {
    lines.push_back(records::write_ledger_record({bench_entry(i)}) + "\n");
  }
  fs::path path = app_folder() / "baseline.jsonl";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (const auto &line : lines) {
      if (::write(fd, line.data(), line.size()) < 0) state.SkipWithError("write failed");
    }
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void write_bench_ledger() {
  ledger::LedgerWriter writer = ledger::open_ledger(state_file(), bench_header(), true);
  for (int i = 0; i < kEntries; ++i) ledger::append_ledger_entry(writer, bench_entry(i));
  ledger::close_ledger(std::move(writer), "Completed", true);
}

// Every entry, one page of 2,000 after the other, as the page would ask for them.
void BM_ReadPages(benchmark::State &state) {
  write_bench_ledger();
  for (auto _ : state) {
    std::uint64_t read = 0;
    for (std::uint64_t offset = 0; offset < kEntries; offset += kPage) {
      auto view = ledger::read_transfer_ledger(state_file(), "Local", "bench", offset, kPage);
      if (!view) return state.SkipWithError(view.error().c_str());
      read += view->entries.size();
    }
    if (read != kEntries) state.SkipWithError("pages missed entries");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// The bytes the pages pass over: one whole read of the file per page.
void BM_ReadPagesBaseline(benchmark::State &state) {
  write_bench_ledger();
  fs::path path = app_folder() / "transfer-ledgers" / (ledger::ledger_id("Local", "bench") + ".jsonl");
  char buffer[8192];
  for (auto _ : state) {
    std::size_t lines = 0;
    for (std::uint64_t page = 0; page < kEntries / kPage; ++page) {
      int fd = ::open(path.c_str(), O_RDONLY);
      ssize_t got;
      while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < got; ++i) lines += buffer[i] == '\n';
      }
      ::close(fd);
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

BENCHMARK(BM_Append)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AppendBaseline)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadPages)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadPagesBaseline)->Unit(benchmark::kMillisecond)->MinTime(2.0);

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it == run.counters.end()) continue;
      std::string name = run.benchmark_name();
      rates[name.substr(0, name.find('/'))] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

void print_table(const std::map<std::string, double> &rates) {
  std::printf("\n%-14s %16s %12s %16s %8s\n", "work", "entries/s", "us/entry", "bare calls/s",
              "ratio");
  for (const char *name : {"BM_Append", "BM_ReadPages"}) {
    auto ours = rates.find(name);
    auto bare = rates.find(std::string(name) + "Baseline");
    if (ours == rates.end() || bare == rates.end()) continue;
    std::printf("%-14s %16.0f %12.3f %16.0f %8.3f\n", name + 3, ours->second, 1e6 / ours->second,
                bare->second, ours->second / bare->second);
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_table(reporter.rates);
  std::error_code ignored;
  fs::remove_all(app_folder(), ignored);
  return 0;
}
