// The page's files, compiled into the program Brotli-compressed, and their serving: the lookup
// with its fall-backs, the content type by extension, and the content security policy (with the
// table's script hashes in "script-src") on HTML documents only.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace roro::desktop {

struct AssetEntry {
  std::string_view key;                     // "/index.html": leading "/", "/" separators
  std::span<const unsigned char> compressed;  // one complete Brotli stream
  std::span<const std::string_view> own_script_hashes;  // HTML documents only
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> global_script_hashes;  // added to every HTML document
};

// The table built from ui/ at build time.
const AssetTable &embedded_assets();

struct ServedAsset {
  std::string key;
  std::string body;
  std::string content_type;
  std::optional<std::string> security_policy;  // the Content-Security-Policy header
};

// Serves a request path of the page's origin. Removes one trailing "/", percent-decodes (invalid
// UTF-8 becomes U+FFFD), then tries the path, the path + ".html", the path + "/index.html" and
// finally "/index.html". `policy` is the base policy whose "script-src" gets the hashes. Fails
// only when the table has no "/index.html" or an entry does not decompress.
Result<ServedAsset> resolve_asset(const AssetTable &table, std::string_view request_path,
                                  std::string_view policy);

// `policy` with `hashes` appended to its "script-src" directive.
std::string policy_with_script_hashes(std::string_view policy,
                                      std::span<const std::string_view> hashes);

}  // namespace roro::desktop
