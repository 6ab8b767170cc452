/*
 * Loads OpenSSL's libcrypto at run time and runs AES-256-GCM through the function pointers it
 * binds. The first call to library() fills one process-wide table, and later calls reuse that
 * table or throw the same load error. aes256gcm() fetches the table before anything else, so a
 * missing library surfaces as an exception, while a failed cipher step gives an empty optional.
 */
#include "crypto_library.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include "shared_library.h"

namespace orvik::sdk::impl::crypto {

const Library& library() {
  static Library lib;
  static std::string error;
  static std::once_flag once;
  // Concurrent first callers wait here until the table is filled, so none sees it half bound. The
  // error text is kept in a static because the lambda runs once but each later call must still
  // report the failure.
  std::call_once(once, [] {
    SharedLibrary so("libcrypto.so.3", "The cryptography library");
    decltype(&::OPENSSL_init_crypto) init = nullptr;
    so.bind("OPENSSL_init_crypto", init);
    so.bind("EVP_CIPHER_CTX_new", lib.EVP_CIPHER_CTX_new);
    so.bind("EVP_CIPHER_CTX_free", lib.EVP_CIPHER_CTX_free);
    so.bind("EVP_CIPHER_CTX_ctrl", lib.EVP_CIPHER_CTX_ctrl);
    so.bind("EVP_EncryptInit_ex", lib.EVP_EncryptInit_ex);
    so.bind("EVP_EncryptUpdate", lib.EVP_EncryptUpdate);
    so.bind("EVP_EncryptFinal_ex", lib.EVP_EncryptFinal_ex);
    so.bind("EVP_DecryptInit_ex", lib.EVP_DecryptInit_ex);
    so.bind("EVP_DecryptUpdate", lib.EVP_DecryptUpdate);
    so.bind("EVP_DecryptFinal_ex", lib.EVP_DecryptFinal_ex);
    so.bind("EVP_aes_256_gcm", lib.EVP_aes_256_gcm);
    so.bind("EVP_sha256", lib.EVP_sha256);
    so.bind("EVP_PKEY_CTX_new_id", lib.EVP_PKEY_CTX_new_id);
    so.bind("EVP_PKEY_CTX_free", lib.EVP_PKEY_CTX_free);
    so.bind("EVP_PKEY_derive_init", lib.EVP_PKEY_derive_init);
    so.bind("EVP_PKEY_derive", lib.EVP_PKEY_derive);
    so.bind("EVP_PKEY_CTX_set_hkdf_md", lib.EVP_PKEY_CTX_set_hkdf_md);
    so.bind("EVP_PKEY_CTX_set1_hkdf_salt", lib.EVP_PKEY_CTX_set1_hkdf_salt);
    so.bind("EVP_PKEY_CTX_set1_hkdf_key", lib.EVP_PKEY_CTX_set1_hkdf_key);
    so.bind("EVP_PKEY_CTX_add1_hkdf_info", lib.EVP_PKEY_CTX_add1_hkdf_info);
    so.bind("RAND_bytes", lib.RAND_bytes);
    so.bind("OPENSSL_cleanse", lib.OPENSSL_cleanse);
    error = so.error();
    // OpenSSL's own exit handler would run before the SDK's shutdown, while a
    // request may still be on a worker thread; the SDK shuts it down itself.
    if (error.empty()) init(OPENSSL_INIT_NO_ATEXIT, nullptr);
  });
  if (!error.empty()) throw std::runtime_error(error);
  return lib;
}

// The tag travels apart from the returned text: encryption writes kGcmTagLen bytes to it,
// decryption reads them from it. The key must hold 32 bytes and the nonce kGcmNonceLen.
std::optional<std::string> aes256gcm(bool encrypt, const uint8_t* key, const uint8_t* nonce, std::string_view aad,
                                     std::string_view in, uint8_t* tag) {
  const Library& c = library();
  std::string out(in.size() + 16, '\0');
  int len = 0, fin = 0;
  EVP_CIPHER_CTX* ctx = c.EVP_CIPHER_CTX_new();
  auto* inb = reinterpret_cast<const uint8_t*>(in.data());
  auto* outb = reinterpret_cast<uint8_t*>(out.data());
  auto* aadb = reinterpret_cast<const uint8_t*>(aad.data());
  // The cipher is chosen first without key or nonce, because the nonce length must be set before
  // the nonce is read. A null context short-circuits the chain.
  bool ok = ctx &&
            (encrypt ? c.EVP_EncryptInit_ex(ctx, c.EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                     : c.EVP_DecryptInit_ex(ctx, c.EVP_aes_256_gcm(), nullptr, nullptr, nullptr)) == 1 &&
            c.EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kGcmNonceLen, nullptr) == 1;
  if (ok && encrypt) {
    // A null output buffer marks the input as additional data, authenticated but not encrypted.
    // The second update overwrites len, so only text bytes are counted.
    ok = c.EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nonce) == 1 &&
         c.EVP_EncryptUpdate(ctx, nullptr, &len, aadb, static_cast<int>(aad.size())) == 1 &&
         c.EVP_EncryptUpdate(ctx, outb, &len, inb, static_cast<int>(in.size())) == 1 &&
         c.EVP_EncryptFinal_ex(ctx, outb + len, &fin) == 1 &&
         c.EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagLen, tag) == 1;
  } else if (ok) {
    // The expected tag has to be set before the final call, which is where it is compared.
    ok = c.EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, nonce) == 1 &&
         c.EVP_DecryptUpdate(ctx, nullptr, &len, aadb, static_cast<int>(aad.size())) == 1 &&
         c.EVP_DecryptUpdate(ctx, outb, &len, inb, static_cast<int>(in.size())) == 1 &&
         c.EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagLen, tag) == 1 &&
         c.EVP_DecryptFinal_ex(ctx, outb + len, &fin) == 1;
  }
  c.EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // A failed open may have written unauthenticated plain text.
    c.OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  // GCM adds no padding: 5 bytes in give a 21-byte buffer, len 5 and fin 0, cut back to 5.
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

}  // namespace orvik::sdk::impl::crypto
