#pragma once
#include <string>
#include <string_view>

#include "common/error.h"

// AES-256-GCM over OpenSSL's EVP interface.
namespace common {

inline constexpr size_t kAESGCMKeySize = 32;
inline constexpr size_t kAESGCMNonceSize = 12;
inline constexpr size_t kAESGCMTagSize = 16;

// Ciphertext (as long as the plain text) followed by the 16-byte tag.
Result<std::string> AESGCMSeal(std::string_view key, std::string_view nonce, std::string_view plain,
                               std::string_view aad);
// Opens ciphertext followed by its tag; a wrong key, nonce, data or tag fails authentication.
Result<std::string> AESGCMOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad);

}  // namespace common
