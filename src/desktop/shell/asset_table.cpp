/*
 * Turns a request path into a page file ready to send. resolve_asset lets lookup clean the path
 * and pick a table entry, decompress unpack it and content_type_of read its extension; HTML
 * documents also get the policy extended with script hashes. A failure at a step comes back as an
 * error result. Nothing is cached between calls, so each request decompresses its entry afresh.
 */
#include "desktop/shell/asset_table.hpp"

#include <brotli/decode.h>

#include <array>
#include <vector>

namespace roro::desktop {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it stays as it is: "a%20b" becomes "a b", while "50%" and
// "%zz" come back unchanged. The result may hold arbitrary bytes, so lookup passes it through
// repair_utf8.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return bytes;
}

// Length of the valid UTF-8 sequence at `at`, or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  // Leads 0x80 to 0xC1 give 0: they are continuation bytes or could start only overlong forms.
  // Leads above 0xF4 fall into the 3 branch here, so the next line has to turn them away by value.
  std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (lead > 0xF4 || length == 0 || at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  unsigned char second = byte(at + 1);
  if (lead == 0xE0 && second < 0xA0) return 0;   // overlong
  if (lead == 0xED && second > 0x9F) return 0;   // surrogate
  if (lead == 0xF0 && second < 0x90) return 0;   // overlong
  if (lead == 0xF4 && second > 0x8F) return 0;   // beyond U+10FFFF
  return length;
}

std::string repair_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t length = utf8_sequence_length(bytes, i);
    // One bad byte is replaced and the scan resumes at the next, so a three-byte sequence cut off
    // after two bytes gives two replacement characters.
    if (length == 0) {
      text += kReplacement;
      ++i;
    } else {
      text.append(bytes.substr(i, length));
      i += length;
    }
  }
  return text;
}

const AssetEntry *find_entry(const AssetTable &table, std::string_view key) {
  for (const auto &entry : table.entries) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

const AssetEntry *lookup(const AssetTable &table, std::string_view request_path) {
  // Cut before decoding, so a trailing "%2F" is not removed. "/" itself becomes empty and goes
  // straight to the index page.
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = repair_utf8(percent_decode(request_path));
  if (path.empty()) return find_entry(table, "/index.html");
  if (path.front() == '/') path.erase(0, 1);
  // "/about" tries "/about", "/about.html" and "/about/index.html"; the exact key comes first so
  // that a real file wins over the guesses.
  for (std::string_view suffix : {"", ".html", "/index.html"}) {
    if (const AssetEntry *entry = find_entry(table, "/" + path + std::string(suffix))) return entry;
  }
  // Unknown paths get the index page rather than an error; null comes back only when the table
  // lacks that entry too.
  return find_entry(table, "/index.html");
}

Result<std::string> decompress(const AssetEntry &entry) {
  BrotliDecoderState *decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (decoder == nullptr) return fail("Out of memory while serving " + std::string(entry.key));
  std::string body;
  const std::uint8_t *next_in = entry.compressed.data();
  std::size_t available_in = entry.compressed.size();
  BrotliDecoderResult state = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::array<std::uint8_t, 16384> chunk;
  // The decoder has the whole input from the start, so a request for more input means a truncated
  // stream and ends the loop just as an error does.
  while (state == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t *next_out = chunk.data();
    std::size_t available_out = chunk.size();
    state = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out,
                                          &next_out, nullptr);
    body.append(reinterpret_cast<const char *>(chunk.data()), chunk.size() - available_out);
  }
  BrotliDecoderDestroyInstance(decoder);
  // Success with input left over is refused too: bytes after the end of the stream mean that the
  // entry is not one complete stream.
  if (state != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
    return fail("The embedded page file " + std::string(entry.key) + " is damaged");
  }
  return body;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string content_type_of(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".js")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  return "application/octet-stream";
}

}  // namespace

std::string policy_with_script_hashes(std::string_view policy,
                                      std::span<const std::string_view> hashes) {
  std::string result;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find("; ", start);
    // The last directive has no "; " after it and runs to the end; start then becomes size + 2 and
    // the loop stops. With hashes h1 and h2, "default-src 'self'; script-src 'self'" becomes
    // "default-src 'self'; script-src 'self' h1 h2". Without a script-src directive the hashes are
    // added nowhere.
    if (end == std::string_view::npos) end = policy.size();
    std::string directive(policy.substr(start, end - start));
    if (directive.starts_with("script-src")) {
      for (auto hash : hashes) directive += " " + std::string(hash);
    }
    if (!result.empty()) result += "; ";
    result += directive;
    start = end + 2;
  }
  return result;
}

Result<ServedAsset> resolve_asset(const AssetTable &table, std::string_view request_path,
                                  std::string_view policy) {
  const AssetEntry *entry = lookup(table, request_path);
  if (entry == nullptr) return fail("The embedded page is missing its index.html");
  auto body = decompress(*entry);
  if (!body) return fail(body.error());
  ServedAsset served{std::string(entry->key), std::move(*body), content_type_of(entry->key), {}};
  if (ends_with(entry->key, ".html")) {
    std::vector<std::string_view> hashes(table.global_script_hashes.begin(),
                                         table.global_script_hashes.end());
    hashes.insert(hashes.end(), entry->own_script_hashes.begin(), entry->own_script_hashes.end());
    served.security_policy = policy_with_script_hashes(policy, hashes);
  }
  return served;
}

}  // namespace roro::desktop
