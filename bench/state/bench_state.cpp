// Loading and saving a large state file (500 history records, 500 schedule rows, 64 paired
// devices, 500 incoming requests) beside plain I/O of the same bytes in the same run: reading the
// file whole (as cat does) and writing it with and without a flush to disk. The ratios at the end
// are our time over the plain I/O's.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/credentials.hpp"
#include "state/kestrel_state.hpp"
#include "state/load.hpp"
#include "state/persisted_state.hpp"
#include "state/state_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace roro;
using namespace roro::state;

std::string numbered(const char *prefix, int i) { return prefix + std::to_string(i); }

// The caller passes in the identity so the filled state keeps the device id and public key that
// loading set up. Every other value is fixed or computed from the index, so each run measures the
// same content.
PersistedState large_state(const std::string &device_id, const std::string &public_key) {
  PersistedState state;
  state.device_id = device_id;
  state.public_key = public_key;
  state.display_name = "Benchmark desk";
  state.receive_folder = "/home/user/Downloads/Rorozavari Received";
  for (int i = 0; i < 64; ++i) {
    records::PairedDevice device;
    // 10 + i runs from 10 to 73, always two digits, so every id has the same 36-character length.
    device.id = numbered("6f1c2d3e-0000-4000-8000-0000000000", 10 + i);
    device.display_name = numbered("Desk ", i);
    device.os = "windows";
    device.public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    device.fingerprint = "BA:78:16:BF:8F:01:CF:EA:41:41";
    device.address = "192.168.1.20:40123";
    // Odd devices get a destination and even ones none, so the document holds both forms of the
    // optional field.
    device.receive_destination_id = i % 2 ? std::optional<std::string>("dest-1") : std::nullopt;
    state.peers.push_back(device);
  }
  for (int i = 0; i < 500; ++i) {
    records::TransferRecord record;
    record.record_id = numbered("rec-", i);
    record.job_id = numbered("job-", i);
    record.direction = "Sent";
    record.source_name = numbered("Holiday photos ", i);
    record.peer_name = "Desk 1";
    record.local_path = "/home/user/Pictures/Holiday";
    // The ULL factor makes the product 64-bit: the last record gets 123456789 * 499 =
    // 61,604,937,711, which would not fit in 32 bits.
    record.bytes_transferred = 123456789ULL * i;
    record.files_transferred = i;
    record.outcome = "Completed";
    record.detail = "Receiver committed and verified every file";
    record.finished_at = 1700000000 + i;
    record.renamed_files = {{"a:b.txt", "a-b.txt"}};
    state.history.push_back(record);

    records::ScheduledTransfer row;
    row.id = numbered("sched-", i);
    row.paths = {"/home/user/Documents/report.pdf", "/home/user/Documents/slides"};
    // Needs the peers filled above. The remainder wraps around the 64 devices, so row 64 uses
    // device 0 again and row 499 uses device 51.
    row.peer_id = state.peers[i % 64].id;
    row.peer_name = "Desk";
    row.destination_name = "Inbox";
    row.source_name = "report.pdf and 1 more";
    row.file_count = 12;
    row.total_bytes = 9876543;
    row.due_at = 1700000000 + i;
    row.created_at = 1700000000;
    // Every third row, starting with row 0, is still waiting: 167 of the 500, against 333
    // completed.
    row.status = i % 3 ? "Completed" : "Waiting";
    row.detail = "Verified";
    state.schedules.push_back(row);

    records::IncomingTransferRequest request;
    request.id = numbered("req-", i);
    request.job_id = "incoming-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    request.peer_id = state.peers[i % 64].id;
    request.peer_name = "Desk";
    request.source_name = "movie.mkv";
    request.file_count = 1;
    request.total_bytes = 1 << 30;
    request.destination_name = "Inbox";
    request.requested_at = 1700000000 + i;
    request.status = "Pending";
    state.incoming_transfer_requests.push_back(request);
  }
  return state;
}

