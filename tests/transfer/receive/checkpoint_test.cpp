/*
 * Tests the receive checkpoint, the record of which files of an incoming transfer are already on
 * disk. It is a journal of lines: a header, then entries, where the last entry for a path wins.
 * The tests follow it from parsing and encoding, through saving by append or rewrite, to opening
 * it for a new offer, migrating an older file, loading with the files verified again, and
 * discarding. Torn writes are planted as raw bytes, and failed renames and flushes come from a
 * faulty file system. The last tests cover the record of a cancelled receive and the checkpoint's
 * path.
 */
#include "transfer/receive/checkpoint.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "state/kestrel_state.hpp"
#include "state/state_file.hpp"
#include "support/faulty_file_system.hpp"
#include "support/temp_folder.hpp"
#include "transfer/failure_texts.hpp"

namespace roro::transfer {
namespace receive_checkpoint_test {

namespace fs = std::filesystem;
using records::CheckpointEntryLine;
using records::CheckpointHeaderLine;
using records::CheckpointJournalRecord;
using records::ReceiveCheckpoint;
using records::ReceiveCheckpointEntry;
using roro_test::TempFolder;

// The form of a SHA-256 digest in hex. It is also what 64 capital A's must become in the identity
// test below.
const std::string kDigestA(64, 'a');
// Byte for byte what encode_journal writes as its first line, key order included, but without the
// line end, so that a test can leave it off or use another.
const std::string kHeader =
    R"({"record":"header","job_id":"incoming-1","peer_id":"dev-1","source_name":"Photos",)"
    R"("total_files":2,"total_bytes":10,"receive_root":"/r"})";

// Gives one entry record without a line end. Callers add it, or cut the text short to act out a
// torn write.
std::string entry_line(const std::string &path, std::uint64_t size, bool completed = false) {
  ReceiveCheckpointEntry entry{.final_path = "/r/" + path, .temporary_path = "/r/." + path + ".part",
                               .size = size, .completed = completed};
  return records::write_checkpoint_record(CheckpointJournalRecord{CheckpointEntryLine{path, entry}});
}

std::string read_file(const fs::path &path) {
  // A failed read comes back as text that no journal equals, so the comparison fails and prints
  // the reason.
  auto bytes = state::read_whole_file(path);
  return bytes ? *bytes : "<unreadable: " + bytes.error() + ">";
}

void write_file(const fs::path &path, const std::string &bytes) {
  // The temporary stream closes at the end of the statement, so the bytes have been handed to the
  // file when the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// "" when the journal reads; otherwise its error.
std::string parse_error(const std::string &bytes) {
  auto parsed = parse_checkpoint_journal(bytes);
  return parsed ? "" : parsed.error();
}

TEST(CheckpointJournalParse, DamageAndTornWrites) {
  const std::string damaged = "Receive checkpoint journal is damaged: ";
  struct Case {
    const char *name;
    std::string bytes;
    std::string error;  // a prefix of the expected error; "" when the journal reads
  };
  // A line counts only once its line end is written. A last line without one is dropped whatever
  // it holds, so a cut-off append costs just that entry, while a header without one leaves nothing
  // to read. A line that has its end must parse, and a blank one does not.
  const std::vector<Case> cases = {
      {"header and entries", kHeader + "\n" + entry_line("a", 1) + "\n" + entry_line("b", 2) + "\n", ""},
      {"torn last entry ignored", kHeader + "\n" + entry_line("a", 1) + "\n" + entry_line("b", 2).substr(0, 20), ""},
      {"torn last line of any content", kHeader + "\n" + entry_line("a", 1) + "\n" + "garbage", ""},
      {"crlf line ends", kHeader + "\r\n" + entry_line("a", 1) + "\r\n", ""},
      {"blanks after the object", kHeader + " \t\r\n", ""},
      {"empty file", "", "Receive checkpoint journal is empty or incomplete"},
      {"only a torn header", kHeader, "Receive checkpoint journal is empty or incomplete"},
      {"blank line between records", kHeader + "\n\n" + entry_line("a", 1) + "\n", damaged},
      {"damaged middle line", kHeader + "\n" + entry_line("a", 1).substr(0, 30) + "\n" + entry_line("b", 2) + "\n",
       damaged},
      {"text after the object", kHeader + "x\n", damaged},
      {"entry without size",
       kHeader + "\n" +
           R"({"record":"entry","path":"a","entry":{"final_path":"/r/a","temporary_path":"/t","completed":false}})" +
           "\n",
       damaged + "missing field `size`"},
      {"second header, even identical", kHeader + "\n" + kHeader + "\n",
       "Receive checkpoint journal contains more than one header"},
      {"entry before the header", entry_line("a", 1) + "\n" + kHeader + "\n",
       "Receive checkpoint journal is missing its header"},
  };
  for (const Case &c : cases) {
    const std::string error = parse_error(c.bytes);
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.name;
    } else {
      // Only the start is compared, because a more detailed message can follow the fixed text.
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name << ": " << error;
      EXPECT_NE(error, "") << c.name;
    }
  }

  // Shows what a torn tail leaves: entry b is cut to 20 characters and dropped, and a stays.
  auto torn = parse_checkpoint_journal(kHeader + "\n" + entry_line("a", 1) + "\n" + entry_line("b", 2).substr(0, 20));
  ASSERT_TRUE(torn.ok()) << torn.error();
  EXPECT_EQ(torn->entries.size(), 1u);
  EXPECT_EQ(torn->job_id, "incoming-1");
  EXPECT_EQ(torn->total_bytes, 10u);
}

TEST(CheckpointJournalParse, LaterEntryWinsAndTheRewriteKeepsOnlyIt) {
  auto parsed = parse_checkpoint_journal(kHeader + "\n" + entry_line("b", 1) + "\n" + entry_line("a", 3) + "\n" +
                                         entry_line("b", 2, true) + "\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  ASSERT_EQ(parsed->entries.size(), 2u);
  // Entry b appears twice, first with size 1 and then with size 2 and completed. The later record
  // replaces the earlier one.
  EXPECT_EQ(parsed->entries.at("b").size, 2u);
  EXPECT_TRUE(parsed->entries.at("b").completed);
  // Header first, then paths in byte order; "a" before "b", a prefix before its extensions.
  parsed->entries["a/b"] = parsed->entries.at("a");
  parsed->entries["a"].size = 3;
  const std::string journal = encode_journal(*parsed);
  std::vector<std::string> lines;
  // Collects only lines that end in a newline, so finding four also shows that the last record was
  // closed. Without its newline the parser would drop it as torn.
  for (std::size_t start = 0, end; (end = journal.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(journal.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], kHeader);
  EXPECT_EQ(lines[1], entry_line("a", 3));
  // The opening brace, the record key with its value and the comma take 18 characters, so the path
  // key starts at index 18. The whole line is not compared because this entry was copied from a
  // and still carries a's file paths, which entry_line would not produce.
  EXPECT_EQ(lines[2].find(R"("path":"a/b")"), 18u);
  EXPECT_EQ(lines[3], entry_line("b", 2, true));
  auto again = parse_checkpoint_journal(journal);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *parsed);
}

// The older whole-document form reads; identities are lower-cased as the message layer does, and
// one that is no identity at all leaves its file to be proven again.
TEST(CheckpointJournalParse, DocumentFormAndIdentityCase) {
  const std::string upper(64, 'A');
  const std::string document =
      R"({"job_id":"j","peer_id":"p","source_name":"s","total_files":2,"total_bytes":8,"receive_root":"/r",)"
      R"("entries":{"up":{"final_path":"/r/up","temporary_path":"/r/.up.part","size":4,"completed":true,)"
      R"("reused":true,"sha256":")" + upper + R"(","source_sha256":")" + upper + R"("},)"
      R"("bad":{"final_path":"/r/bad","temporary_path":"/r/.bad.part","size":4,"completed":true,)"
      R"("sha256":"xyz","identity":{"id":"1:2","modified_nanos":"3","size":4}}}})";
  auto parsed = parse_receive_checkpoint(document);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const auto &up = parsed->entries.at("up");
  EXPECT_EQ(up.sha256, kDigestA);
  EXPECT_EQ(up.source_sha256, kDigestA);
  EXPECT_TRUE(up.completed);
  // The text xyz is no digest, so nothing is left to prove the file's content by. The completed
  // flag and the stored identity go with it, or the file could be taken as finished without being
  // checked.
  const auto &bad = parsed->entries.at("bad");
  EXPECT_FALSE(bad.sha256.has_value());
  EXPECT_FALSE(bad.completed);
  EXPECT_FALSE(bad.identity.has_value());

  // A journal goes through the same rule; its own error comes back when neither form reads.
  auto journal = parse_receive_checkpoint(kHeader + "\n" + R"({"record":"entry","path":"a","entry":{)" +
                                          R"("final_path":"/r/a","temporary_path":"/t","size":1,"completed":true,)" +
                                          R"("sha256":")" + upper + R"("}})" + "\n");
  ASSERT_TRUE(journal.ok()) << journal.error();
  EXPECT_EQ(journal->entries.at("a").sha256, kDigestA);
  EXPECT_EQ(parse_receive_checkpoint("").error(), "Receive checkpoint journal is empty or incomplete");
}

// The limit is 3,072 bytes per entry with a floor of 4,194,304. For 1,365 entries that is
// 4,193,280, under the floor; for 1,366 it is 4,196,352, which passes it. For the largest count
// the product does not fit 64 bits, so the limit stays at the largest value instead of wrapping.
TEST(CheckpointJournalAppend, LimitGrowsWithEntriesAndSaturates) {
  EXPECT_EQ(journal_append_limit(0), 4'194'304u);
  EXPECT_EQ(journal_append_limit(100), 4'194'304u);
  EXPECT_EQ(journal_append_limit(1'365), 4'194'304u);  // 4,193,280 bytes per entry: the floor holds
  EXPECT_EQ(journal_append_limit(1'366), 4'196'352u);
  EXPECT_EQ(journal_append_limit(2'000), 6'144'000u);
  EXPECT_EQ(journal_append_limit(std::numeric_limits<std::size_t>::max()), std::numeric_limits<std::uint64_t>::max());
}

// Holds one entry of the two files announced, so it stands for a transfer cut off midway. The open
// tests offer the same job and peer again to resume it.
ReceiveCheckpoint small_checkpoint(const fs::path &root) {
  ReceiveCheckpoint checkpoint{"incoming-1", "dev-1", "Photos", 2, 10, root.string(), {}};
  checkpoint.entries["a"] = {.final_path = (root / "a").string(), .temporary_path = (root / ".a.part").string(),
                             .size = 1};
  return checkpoint;
}

// path and checkpoint are built from folder, so folder must stay declared first. GoogleTest makes
// a new fixture for each test, so each starts with no journal.
class CheckpointSave : public ::testing::Test {
 protected:
  TempFolder folder;
  fs::path path = folder / "cp.json";
  ReceiveCheckpoint checkpoint = small_checkpoint(folder.path());
};

// The filler is blanks, not a journal, and is kept in front of the new line: an append goes by the
// file's size, not by its content. With one entry the limit is 4,194,304 bytes, which is still
// appended to, while 4,194,305 is rewritten. An empty file is rewritten too, since a lone entry
// would have no header.
TEST_F(CheckpointSave, AppendsUpToTheLimitAndRewritesPastIt) {
  const std::uint64_t limit = journal_append_limit(checkpoint.entries.size());
  std::string line;
  encode_journal_line(CheckpointJournalRecord{CheckpointEntryLine{"a", checkpoint.entries.at("a")}}, line);
  struct Case {
    const char *name;
    std::uint64_t size;  // of the file before the save
    bool appended;
  };
  for (const Case c : {Case{"one byte", 1, true}, Case{"exactly the limit", limit, true},
                       Case{"one byte more", limit + 1, false}, Case{"empty", 0, false}}) {
    const std::string before(c.size, ' ');
    write_file(path, before);
    ASSERT_TRUE(persist_receive_checkpoint(path, checkpoint, "a").ok()) << c.name;
    EXPECT_EQ(read_file(path), c.appended ? before + line : encode_journal(checkpoint)) << c.name;
  }
}

TEST_F(CheckpointSave, NoFileYetGetsAWholeJournalAndAMissingEntryIsRefused) {
  ASSERT_TRUE(persist_receive_checkpoint(path, checkpoint, "a").ok());
  EXPECT_EQ(read_file(path), encode_journal(checkpoint));
  // Nineteen characters reach through the comma after the record kind. Even a save that names one
  // changed entry must start a new file with the header.
  EXPECT_EQ(read_file(path).substr(0, 19), R"({"record":"header",)");

  // A changed path that the checkpoint does not hold gives an error, not a line with an empty
  // entry.
  auto missing = persist_receive_checkpoint(path, checkpoint, "zzz");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Changed checkpoint entry is missing");
  // Without a changed path nothing is looked up: the whole journal is written.
  checkpoint.entries["b"] = checkpoint.entries.at("a");
  ASSERT_TRUE(persist_receive_checkpoint(path, checkpoint, std::nullopt).ok());
  auto reread = parse_checkpoint_journal(read_file(path));
  ASSERT_TRUE(reread.ok()) << reread.error();
  EXPECT_EQ(*reread, checkpoint);
}

TEST_F(CheckpointSave, FailuresKeepThePreviousJournal) {
  ASSERT_TRUE(persist_receive_checkpoint(path, checkpoint, std::nullopt).ok());
  const std::string saved = read_file(path);
  // Changed in memory only, so a rewrite that reached the file would show as a difference from
  // saved.
  checkpoint.entries.at("a").completed = true;

  roro_test::FaultyFileSystem files;
  // Each rename from the first on fails, so trying again cannot help. The new journal is put in
  // place by rename, which is why the old one is still whole. On Linux 28 is ENOSPC.
  files.fail(roro_test::FileCall::rename, 1, ENOSPC, roro_test::kEveryLater);
  auto rewrite = persist_receive_checkpoint(path, checkpoint, std::nullopt, files);
  ASSERT_FALSE(rewrite.ok());
  EXPECT_NE(rewrite.error().find("(os error 28)"), std::string::npos) << rewrite.error();
  EXPECT_EQ(read_file(path), saved);

  // Only the error is checked here. The line may already have reached the file when the flush
  // fails, so the file's content is not compared.
  roro_test::FaultyFileSystem flush;
  flush.fail(roro_test::FileCall::fsync, 1, EIO, roro_test::kEveryLater);
  auto append = persist_receive_checkpoint(path, checkpoint, "a", flush);
  ASSERT_FALSE(append.ok());
  EXPECT_NE(append.error().find("(os error 5)"), std::string::npos) << append.error();
}

// The journal held open for a whole receive appends through its open file, and loses no save when
// the file was removed, replaced or grew past the append limit meanwhile: each of those rewrites
// the whole journal.
TEST_F(CheckpointSave, AJournalHeldOpenAppendsAndRewritesWhatChangedUnderIt) {
  checkpoint.entries["b"] = checkpoint.entries.at("a");
  CheckpointJournal journal(path);
  ASSERT_TRUE(journal.save(checkpoint, std::nullopt).ok());
  // Raises synced_length, from unset to 1 and then to 2, so that each save of an entry writes a
  // different line. Returns the line, newline included, that an append should add.
  auto changed = [&](const std::string &entry) {
    checkpoint.entries.at(entry).synced_length = checkpoint.entries.at(entry).synced_length.value_or(0) + 1;
    std::string line;
    encode_journal_line(CheckpointJournalRecord{CheckpointEntryLine{entry, checkpoint.entries.at(entry)}}, line);
    return line;
  };

  const std::string whole = read_file(path);
  const std::string line = changed("a");
  ASSERT_TRUE(journal.save(checkpoint, "a").ok());
  EXPECT_EQ(read_file(path), whole + line) << "appended";

  struct Case {
    const char *name;
    std::function<void()> meanwhile;
  };
  // In the first two cases the open descriptor would still take writes, but to a file that no
  // longer has this name, so an append there would be lost. The third pushes the file past the
  // limit for 2 entries, which is the floor of 4,194,304 bytes.
  const Case cases[] = {
      {"removed", [&] { fs::remove(path); }},
      {"replaced", [&] {
         write_file(folder / "other.json", "not a journal\n");
         fs::rename(folder / "other.json", path);
       }},
      {"grown past the limit",
       [&] { std::ofstream(path, std::ios::app) << std::string(journal_append_limit(2) + 1, ' '); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    c.meanwhile();
    // The returned line is not needed: a rewrite holds all entries, and the comparison is with the
    // whole encoded journal.
    changed("b");
    ASSERT_TRUE(journal.save(checkpoint, "b").ok());
    const std::string rewritten = read_file(path);
    EXPECT_EQ(rewritten, encode_journal(checkpoint));
    // Appends go on through the new file.
    const std::string next = changed("a");
    ASSERT_TRUE(journal.save(checkpoint, "a").ok());
    EXPECT_EQ(read_file(path), rewritten + next);
    auto reread = parse_checkpoint_journal(read_file(path));
    ASSERT_TRUE(reread.ok()) << reread.error();
    EXPECT_EQ(*reread, checkpoint);
  }
  auto missing = journal.save(checkpoint, "zzz");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Changed checkpoint entry is missing");
}

// A line whose flush fails is reported, and the next save still leaves a journal that reads back
// as the checkpoint.
TEST_F(CheckpointSave, AJournalHeldOpenReportsAFailedFlush) {
  roro_test::FaultyFileSystem files;
  CheckpointJournal journal(path, files);
  ASSERT_TRUE(journal.save(checkpoint, std::nullopt).ok());
  // Set after the first save, so the flush of the whole journal is not the one that fails. Without
  // kEveryLater the failure is spent on one flush and the next save goes through.
  files.fail(roro_test::FileCall::fsync, 1, EIO);
  checkpoint.entries.at("a").completed = true;
  auto unflushed = journal.save(checkpoint, "a");
  ASSERT_FALSE(unflushed.ok());
  EXPECT_EQ(unflushed.error(), "Input/output error (os error 5)");

  // Saving the same entry again does no harm even if the unflushed line stayed in the file: both
  // say the same, and the later one wins.
  ASSERT_TRUE(journal.save(checkpoint, "a").ok());
  auto reread = parse_checkpoint_journal(read_file(path));
  ASSERT_TRUE(reread.ok()) << reread.error();
  EXPECT_EQ(*reread, checkpoint);
}

// Name, file count and byte count differ from those in small_checkpoint, so a test can tell
// whether a header came from the offer or from the stored file.
records::TransferStart offer_of(const std::string &job_id) {
  return {.job_id = job_id, .source_name = "Photos 2", .total_files = 3, .total_bytes = 30};
}

class CheckpointOpen : public ::testing::Test {
 protected:
  TempFolder folder;
  fs::path path = folder / "cp.json";
  // Not created here, because opening the checkpoint has to make it.
  fs::path root = folder / "inbox";
};

TEST_F(CheckpointOpen, FreshStoredOrStale) {
  auto fresh = open_receive_checkpoint(path, offer_of("incoming-1"), "dev-1", root);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_TRUE(fs::is_directory(root)) << "the receive folder is created";
  EXPECT_EQ(*fresh, (ReceiveCheckpoint{"incoming-1", "dev-1", "Photos 2", 3, 30, fs::canonical(root).string(), {}}));
  EXPECT_FALSE(fs::exists(path)) << "opening writes nothing";

  // Resuming draws on two sources: the entries come from the stored file and the header fields
  // from the offer, here 3 files in place of the stored 2.
  ReceiveCheckpoint stored = small_checkpoint(root);
  ASSERT_TRUE(persist_receive_checkpoint(path, stored, std::nullopt).ok());
  auto resumed = open_receive_checkpoint(path, offer_of("incoming-1"), "dev-1", root);
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  EXPECT_EQ(resumed->entries, stored.entries);
  EXPECT_EQ(resumed->source_name, "Photos 2") << "the header follows the current offer";
  EXPECT_EQ(resumed->total_files, 3u);

  // A journal of another job or another device is stale, not an error: the result starts with no
  // entries and carries the id of the job on offer.
  for (auto [job, peer] : {std::pair{"incoming-2", "dev-1"}, std::pair{"incoming-1", "dev-2"}}) {
    auto other = open_receive_checkpoint(path, offer_of(job), peer, root);
    ASSERT_TRUE(other.ok()) << other.error();
    EXPECT_TRUE(other->entries.empty()) << job << " " << peer;
    EXPECT_EQ(other->job_id, job);
  }
}

TEST_F(CheckpointOpen, ReceiveFolderMustBeTheSameFolder) {
  const std::string attention = "Pre-transfer checks need attention: ";
  ASSERT_TRUE(persist_receive_checkpoint(path, small_checkpoint(root), std::nullopt).ok());

  // The same folder through another text and through a link.
  fs::create_directories(folder / "elsewhere");
  // Both folders must exist before the loop, because resolving the dots and the link needs real
  // folders. Either way the recorded root is the canonical path, so the spelling of the selected
  // folder does not matter.
  fs::create_directories(root);
  fs::create_directory_symlink(root, folder / "inbox-link");
  for (const fs::path &same : {folder / "elsewhere" / ".." / "inbox", folder / "inbox-link"}) {
    auto opened = open_receive_checkpoint(path, offer_of("incoming-1"), "dev-1", same);
    ASSERT_TRUE(opened.ok()) << same << ": " << opened.error();
    EXPECT_EQ(opened->receive_root, fs::canonical(root).string());
  }

  // A real folder, but another one. Going on there would split the transfer, as the saved entries
  // point into the old root.
  auto changed = open_receive_checkpoint(path, offer_of("incoming-1"), "dev-1", folder / "elsewhere");
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(), attention +
                                 "The receive folder changed since this transfer started. Saved files are "
                                 "untouched. Start a new transfer to the selected folder.");

  ASSERT_TRUE(persist_receive_checkpoint(path, small_checkpoint(folder / "gone"), std::nullopt).ok());
  auto gone = open_receive_checkpoint(path, offer_of("incoming-1"), "dev-1", root);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), attention + "Previous receive folder is unavailable: No such file or directory (os error 2). "
                                      "Start a new transfer to the selected folder.");

  // The stored journal still names the missing folder, yet the error is about the selected one, so
  // the selected folder is created before the recorded one is looked up. A plain file stands where
  // a parent folder is needed, which gives ENOTDIR, 20.
  write_file(folder / "file", "x");
  auto blocked = open_receive_checkpoint(path, offer_of("incoming-1"), "dev-1", folder / "file" / "inbox");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), attention + "Cannot create selected receive folder: Not a directory (os error 20)");

  // A folder under the checkpoint's name cannot be read as a file. Unlike a missing checkpoint,
  // which starts fresh, this is reported.
  fs::create_directories(folder / "a-folder.json");
  auto unreadable = open_receive_checkpoint(folder / "a-folder.json", offer_of("incoming-1"), "dev-1", root);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), "Could not read receive checkpoint: Is a directory (os error 21)");

  // The blank line has its line end, so it is damage and not a torn tail, and opening fails
  // instead of starting over with no entries.
  write_file(path, kHeader + "\n\n");
  auto damaged = open_receive_checkpoint(path, offer_of("incoming-1"), "dev-1", root);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().rfind("Receive checkpoint journal is damaged: ", 0), 0u) << damaged.error();
}

TEST_F(CheckpointOpen, MigrationFromTheSendersJobId) {
  const fs::path older = folder / "older.json";
  ReceiveCheckpoint sender_named = small_checkpoint(root);
  sender_named.job_id = "job-7";

  // Nothing under the older name: nothing to do.
  ASSERT_TRUE(migrate_receive_checkpoint(older, path, "job-7", "incoming-7", "dev-1").ok());
  EXPECT_FALSE(fs::exists(path));

  // Of another device: refused, and the older file stays.
  ASSERT_TRUE(persist_receive_checkpoint(older, sender_named, std::nullopt).ok());
  auto mismatch = migrate_receive_checkpoint(older, path, "job-7", "incoming-7", "dev-2");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), "Checkpoint identity mismatch");
  EXPECT_TRUE(fs::exists(older));
  EXPECT_FALSE(fs::exists(path));

