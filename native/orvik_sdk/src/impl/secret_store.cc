#include "secret_store.h"

#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "crypto_library.h"
#include "log.h"
#include "util.h"

namespace orvik::sdk::impl::secret {
namespace {

constexpr char kTarget[] = "sdk.secret";
// The password calls are synchronous on the client's interface thread: a
// keyring that does not answer quickly must not freeze the window.
constexpr guint kServiceTimeoutMs = 3000;

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.quillmor.orvik.Password",
      SECRET_SCHEMA_NONE,
      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}
constexpr char kApp[] = "com.quillmor.orvik";
constexpr char kKind[] = "login-password";

std::mutex gMu;
std::atomic<bool> gServiceMissing{false};

bool sessionBusConfigured() {
  // Without an address GIO would try to autolaunch a bus through X11, which
  // can take long or start a stray daemon; a user session always sets one.
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return true;
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (!rt || !*rt) return false;
  struct stat st{};
  return ::stat((std::string(rt) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Runs one asynchronous libsecret call on a private main context and waits
// for it at most kServiceTimeoutMs; then it is cancelled.
struct Call {
  GMainContext* ctx = nullptr;
  GCancellable* cancel = nullptr;
  bool done = false;
  bool timedOut = false;
  GAsyncResult* result = nullptr;
};

void onDone(GObject*, GAsyncResult* res, gpointer data) {
  auto* c = static_cast<Call*>(data);
  c->result = G_ASYNC_RESULT(g_object_ref(res));
  c->done = true;
}

gboolean onTimeout(gpointer data) {
  auto* c = static_cast<Call*>(data);
  c->timedOut = true;
  g_cancellable_cancel(c->cancel);
  return G_SOURCE_REMOVE;
}

template <typename Start>
GAsyncResult* runCall(Start start, bool* timedOut) {
  Call c;
  c.ctx = g_main_context_new();
  c.cancel = g_cancellable_new();
  g_main_context_push_thread_default(c.ctx);
  GSource* timer = g_timeout_source_new(kServiceTimeoutMs);
  g_source_set_callback(timer, onTimeout, &c, nullptr);
  g_source_attach(timer, c.ctx);
  start(c.cancel, onDone, &c);
  while (!c.done) g_main_context_iteration(c.ctx, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  // Let libsecret finish any clean-up it queued on this context.
  while (g_main_context_iteration(c.ctx, FALSE)) {
  }
  g_main_context_pop_thread_default(c.ctx);
  g_object_unref(c.cancel);
  g_main_context_unref(c.ctx);
  *timedOut = c.timedOut;
  return c.result;
}

void noteServiceFailure(const char* op, GError* err, bool timedOut) {
  gServiceMissing = true;
  log::warn(kTarget, std::string("Secret Service unavailable (") + op + "): " +
                         (timedOut ? "no answer in time" : (err ? err->message : "unknown error")) +
                         "; using the encrypted file");
}

enum class ServiceAnswer { kOk, kUnavailable };

ServiceAnswer serviceStore(const std::string& password) {
  bool timedOut = false;
  GAsyncResult* res = runCall(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, "ORVIK remembered password",
                              password.c_str(), c, cb, d, "application", kApp, "kind", kKind,
                              nullptr);
      },
      &timedOut);
  GError* err = nullptr;
  gboolean ok = secret_password_store_finish(res, &err);
  g_object_unref(res);
  if (!ok) {
    noteServiceFailure("store", err, timedOut);
    if (err) g_error_free(err);
    return ServiceAnswer::kUnavailable;
  }
  return ServiceAnswer::kOk;
}

ServiceAnswer serviceClear() {
  bool timedOut = false;
  GAsyncResult* res = runCall(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_password_clear(schema(), c, cb, d, "application", kApp, "kind", kKind, nullptr);
      },
      &timedOut);
  GError* err = nullptr;
  secret_password_clear_finish(res, &err);  // false without error: nothing was stored
  g_object_unref(res);
  if (err) {
    noteServiceFailure("clear", err, timedOut);
    g_error_free(err);
    return ServiceAnswer::kUnavailable;
  }
  return ServiceAnswer::kOk;
}

// nullopt: the service did not answer; "" : it holds no password.
std::optional<std::string> serviceLookup() {
  bool timedOut = false;
  GAsyncResult* res = runCall(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_password_lookup(schema(), c, cb, d, "application", kApp, "kind", kKind, nullptr);
      },
      &timedOut);
  GError* err = nullptr;
  gchar* pw = secret_password_lookup_finish(res, &err);
  g_object_unref(res);
  if (err) {
    noteServiceFailure("lookup", err, timedOut);
    g_error_free(err);
    return std::nullopt;
  }
  std::string out = pw ? pw : "";
  if (pw) secret_password_free(pw);
  return out;
}

bool serviceUsable() { return !gServiceMissing && sessionBusConfigured(); }

// ---- encrypted file -----------------------------------------------------------
// Layout: magic "ORVKPW1\n" | salt 16 | nonce 12 | tag 16 | ciphertext.

constexpr char kMagic[] = "ORVKPW1\n";
constexpr size_t kMagicLen = 8, kSaltLen = 16, kNonceLen = 12, kTagLen = 16;

std::string machineSecret() {
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    try {
      if (auto id = readFile(p)) {
        while (!id->empty() && (id->back() == '\n' || id->back() == ' ')) id->pop_back();
        if (!id->empty()) return *id;
      }
    } catch (...) {
    }
  }
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return std::string("host:") + host;
}

