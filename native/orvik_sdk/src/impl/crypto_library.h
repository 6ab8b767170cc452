#pragma once
// OpenSSL's libcrypto, opened when the SDK first seals, opens or derives
// something instead of being linked: loaded and relocated at every start it
// costs the client about 1.5 MB of memory, and most starts never need it.
// Only its declarations are used at build time.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::sdk::impl::crypto {

// The members carry the functions' own names, so that a call reads as it
// would against the linked library: `ossl().EVP_CIPHER_CTX_new()`.
struct Library {
  decltype(&::EVP_CIPHER_CTX_new) EVP_CIPHER_CTX_new;
  decltype(&::EVP_CIPHER_CTX_free) EVP_CIPHER_CTX_free;
  decltype(&::EVP_CIPHER_CTX_ctrl) EVP_CIPHER_CTX_ctrl;
  decltype(&::EVP_EncryptInit_ex) EVP_EncryptInit_ex;
  decltype(&::EVP_EncryptUpdate) EVP_EncryptUpdate;
  decltype(&::EVP_EncryptFinal_ex) EVP_EncryptFinal_ex;
  decltype(&::EVP_DecryptInit_ex) EVP_DecryptInit_ex;
  decltype(&::EVP_DecryptUpdate) EVP_DecryptUpdate;
  decltype(&::EVP_DecryptFinal_ex) EVP_DecryptFinal_ex;
  decltype(&::EVP_aes_256_gcm) EVP_aes_256_gcm;
  decltype(&::EVP_sha256) EVP_sha256;
  decltype(&::EVP_PKEY_CTX_new_id) EVP_PKEY_CTX_new_id;
  decltype(&::EVP_PKEY_CTX_free) EVP_PKEY_CTX_free;
  decltype(&::EVP_PKEY_derive_init) EVP_PKEY_derive_init;
  decltype(&::EVP_PKEY_derive) EVP_PKEY_derive;
  decltype(&::EVP_PKEY_CTX_set_hkdf_md) EVP_PKEY_CTX_set_hkdf_md;
  decltype(&::EVP_PKEY_CTX_set1_hkdf_salt) EVP_PKEY_CTX_set1_hkdf_salt;
  decltype(&::EVP_PKEY_CTX_set1_hkdf_key) EVP_PKEY_CTX_set1_hkdf_key;
  decltype(&::EVP_PKEY_CTX_add1_hkdf_info) EVP_PKEY_CTX_add1_hkdf_info;
  decltype(&::RAND_bytes) RAND_bytes;
  decltype(&::OPENSSL_cleanse) OPENSSL_cleanse;
};

// The library, opened and set up at the first call (from any thread).
// Throws std::runtime_error, at this and every later call, when it cannot be
// opened.
const Library& library();

constexpr int kGcmNonceLen = 12, kGcmTagLen = 16;

// AES-256-GCM with a 32-byte key, a 12-byte nonce, additional data `aad` and
// a 16-byte tag: encrypting writes `tag`, decrypting checks it. Empty when it
// fails, a wrong key or altered data included. Throws as library() does.
std::optional<std::string> aes256gcm(bool encrypt, const uint8_t* key, const uint8_t* nonce, std::string_view aad,
                                     std::string_view in, uint8_t* tag);

}  // namespace orvik::sdk::impl::crypto

namespace orvik::sdk::impl {
inline const crypto::Library& ossl() { return crypto::library(); }
}  // namespace orvik::sdk::impl
