#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Thin wrappers over OpenSSL's EVP interfaces.
namespace common {

std::string Sha1(std::string_view data);                              // 20 raw bytes
std::string Sha1Hex(std::string_view data);                           // 40 lowercase hex digits
std::string Sha256(std::string_view data);                            // 32 raw bytes
std::string HmacSha256(std::string_view key, std::string_view data);  // 32 raw bytes
std::string HexLower(std::string_view bytes);
// Bytes from the system's secure random source; empty on failure.
std::string RandomBytes(size_t n);

}  // namespace common