  // Moved under the scoped id.
  ASSERT_TRUE(migrate_receive_checkpoint(older, path, "job-7", "incoming-7", "dev-1").ok());
  EXPECT_FALSE(fs::exists(older));
  auto moved = parse_checkpoint_journal(read_file(path));
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(moved->job_id, "incoming-7");
  EXPECT_EQ(moved->entries, sender_named.entries);

  // A current file wins; the older one is removed all the same.
  sender_named.entries.clear();
  ASSERT_TRUE(persist_receive_checkpoint(older, sender_named, std::nullopt).ok());
  ASSERT_TRUE(migrate_receive_checkpoint(older, path, "job-7", "incoming-7", "dev-1").ok());
  EXPECT_FALSE(fs::exists(older));
  EXPECT_EQ(parse_checkpoint_journal(read_file(path))->entries.size(), 1u);
}

TEST_F(CheckpointOpen, LoadReverifiesAndCompacts) {
  fs::create_directories(root);
  const fs::path kept = root / "kept.txt";
  const fs::path edited = root / "edited.txt";
  write_file(kept, "abcd");
  write_file(edited, "wxyz");
  ReceiveCheckpoint saved{"incoming-1", "dev-1", "Photos", 2, 8, root.string(), {}};
  for (const fs::path &file : {kept, edited}) {
    // Digest and identity are taken while both files are as first written, so the edit further
    // down contradicts the saved entry.
    auto digest = verify_file_digest(file, 4);
    ASSERT_TRUE(digest.ok()) << digest.error();
    saved.entries[file.filename().string()] = {.sha256 = *digest, .final_path = file.string(),
                                               .temporary_path = (root / ".x.part").string(), .size = 4,
                                               .completed = true, .identity = read_file_identity(file)};
  }
  // Ten characters of a record with no line end, as a save cut off midway would leave.
  write_file(path, encode_journal(saved) + entry_line("torn", 1).substr(0, 10));
  write_file(edited, "wxy!");  // same size, new content and a new time: read again, and refused
  // Two seconds are added because the second write could fall within the same timestamp step as
  // the first, and with size and time unchanged the edit could go unnoticed.
  fs::last_write_time(edited, fs::last_write_time(edited) + std::chrono::seconds(2));
  // A rewrite cut off by the end of the program left its temporary file; others' files stay.
  const fs::path cut_off = folder / ".cp.json.0b9a4c1e-3f7d-4e2a-9c41-6d2e8f1a7b35.tmp";
  // One belongs to another checkpoint and the other lacks the long unique part, so neither matches
  // the name of this checkpoint's own temporary file.
  const fs::path others[] = {folder / ".other.json.0b9a4c1e-3f7d-4e2a-9c41-6d2e8f1a7b35.tmp",
                             folder / ".cp.json.short.tmp"};
  write_file(cut_off, "{\"record\":");
  for (const auto &other : others) write_file(other, "x");

  // Nothing lies at the older path, so there is no file to migrate. The hooks are shared atomics,
  // which lets the test switch the connection off after the first load and use the same request
  // again.
  CheckpointLoadRequest request{.older_path = folder / "older.json", .current_path = path,
                                .sender_job_id = "job-1", .offer = offer_of("incoming-1"), .peer_id = "dev-1",
                                .receive_folder = root,
                                .hooks = {std::make_shared<std::atomic<bool>>(false),
                                          std::make_shared<std::atomic<bool>>(false),
                                          std::make_shared<std::atomic<std::uint64_t>>(0)}};
  auto loaded = load_receive_checkpoint_blocking(request);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_TRUE(loaded->checkpoint.entries.at("kept.txt").completed);
  EXPECT_FALSE(loaded->checkpoint.entries.at("edited.txt").completed);
  // Only the file that proved unchanged counts: 1 of 2 files and 4 of 8 bytes.
  EXPECT_EQ(loaded->verified.files, 1u);
  EXPECT_EQ(loaded->verified.bytes, 4u);
  EXPECT_EQ(read_file(path), encode_journal(loaded->checkpoint)) << "compacted, torn line gone";
  EXPECT_FALSE(fs::exists(cut_off));
  for (const auto &other : others) EXPECT_TRUE(fs::exists(other)) << other;

  request.hooks.connection_disabled->store(true);
  auto disabled = load_receive_checkpoint_blocking(request);
  ASSERT_FALSE(disabled.ok());
  EXPECT_EQ(disabled.error(), retryable_error(kConnectionDisabledText));
}

// A checkpoint comes from disk: whatever its temporary paths say, the discard removes only hidden
// ".part" files inside the receive folder, reached without crossing a link.
TEST(CheckpointDiscard, RemovesOnlyUnfinishedTemporariesInsideTheRoot) {
  TempFolder folder;
  const fs::path root = folder / "inbox";
  const fs::path outside = folder / "outside";
  fs::create_directories(root / "sub");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "linked");
  struct Planted {
    const char *name;
    fs::path file;         // created before the discard
    std::string recorded;  // the entry's temporary_path
    bool completed;
    bool removed;
  };
  // Each case places a real file and records a path for it. The climbing path begins with the
  // root's text and the linked one lies under it by name, yet both lead outside, so comparing the
  // start of the text would not be enough. The photo lacks the hidden .part name, and the relative
  // text is left alone although its file lies in the root.
  const std::vector<Planted> planted = {
      {"unfinished", root / "sub" / ".a.part", (root / "sub" / ".a.part").string(), false, true},
      {"completed stays", root / ".done.part", (root / ".done.part").string(), true, false},
      {"outside the root", outside / ".b.part", (outside / ".b.part").string(), false, false},
      {"climbing out", outside / ".c.part", (root / ".." / "outside" / ".c.part").string(), false, false},
      {"through a link", outside / ".d.part", (root / "linked" / ".d.part").string(), false, false},
      {"not a temporary's name", root / "photo.jpg", (root / "photo.jpg").string(), false, false},
      {"relative text", root / ".e.part", ".e.part", false, false},
  };
  ReceiveCheckpoint checkpoint{"incoming-1", "dev-1", "s", 1, 1, root.string(), {}};
  for (const Planted &p : planted) {
    write_file(p.file, "keep me");
    checkpoint.entries[p.name] = {.final_path = (root / "x").string(), .temporary_path = p.recorded, .size = 7,
                                  .completed = p.completed};
  }
  const fs::path path = folder / "cp.json";
  ASSERT_TRUE(persist_receive_checkpoint(path, checkpoint, std::nullopt).ok());

