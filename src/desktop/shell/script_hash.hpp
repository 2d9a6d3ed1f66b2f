// Hash sources for the security policy's "script-src": "'sha256-" + Base64(SHA-256) + "'".
// The digest covers the script with every CR LF pair turned into LF, so the same script checked
// out with either line ending gets the same hash.
#pragma once

#include <string>
#include <string_view>

namespace roro::desktop {

std::string script_hash_source(std::string_view script_text);

}  // namespace roro::desktop
