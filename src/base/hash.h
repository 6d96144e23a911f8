#pragma once
#include <string>
#include <string_view>

namespace kelvanto::base {

std::string Sha1Hex(std::string_view data);    // 40 lower-case hex characters
std::string Sha256Hex(std::string_view data);  // 64 lower-case hex characters
std::string Sha256Raw(std::string_view data);  // 32 bytes
std::string HmacSha256Hex(std::string_view key, std::string_view data);
std::string HmacSha256Raw(std::string_view key, std::string_view data);
std::string HexEncode(std::string_view bytes);
std::string Base64Encode(std::string_view bytes);
// Standard alphabet, padding optional; false on bad input.
bool Base64Decode(std::string_view text, std::string* out);

}  // namespace kelvanto::base
