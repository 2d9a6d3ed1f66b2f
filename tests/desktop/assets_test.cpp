/*
 * Checks how a request path becomes a served page file, which content type and security policy go
 * with it, and how script text is hashed for that policy. Most cases run resolve_asset over a
 * small Brotli-compressed table built in the fixture. The last test takes its table from
 * build_app_context and compares it with the ui/ files in the source tree, so it depends on both
 * the build and the disk.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "desktop/shell/app_context.hpp"
#include "desktop/shell/asset_table.hpp"
#include "desktop/shell/script_hash.hpp"

namespace {

using roro::desktop::AssetEntry;
using roro::desktop::AssetTable;
using roro::desktop::resolve_asset;
using roro::desktop::script_hash_source;

// script-src stands between two other directives, so the tests can tell that hashes are added at
// the end of that directive and not at the end of the policy.
constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self'; object-src 'none'";

std::vector<unsigned char> compress(std::string_view text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // Goes in as the room in out and comes back as the number of bytes written, so out can be cut to
  // it.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    text.size(), reinterpret_cast<const uint8_t *>(text.data()),
                                    &size, out.data()));
  out.resize(size);
  return out;
}

// Binary mode keeps the line ends as stored, so the bytes can be compared with the embedded ones.
// A file that can't be opened gives an empty string, and a wrong path shows up later as a failed
// comparison.
std::string read_source(const std::string &relative) {
  std::ifstream in(std::string(RORO_SOURCE_DIR) + "/" + relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A small table with a nested document, so every fall-back has something to find.
struct AssetTableFixture : ::testing::Test {
  std::vector<std::vector<unsigned char>> blobs;
  std::vector<AssetEntry> entries;
  std::vector<std::string_view> global_hashes{"'sha256-app'"};
  std::vector<std::string_view> docs_hashes{"'sha256-docs'"};
  AssetTable table;

  AssetTableFixture() {
    // Six adds follow, so with room for 8 the outer vector doesn't reallocate while entries refer
    // to its elements.
    blobs.reserve(8);  // entries point into blobs
    add("/index.html", "<p>home</p>", {});
    // The damage test reaches this entry as index 1 in both blobs and entries, so its place in the
    // order matters.
    add("/app.js", "run();", {});
    add("/styles.css", "p{}", {});
    add("/guide.html", "<p>guide</p>", {});
    add("/docs/index.html", "<p>docs</p>", docs_hashes);
    add("/\xC3\xA9t\xC3\xA9.html", "<p>summer</p>", {});
    table = AssetTable{entries, global_hashes};
  }
  void add(std::string_view key, std::string_view body, std::span<const std::string_view> hashes) {
    blobs.push_back(compress(body));
    entries.push_back(AssetEntry{key, blobs.back(), hashes});
  }
};

TEST_F(AssetTableFixture, RequestPathsFallBackToIndex) {
  struct Case {
    const char *request;
    const char *key;
  };
  // An unknown path gets the home page, not an error. "/docs" matches neither a key nor
  // "/docs.html", so "/docs/index.html" is found; "/docs/guide" doesn't reach "/guide.html",
  // because directories aren't dropped from the path.
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index", "/index.html"},                 // + ".html"
      {"/guide", "/guide.html"},
      {"/docs", "/docs/index.html"},             // + "/index.html"
      {"/docs/", "/docs/index.html"},            // one trailing "/" removed
      {"/app.js/", "/app.js"},
      {"/app%2Ejs", "/app.js"},                  // percent-decoded
      {"/%C3%A9t%C3%A9", "/\xC3\xA9t\xC3\xA9.html"},
      {"/%E9t%E9", "/index.html"},               // invalid UTF-8 becomes U+FFFD, names nothing
      {"/%zz", "/index.html"},
      {"/missing.png", "/index.html"},
      {"/docs/guide", "/index.html"},
  };
  for (const auto &c : cases) {
    auto served = resolve_asset(table, c.request, kPolicy);
    ASSERT_TRUE(served.ok()) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
  }
}

TEST_F(AssetTableFixture, ContentTypesAndPolicyOnlyOnHtml) {
  struct Case {
    const char *request;
    const char *body;
    const char *type;
    std::optional<std::string> policy;
  };
  // Table-wide hashes come first, then the entry's own: "/docs/" gets 'sha256-app' and then
  // 'sha256-docs'. An empty policy string would not equal nullopt, so the script and style cases
  // need the policy to be absent.
  const Case cases[] = {
      {"/", "<p>home</p>", "text/html",
       "default-src 'self'; script-src 'self' 'sha256-app'; object-src 'none'"},
      {"/docs/", "<p>docs</p>", "text/html",
       "default-src 'self'; script-src 'self' 'sha256-app' 'sha256-docs'; object-src 'none'"},
      {"/app.js", "run();", "text/javascript", std::nullopt},
      {"/styles.css", "p{}", "text/css", std::nullopt},
  };
  for (const auto &c : cases) {
    auto served = resolve_asset(table, c.request, kPolicy);
    ASSERT_TRUE(served.ok()) << c.request;
    EXPECT_EQ(served->body, c.body) << c.request;
    EXPECT_EQ(served->content_type, c.type) << c.request;
    EXPECT_EQ(served->security_policy, c.policy) << c.request;
  }
}

TEST_F(AssetTableFixture, DamagedEntryIsAnErrorNotGarbage) {
  blobs[1].resize(blobs[1].size() / 2);
  // The entry still has the length from before the cut, so it must be set again from the shortened
  // blob.
  entries[1].compressed = blobs[1];
  auto served = resolve_asset(table, "/app.js", kPolicy);
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error(), "The embedded page file /app.js is damaged");
}

TEST(ScriptHash, CoversTheTextWithLfLineEnds) {
  EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // The pair CR LF counts as one LF, while a lone CR and a final line end both change the hash.
  EXPECT_EQ(script_hash_source("a();\r\nb();\r\n"), script_hash_source("a();\nb();\n"));
  EXPECT_NE(script_hash_source("a();\nb();\n"), script_hash_source("a();\nc();\n"));
  EXPECT_NE(script_hash_source("a();\rb();"), script_hash_source("a();\nb();")) << "a lone CR stays";
  EXPECT_NE(script_hash_source("a();\n"), script_hash_source("a();"));
}

// The table compiled into the program serves the ui/ files and carries the hash of the built
// app.js in the document's policy.
TEST(EmbeddedAssets, ServeTheUiFilesUnderThePolicy) {
  auto context = roro::desktop::build_app_context();
  const std::string expected_policy =
      "default-src 'self'; script-src 'self' " + script_hash_source(read_source("ui/app.js")) +
      "; connect-src 'none'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
      "object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'";
  struct Case {
    const char *request;
    const char *file;
    const char *type;
  };
  const Case cases[] = {{"/", "ui/index.html", "text/html"},
                        {"/app.js", "ui/app.js", "text/javascript"},
                        {"/styles.css", "ui/styles.css", "text/css"}};
  for (const auto &c : cases) {
    auto served = resolve_asset(*context.assets, c.request, context.security_policy);
    ASSERT_TRUE(served.ok()) << c.request;
    EXPECT_EQ(served->body, read_source(c.file)) << c.request;
    EXPECT_EQ(served->content_type, c.type);
    if (served->content_type == "text/html") EXPECT_EQ(served->security_policy, expected_policy);
    else EXPECT_EQ(served->security_policy, std::nullopt);
  }
}

}  // namespace