bool deriveKey(const uint8_t* salt, uint8_t key[32]) {
  std::string ikm = machineSecret() + ":" + std::to_string(::getuid());
  static const char kInfo[] = "orvik remembered password v1";
  EVP_PKEY_CTX* ctx = ossl().EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (!ctx) return false;
  size_t len = 32;
  bool ok = ossl().EVP_PKEY_derive_init(ctx) > 0 && ossl().EVP_PKEY_CTX_set_hkdf_md(ctx, ossl().EVP_sha256()) > 0 &&
            ossl().EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt, kSaltLen) > 0 &&
            ossl().EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const uint8_t*>(ikm.data()),
                                       static_cast<int>(ikm.size())) > 0 &&
            ossl().EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const uint8_t*>(kInfo),
                                        sizeof kInfo - 1) > 0 &&
            ossl().EVP_PKEY_derive(ctx, key, &len) > 0 && len == 32;
  ossl().EVP_PKEY_CTX_free(ctx);
  ossl().OPENSSL_cleanse(ikm.data(), ikm.size());
  return ok;
}

std::string fileStore(const std::string& password) {
  if (password.empty()) {
    if (::unlink(filePath().c_str()) != 0 && errno != ENOENT)
      return std::string("cannot remove the password file: ") + std::strerror(errno);
    return "";
  }
  uint8_t salt[kSaltLen], nonce[kNonceLen], key[32], tag[kTagLen];
  if (ossl().RAND_bytes(salt, kSaltLen) != 1 || ossl().RAND_bytes(nonce, kNonceLen) != 1 || !deriveKey(salt, key))
    return "cannot derive the password key";
  std::vector<uint8_t> ct(password.size() + 16);
  int len = 0, fin = 0;
  EVP_CIPHER_CTX* c = ossl().EVP_CIPHER_CTX_new();
  bool ok = c && ossl().EVP_EncryptInit_ex(c, ossl().EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            ossl().EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            ossl().EVP_EncryptInit_ex(c, nullptr, nullptr, key, nonce) == 1 &&
            ossl().EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const uint8_t*>(kMagic),
                              kMagicLen) == 1 &&
            ossl().EVP_EncryptUpdate(c, ct.data(), &len, reinterpret_cast<const uint8_t*>(password.data()),
                              static_cast<int>(password.size())) == 1 &&
            ossl().EVP_EncryptFinal_ex(c, ct.data() + len, &fin) == 1 &&
            ossl().EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagLen, tag) == 1;
  ossl().EVP_CIPHER_CTX_free(c);
  ossl().OPENSSL_cleanse(key, sizeof key);
  if (!ok) return "cannot encrypt the password";
  ct.resize(static_cast<size_t>(len + fin));
  std::string blob(kMagic, kMagicLen);
  blob.append(reinterpret_cast<char*>(salt), kSaltLen);
  blob.append(reinterpret_cast<char*>(nonce), kNonceLen);
  blob.append(reinterpret_cast<char*>(tag), kTagLen);
  blob.append(reinterpret_cast<char*>(ct.data()), ct.size());
  try {
    writeFileAtomic(filePath(), blob);
  } catch (const std::exception& e) {
    return std::string("cannot write the password file: ") + e.what();
  }
  return "";
}

