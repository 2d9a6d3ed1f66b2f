// Reading and writing a 1 MiB document of records against nlohmann::json parse and dump of the
// same text, in the same run; the ratios at the end are nlohmann's time over ours (above 1.0
// means we are faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "records/json.hpp"
#include "records/policies.hpp"

namespace bench {

using roro::records::key;
using roro::records::KeyRule;
using roro::records::tag;

struct Part {
  std::string path;
  std::uint64_t size = 0;
  bool directory = false;
};
// Ties each JSON key to the member that holds its value; a member added to Part must be listed
// here to take part in the benchmark.
constexpr auto describe(tag<Part>) {
  return roro::records::record<Part>("Part", key("path", &Part::path), key("size", &Part::size),
                                     key("directory", &Part::directory));
}

// A history-like row: 22 keys of texts, integers, flags, an enumeration and nested lists.
struct Row {
  std::string id, jobId, deviceId, deviceName, sourceName, destination, status, detail, direction;
  std::optional<std::string> localPath;
  std::uint64_t bytesTransferred = 0, filesTransferred = 0, plannedBytes = 0, plannedFiles = 0;
  std::int64_t startedAt = 0, finishedAt = 0;
  std::uint32_t attempts = 0;
  std::uint16_t port = 0;
  bool verified = false, scheduled = false;
  roro::records::ConflictPolicy conflictPolicy = roro::records::ConflictPolicy::keep_both;
  std::vector<Part> parts;
};
// The last keys, from scheduled on, carry KeyRule::defaulted; the others use key's default rule.
// The number of keys is also written out in the line main prints, so adding or removing one means
// changing that text.
constexpr auto describe(tag<Row>) {
  return roro::records::record<Row>(
      "Row", key("id", &Row::id), key("jobId", &Row::jobId), key("deviceId", &Row::deviceId),
      key("deviceName", &Row::deviceName), key("sourceName", &Row::sourceName),
      key("destination", &Row::destination), key("status", &Row::status), key("detail", &Row::detail),
      key("direction", &Row::direction), key("localPath", &Row::localPath),
      key("bytesTransferred", &Row::bytesTransferred), key("filesTransferred", &Row::filesTransferred),
      key("plannedBytes", &Row::plannedBytes), key("plannedFiles", &Row::plannedFiles),
      key("startedAt", &Row::startedAt), key("finishedAt", &Row::finishedAt),
      key("attempts", &Row::attempts), key("port", &Row::port), key("verified", &Row::verified),
      key("scheduled", &Row::scheduled, KeyRule::defaulted),
      key("conflictPolicy", &Row::conflictPolicy, KeyRule::defaulted),
      key("parts", &Row::parts, KeyRule::defaulted));
}

// Adds rows until their separately encoded texts reach 1 MiB together. That text only measures
// progress and is dropped; the document used by the benchmarks is encoded from the whole list in
// text(). The values depend only on i, so each run works on the same data.
std::vector<Row> make_rows() {
  std::vector<Row> rows;
  std::string text;
  for (std::uint64_t i = 0; text.size() < (1u << 20); ++i) {
    Row row;
    const std::string n = std::to_string(i);
    row.id = "3f2b8c1e-" + n + "-4a7d-9c1e-0b5f6a7d8e9f";
    row.jobId = "job-" + n;
    row.deviceId = "device-" + std::to_string(i % 7);
    // The quotes here, the backslashes in destination and the tab in detail must be escaped in
    // JSON, so readers and writers cannot get by with copying plain text.
    row.deviceName = "Studio \"Mac\" " + std::to_string(i % 7);
    row.sourceName = "Photos/2026/Trip " + n;
    row.destination = "C:\\Users\\me\\Rorozavari Received\\Trip " + n;
    row.status = i % 5 == 0 ? "failed" : "completed";
    row.detail = "Sent " + n + " files\tverified with SHA-256";
    row.direction = i % 2 ? "outgoing" : "incoming";
    // Rows 0, 3, 6 and so on keep an empty optional, so both states of localPath occur in the
    // document.
    if (i % 3) row.localPath = "/home/me/Pictures/Trip " + n;
    row.bytesTransferred = i * 1048576 + 12345;
    row.filesTransferred = i % 100;
    row.plannedBytes = row.bytesTransferred + 99;
    row.plannedFiles = row.filesTransferred + 1;
    row.startedAt = 1790000000 + static_cast<std::int64_t>(i);
    row.finishedAt = row.startedAt + 42;
    row.attempts = static_cast<std::uint32_t>(i % 4);
    row.port = 49152;
    row.verified = i % 5 != 0;
    row.scheduled = i % 4 == 0;
    row.conflictPolicy = i % 2 ? roro::records::ConflictPolicy::skip_identical
                               : roro::records::ConflictPolicy::keep_both;
    // Gives three to six parts: row 5 gets 3 + 5 % 4 = 4. The first is a directory of size 0, the
    // next ones files of 4096, 8192 and more bytes.
    for (std::uint64_t p = 0; p < 3 + i % 4; ++p) {
      row.parts.push_back(Part{"Trip " + n + "/IMG_" + std::to_string(p) + ".jpg", p * 4096, p == 0});
    }
    // Must come before the move below, which leaves row without its contents.
    text += roro::records::compact_json(row);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Built on the first call and then shared, so the benchmarks work on the same rows. main prints
// the record count before running them, which keeps this cost out of the timings.
const std::vector<Row>& rows() {
  static const std::vector<Row> value = make_rows();
  return value;
}
// Serves both as the input of the two readers and, through its size, as the byte count for the
// rates of readers and writers alike.
const std::string& text() {
  static const std::string value = roro::records::compact_json(rows());
  return value;
}

// The result is created and destroyed inside the loop, so freeing the rows is part of the measured
// time, as freeing the parsed value is in nlohmann_parse.
void ours_read(benchmark::State& state) {
  for (auto _ : state) {
    auto result = roro::records::read_json<std::vector<Row>>(text());
    if (!result) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void nlohmann_parse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void ours_compact(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(roro::records::compact_json(rows()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void nlohmann_dump(benchmark::State& state) {
  // Parsed once before the loop, so that only dump is timed, just as our writers start from rows
  // that already exist.
  const nlohmann::json parsed = nlohmann::json::parse(text());
  for (auto _ : state) benchmark::DoNotOptimize(parsed.dump());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

// The byte rate counts the compact text, not the longer indented output. The ratios are
// unaffected, because they are taken from times.
void ours_indented(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(roro::records::indented_json(rows()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void nlohmann_dump_indented(benchmark::State& state) {
  const nlohmann::json parsed = nlohmann::json::parse(text());
  for (auto _ : state) benchmark::DoNotOptimize(parsed.dump(2));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

// Has no nlohmann benchmark of its own; main sets it against the time of the compact dump().
void ours_json_value(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(roro::records::json_value(rows()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions the library also reports aggregates such as mean and median; only real
      // iteration runs are kept, the last one under a name winning. The time is in the benchmark's
      // own unit, so two benchmarks can be divided only if they share it, as the millisecond ones
      // in main do.
      if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Answers 0 for a benchmark that did not run, for example because a filter left it out; main's
  // ratio lambda then prints nothing for that pair.
  double time(const std::string& name) const {
    auto found = times_.find(name);
    return found == times_.end() ? 0 : found->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  // The names registered here are looked up again by the ratio calls below. A name changed in one
  // place only makes its ratio line disappear without an error.
  benchmark::RegisterBenchmark("read/ours", ours_read)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("read/nlohmann_parse", nlohmann_parse)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("write_compact/ours", ours_compact)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("write_compact/nlohmann_dump", nlohmann_dump)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("write_indented/ours", ours_indented)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("write_indented/nlohmann_dump2", nlohmann_dump_indented)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("write_value/ours", ours_json_value)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  std::printf("document: %zu bytes, %zu records of 22 keys\n", text().size(), rows().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Divides their time by ours: 12 ms against 8 ms prints 1.50x. Checking both times first also
  // avoids dividing by zero.
  auto ratio = [&](const char* label, const char* theirs, const char* ours) {
    if (reporter.time(ours) > 0 && reporter.time(theirs) > 0) {
      std::printf("%-42s %.2fx\n", label, reporter.time(theirs) / reporter.time(ours));
    }
  };
  std::printf("ratios (nlohmann time / our time; target: reader >= 1.0, writers >= 0.8)\n");
  ratio("reader vs nlohmann::json::parse", "read/nlohmann_parse", "read/ours");
  ratio("compact writer vs dump()", "write_compact/nlohmann_dump", "write_compact/ours");
  ratio("indented writer vs dump(2)", "write_indented/nlohmann_dump2", "write_indented/ours");
  ratio("JSON-value writer vs dump()", "write_compact/nlohmann_dump", "write_value/ours");
  benchmark::Shutdown();
  return 0;
}
