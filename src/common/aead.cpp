#include "common/aead.h"

#include <openssl/evp.h>

#include <memory>

namespace common {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Status CheckSizes(std::string_view key, std::string_view nonce) {
  if (key.size() != kAESGCMKeySize) return Fail("cipher: invalid key size");
  if (nonce.size() != kAESGCMNonceSize) return Fail("cipher: incorrect nonce length given to GCM");
  return Ok();
}

}  // namespace

Result<std::string> AESGCMSeal(std::string_view key, std::string_view nonce, std::string_view plain,
                               std::string_view aad) {
  if (auto st = CheckSizes(key, nonce); !st) return Fail(st.error());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return Fail("cipher: out of memory");
  int len = 0;
  std::string out(plain.size() + kAESGCMTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1) {
    return Fail("cipher: init failed");
  }
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) != 1) {
    return Fail("cipher: additional data failed");
  }
  int written = 0;
  if (!plain.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), dst, &len, Bytes(plain), static_cast<int>(plain.size())) != 1) {
      return Fail("cipher: encrypt failed");
    }
    written = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), dst + written, &len) != 1) return Fail("cipher: encrypt failed");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAESGCMTagSize), dst + plain.size()) != 1) {
    return Fail("cipher: tag failed");
  }
  return out;
}

Result<std::string> AESGCMOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad) {
  if (auto st = CheckSizes(key, nonce); !st) return Fail(st.error());
  if (sealed.size() < kAESGCMTagSize) return Fail("cipher: message authentication failed");
  const std::string_view cipher = sealed.substr(0, sealed.size() - kAESGCMTagSize);
  std::string tag(sealed.substr(cipher.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return Fail("cipher: out of memory");
  int len = 0;
  std::string out(cipher.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1) {
    return Fail("cipher: init failed");
  }
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) != 1) {
    return Fail("cipher: message authentication failed");
  }
  int written = 0;
  if (!cipher.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), dst, &len, Bytes(cipher), static_cast<int>(cipher.size())) != 1) {
      return Fail("cipher: message authentication failed");
    }
    written = len;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + written, &len) != 1) {
    return Fail("cipher: message authentication failed");
  }
  return out;
}

}  // namespace common