// The setup order matters: load from an empty folder, swap in the large content, save it so that
// state.json exists for the read benchmarks, then keep the document text for the plain writes and
// the byte rates.
struct Fixture {
  fs::path folder;
  std::shared_ptr<KestrelState> state;
  std::string bytes;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "roro-bench-state-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    StateServices services;
    services.credentials = std::make_shared<platform::MemoryCredentialStore>();
    services.host_name = [] { return Result<std::string>(std::string("bench")); };
    auto loaded = load_kestrel_state(folder, folder / "Received", services);
    if (!loaded) std::abort();
    state = *loaded;
    {
      // The inner block releases this guard before the save below, which takes the State lock
      // itself. The old id and key are read while the new state is built, before the assignment
      // replaces them.
      auto persisted = state->persisted.lock();
      **persisted = large_state((*persisted)->device_id, (*persisted)->public_key);
    }
    if (!save_persisted_state(*state)) std::abort();
    bytes = state_document(**state->persisted.read());
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

// Built on the first call and shared by all benchmarks, then destroyed at normal program exit,
// which removes the folder.
Fixture &fixture() {
  static Fixture instance;
  return instance;
}

std::string read_plain(const fs::path &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string bytes;
  // Each pass appends only what read returned. A file of 150,000 bytes could arrive as 65,536,
  // 65,536 and 18,928 bytes, and a final 0 ends the loop.
  char buffer[64 * 1024];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, got);
  ::close(fd);
  return bytes;
}

void write_plain(const fs::path &path, const std::string &bytes, bool flush) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A short write aborts, so a partial write is never timed as a whole one. The cast keeps the
  // comparison signed, so a result of -1 counts as a failure too.
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  // Without this the timing ends once the kernel has taken the bytes, not once they are on disk.
  if (flush) ::fsync(fd);
  ::close(fd);
}

void BM_LoadStateFile(benchmark::State &run) {
  // Asking for the fixture before the loop keeps its setup out of the measured time.
  const fs::path path = fixture().folder / "state.json";
  for (auto _ : run) {
    // Reads through the same helper as BM_PlainRead, so the ratio of the two shows what parsing
    // adds.
    auto document = read_state_document(read_plain(path));
    if (!document) run.SkipWithError(document.error().c_str());
    benchmark::DoNotOptimize(document);
  }
  run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations() * fixture().bytes.size()));
}

void BM_PlainRead(benchmark::State &run) {
  const fs::path path = fixture().folder / "state.json";
  for (auto _ : run) benchmark::DoNotOptimize(read_plain(path));
  run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations() * fixture().bytes.size()));
}

void BM_SaveState(benchmark::State &run) {
  for (auto _ : run) {
    if (!save_persisted_state(*fixture().state)) run.SkipWithError("save failed");
  }
}

// The in-memory part of a save, the only time the State lock is held.
void BM_BuildDocument(benchmark::State &run) {
  for (auto _ : run) benchmark::DoNotOptimize(state_document(**fixture().state->persisted.read()));
}

void BM_PlainWrite(benchmark::State &run) {
  // A separate file, so the plain writes leave the state.json that the read benchmarks use
  // untouched.
  const fs::path path = fixture().folder / "plain.json";
  for (auto _ : run) write_plain(path, fixture().bytes, false);
}

void BM_PlainWriteFlushed(benchmark::State &run) {
  const fs::path path = fixture().folder / "plain.json";
  for (auto _ : run) write_plain(path, fixture().bytes, true);
}

// The adjusted times the reporter stores are in each benchmark's own unit, so both sides of a
// ratio must be registered with the same one.
BENCHMARK(BM_LoadStateFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveState)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriteFlushed)->Unit(benchmark::kMillisecond);

// Collects each benchmark's real time so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    // A later run with the same name replaces the earlier time.
    for (const auto &run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("state file: %zu bytes\n", fixture().bytes.size());
    ratio("load / plain read", "BM_LoadStateFile", "BM_PlainRead");
    ratio("save / plain write", "BM_SaveState", "BM_PlainWrite");
    ratio("save / plain write with flush", "BM_SaveState", "BM_PlainWriteFlushed");
  }

 private:
  void ratio(const char *label, const char *ours, const char *plain) {
    // A command-line filter can leave out either side, and then the line is not printed. Checking
    // with contains first also keeps operator[] from adding empty entries. Times of 6 ms and 2 ms
    // print 3.00.
    if (times_.contains(ours) && times_.contains(plain) && times_[plain] > 0) {
      std::printf("%-32s %.2f\n", label, times_[ours] / times_[plain]);
    }
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv) {
  // Takes the library's own flags, such as the filter, out of the arguments, so it must come
  // before the run.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
