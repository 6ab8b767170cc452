#include "crypto_library.h"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace orvik::sdk::impl::crypto {

const Library& library() {
  static Library lib;
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    void* handle = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      error = std::string("The cryptography library libcrypto.so.3 cannot be loaded: ") + (why ? why : "unknown error");
      return;
    }
    std::string missing;
    auto bind = [&](const char* name, auto& slot) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, name));
      if (!slot && missing.empty()) missing = name;
    };
    decltype(&::OPENSSL_init_crypto) init = nullptr;
    bind("OPENSSL_init_crypto", init);
    bind("EVP_CIPHER_CTX_new", lib.EVP_CIPHER_CTX_new);
    bind("EVP_CIPHER_CTX_free", lib.EVP_CIPHER_CTX_free);
    bind("EVP_CIPHER_CTX_ctrl", lib.EVP_CIPHER_CTX_ctrl);
    bind("EVP_EncryptInit_ex", lib.EVP_EncryptInit_ex);
    bind("EVP_EncryptUpdate", lib.EVP_EncryptUpdate);
    bind("EVP_EncryptFinal_ex", lib.EVP_EncryptFinal_ex);
    bind("EVP_DecryptInit_ex", lib.EVP_DecryptInit_ex);
    bind("EVP_DecryptUpdate", lib.EVP_DecryptUpdate);
    bind("EVP_DecryptFinal_ex", lib.EVP_DecryptFinal_ex);
    bind("EVP_aes_256_gcm", lib.EVP_aes_256_gcm);
    bind("EVP_sha256", lib.EVP_sha256);
    bind("EVP_PKEY_CTX_new_id", lib.EVP_PKEY_CTX_new_id);
    bind("EVP_PKEY_CTX_free", lib.EVP_PKEY_CTX_free);
    bind("EVP_PKEY_derive_init", lib.EVP_PKEY_derive_init);
    bind("EVP_PKEY_derive", lib.EVP_PKEY_derive);
    bind("EVP_PKEY_CTX_set_hkdf_md", lib.EVP_PKEY_CTX_set_hkdf_md);
    bind("EVP_PKEY_CTX_set1_hkdf_salt", lib.EVP_PKEY_CTX_set1_hkdf_salt);
    bind("EVP_PKEY_CTX_set1_hkdf_key", lib.EVP_PKEY_CTX_set1_hkdf_key);
    bind("EVP_PKEY_CTX_add1_hkdf_info", lib.EVP_PKEY_CTX_add1_hkdf_info);
    bind("RAND_bytes", lib.RAND_bytes);
    bind("OPENSSL_cleanse", lib.OPENSSL_cleanse);
    if (!missing.empty()) {
      error = "The cryptography library libcrypto.so.3 is too old: it lacks " + missing;
      return;
    }
    // OpenSSL's own exit handler would run before the SDK's shutdown, while a
    // request may still be on a worker thread; the SDK shuts it down itself.
    init(OPENSSL_INIT_NO_ATEXIT, nullptr);
  });
  if (!error.empty()) throw std::runtime_error(error);
  return lib;
}

}  // namespace orvik::sdk::impl::crypto