std::string fileLoad() {
  std::optional<std::string> blob;
  try {
    blob = readFile(filePath());
  } catch (const std::exception& e) {
    log::error(kTarget, std::string("Cannot read the password file: ") + e.what());
    return "";
  }
  if (!blob) return "";
  const size_t head = kMagicLen + kSaltLen + kNonceLen + kTagLen;
  if (blob->size() < head || blob->compare(0, kMagicLen, kMagic, kMagicLen) != 0) {
    log::error(kTarget, "The password file is not in the expected format; ignoring it");
    return "";
  }
  auto* p = reinterpret_cast<const uint8_t*>(blob->data());
  const uint8_t* salt = p + kMagicLen;
  const uint8_t* nonce = salt + kSaltLen;
  const uint8_t* tag = nonce + kNonceLen;
  const uint8_t* ct = tag + kTagLen;
  size_t ctLen = blob->size() - head;
  uint8_t key[32];
  if (!deriveKey(salt, key)) return "";
  std::string out(ctLen + 16, '\0');
  int len = 0, fin = 0;
  EVP_CIPHER_CTX* c = ossl().EVP_CIPHER_CTX_new();
  bool ok = c && ossl().EVP_DecryptInit_ex(c, ossl().EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            ossl().EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            ossl().EVP_DecryptInit_ex(c, nullptr, nullptr, key, nonce) == 1 &&
            ossl().EVP_DecryptUpdate(c, nullptr, &len, reinterpret_cast<const uint8_t*>(kMagic),
                              kMagicLen) == 1 &&
            ossl().EVP_DecryptUpdate(c, reinterpret_cast<uint8_t*>(out.data()), &len, ct,
                              static_cast<int>(ctLen)) == 1 &&
            ossl().EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagLen, const_cast<uint8_t*>(tag)) == 1 &&
            ossl().EVP_DecryptFinal_ex(c, reinterpret_cast<uint8_t*>(out.data()) + len, &fin) == 1;
  ossl().EVP_CIPHER_CTX_free(c);
  ossl().OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    ossl().OPENSSL_cleanse(out.data(), out.size());
    // Copied from another machine or account, or altered: it cannot be ours.
    log::error(kTarget, "The password file cannot be decrypted on this machine; ignoring it");
    return "";
  }
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

}  // namespace

std::string filePath() { return configDir() + "/password.enc"; }

void resetServiceProbe() { gServiceMissing = false; }

std::string storePassword(const std::string& password) {
  std::lock_guard lock(gMu);
  if (serviceUsable()) {
    ServiceAnswer a = password.empty() ? serviceClear() : serviceStore(password);
    if (a == ServiceAnswer::kOk) {
      // Only one copy may exist, or an old one could come back later.
      std::string err = fileStore("");
      if (!err.empty()) log::warn(kTarget, err);
      return "";
    }
  }
  return fileStore(password);
}

std::string loadPassword() {
  std::lock_guard lock(gMu);
  if (serviceUsable()) {
    if (auto pw = serviceLookup(); pw && !pw->empty()) return *pw;
  }
  return fileLoad();
}

}  // namespace orvik::sdk::impl::secret