  // Paths that may not be removed are passed over without failing the discard, and the checkpoint
  // itself still goes.
  EXPECT_TRUE(discard_receive_checkpoint(path, checkpoint, true).ok());
  EXPECT_FALSE(fs::exists(path));
  for (const Planted &p : planted) EXPECT_EQ(!fs::exists(p.file), p.removed) << p.name;

  // Called directly, the removal reports the refusal that the discard passes over. A file that is
  // already missing counts as removed.
  auto refused = remove_receive_temporary(root, (outside / ".b.part").string());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Refused to remove a file outside the receive folder: " + (outside / ".b.part").string());
  EXPECT_TRUE(remove_receive_temporary(root, (root / ".gone.part").string()).ok()) << "already gone";

  // Without temporaries only the checkpoint goes; a missing checkpoint is the removal's error.
  write_file(path, "x");
  write_file(root / "sub" / ".a.part", "x");
  EXPECT_TRUE(discard_receive_checkpoint(path, checkpoint, false).ok());
  EXPECT_TRUE(fs::exists(root / "sub" / ".a.part"));
  // The call before removed the checkpoint, so this one finds none.
  EXPECT_EQ(discard_receive_checkpoint(path, checkpoint, false).error(), "No such file or directory (os error 2)");
}

class RecordingSink final : public runtime::EventSink {
 public:
  // The name is copied into a string, since the view does not own its text. The lock covers emit
  // only; the test reads events after the recording call has returned.
  Status emit(std::string_view event, const nlohmann::json &payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(event, payload);
    return {};
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

TEST(CancelledReceive, OneEventAndOneHistoryRecord) {
  TempFolder folder;
  runtime::TestClock clock;
  // The state is given a pointer to the clock, so the clock is declared first and destroyed after
  // it.
  state::KestrelState state(folder / "state.json", state::StateServices{.clock = &clock}, state::LoadedIdentity{},
                            state::PersistedState{});
  RecordingSink events;
  records::TransferStart offer = offer_of("incoming-1");
  // A megabyte in the message is 1024 * 1024 bytes, so this total reads as 3.0 MB and the 1024 *
  // 1024 received as 1.0 MB.
  offer.total_bytes = 3 * 1024 * 1024;
  offer.scheduled = true;
  offer.renames = {{"a:b", "a_b"}};
  records::PairedDevice sender;
  sender.display_name = "Desk";

  ASSERT_TRUE(record_cancelled_receive(state, events, offer, sender, folder / "inbox", 1024 * 1024, 1).ok());
  const std::string detail =
      "Cancelled after receiving 1.0 MB of 3.0 MB and verifying 1 of 3 files. Completed files were kept; the "
      "incomplete file was removed.";
  ASSERT_EQ(events.events.size(), 1u);
  EXPECT_EQ(events.events[0].first, "transfer-progress");
  const auto &payload = events.events[0].second;
  EXPECT_EQ(payload["status"], "Cancelled");
  EXPECT_EQ(payload["direction"], "Received");
  EXPECT_EQ(payload["currentFile"], "Cancelled");
  EXPECT_EQ(payload["peerName"], "Desk");
  EXPECT_EQ(payload["bytesDone"], 1024 * 1024);
  EXPECT_EQ(payload["filesDone"], 1);
  EXPECT_EQ(payload["message"], detail);

  auto persisted = state.persisted.read();
  ASSERT_TRUE(persisted.ok());
  ASSERT_EQ((*persisted)->history.size(), 1u);
  // A reference into what persisted gives access to, so persisted has to stay in scope while the
  // record is read.
  const records::TransferRecord &record = (*persisted)->history[0];
  EXPECT_EQ(record.outcome, "Cancelled");
  EXPECT_EQ(record.detail, detail);
  EXPECT_EQ(record.local_path, (folder / "inbox").string());
  EXPECT_EQ(record.planned_files, 3u);
  EXPECT_EQ(record.files_transferred, 1u);
  EXPECT_EQ(record.finished_at, clock.unix_seconds());
  EXPECT_TRUE(record.scheduled);
  EXPECT_EQ(record.renamed_files, offer.renames);
  // A UUID in its usual text form is 36 characters long. Its value differs from run to run, so
  // only the length is checked.
  EXPECT_EQ(record.record_id.size(), 36u);
}

TEST(CheckpointPath, OneNamePerDeviceAndTransfer) {
  TempFolder folder;
  state::KestrelState state(folder / "app" / "state.json", state::StateServices{}, state::LoadedIdentity{},
                            state::PersistedState{});
  // The device id and the transfer id are joined by a colon and hashed, so the file name has a
  // fixed length and a slash or dots in an id cannot change the path.
  auto path = receive_checkpoint_path(state, "dev-1", "incoming-1");
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_TRUE(fs::is_directory(folder / "app" / "transfer-checkpoints"));
  EXPECT_EQ(path->parent_path(), folder / "app" / "transfer-checkpoints");
  // SHA-256 of "dev-1:incoming-1", as sha256sum gives it.
  EXPECT_EQ(path->filename(), "c1a6ea5ed55314a358051010e41cbcc3a5e527b20a3d2fec2ae417d47acf13a4.json");
  EXPECT_NE(*receive_checkpoint_path(state, "dev-1", "incoming-2"), *path);

  // A bare file name has an empty parent path, so there is no folder to hold checkpoints, and the
  // call fails instead of using the working folder.
  state::KestrelState bare("state.json", state::StateServices{}, state::LoadedIdentity{}, state::PersistedState{});
  EXPECT_EQ(receive_checkpoint_path(bare, "d", "t").error(), "Application data folder is unavailable");
}

}  // namespace receive_checkpoint_test
}  // namespace roro::transfer
