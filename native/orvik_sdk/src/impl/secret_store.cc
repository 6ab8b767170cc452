/*
 * Saves and recalls one password, through libsecret where that works and otherwise through an
 * encrypted file in the configuration directory. storePassword and loadPassword take the same
 * mutex, ask serviceUsable, and then go to the service or file helpers. The service helpers give
 * their asynchronous call to runCall, which turns it into a blocking one with a time limit. A
 * failed service call sets gServiceMissing, so later calls go straight to the file until
 * resetServiceProbe clears it. fileStore and fileLoad share one byte layout and one key
 * derivation, so the two must change together.
 */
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

// Static, so the pointer given to libsecret stays valid during asynchronous calls. The entry with
// a null name ends the attribute list.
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
// Store, lookup and clear all pass this pair of attributes; after a change here, an item saved
// under the old values would no longer match.
constexpr char kApp[] = "com.quillmor.orvik";
constexpr char kKind[] = "login-password";

std::mutex gMu;
// Atomic because resetServiceProbe writes it without taking gMu.
std::atomic<bool> gServiceMissing{false};

bool sessionBusConfigured() {
  // Without an address GIO would try to autolaunch a bus through X11, which
  // can take long or start a stray daemon; a user session always sets one.
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return true;
  // With no address set, a socket named "bus" in the runtime directory counts as a session bus; a
  // plain file of that name does not.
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
  // A reference taken in onDone and handed on by runCall; whoever calls runCall must unref it.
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
  // Cancelling does not end the wait by itself: the call still completes through onDone, normally
  // with a cancellation error, and that sets done.
  g_cancellable_cancel(c->cancel);
  return G_SOURCE_REMOVE;
}

template <typename Start>
GAsyncResult* runCall(Start start, bool* timedOut) {
  // Both callbacks write to this stack object, so the loop below waits for done even after a
  // timeout. Returning earlier would leave a pending callback with a dangling pointer.
  Call c;
  c.ctx = g_main_context_new();
  c.cancel = g_cancellable_new();
  // Must come before start: GIO delivers a completion to the context that was the thread's default
  // when the call began, and the loop below iterates this context alone.
  g_main_context_push_thread_default(c.ctx);
  GSource* timer = g_timeout_source_new(kServiceTimeoutMs);
  g_source_set_callback(timer, onTimeout, &c, nullptr);
  g_source_attach(timer, c.ctx);
  start(c.cancel, onDone, &c);
  while (!c.done) g_main_context_iteration(c.ctx, TRUE);
  // Gone before the draining loop, so a late timer cannot fire there and mark a finished call as
  // timed out.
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

// A timeout is named ahead of err, because the error it leads to would merely speak of a cancelled
// operation. err stays owned by the caller.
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
  // Null without an error means no matching item. The text is copied before secret_password_free
  // releases the buffer.
  std::string out = pw ? pw : "";
  if (pw) secret_password_free(pw);
  return out;
}

bool serviceUsable() { return !gServiceMissing && sessionBusConfigured(); }

// ---- encrypted file -----------------------------------------------------------
// Layout: magic "ORVKPW1\n" | salt 16 | nonce 12 | tag 16 | ciphertext.

constexpr char kMagic[] = "ORVKPW1\n";
// kMagicLen leaves out the literal's terminating zero. With the sizes in the layout above, the
// ciphertext starts at byte 8 + 16 + 12 + 16 = 52.
constexpr size_t kMagicLen = 8, kSaltLen = 16, kNonceLen = crypto::kGcmNonceLen, kTagLen = crypto::kGcmTagLen;

// Returns the first non-empty id, trimmed so that a trailing newline does not alter the key; an
// unreadable file just moves on to the next. With neither file usable the host name stands in, and
// renaming the host then makes an existing password file undecryptable.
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
  // The last byte is kept back from gethostname, so the name stays terminated even when it is cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return std::string("host:") + host;
}

// HKDF with SHA-256 over the machine secret, the user id and the salt. Equal inputs give an equal
// key, which is how fileLoad rebuilds it from the stored salt; changing ikm or kInfo locks out
// existing files.
bool deriveKey(const uint8_t* salt, uint8_t key[32]) {
  std::string ikm = machineSecret() + ":" + std::to_string(::getuid());
  static const char kInfo[] = "orvik remembered password v1";
  const crypto::Library& c = ossl();
  EVP_PKEY_CTX* ctx = c.EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (!ctx) return false;
  size_t len = 32;
  // The chain stops at the first failing step; the context is freed and ikm wiped on either
  // outcome.
  bool ok = c.EVP_PKEY_derive_init(ctx) > 0 && c.EVP_PKEY_CTX_set_hkdf_md(ctx, c.EVP_sha256()) > 0 &&
            c.EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt, kSaltLen) > 0 &&
            c.EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const uint8_t*>(ikm.data()),
                                         static_cast<int>(ikm.size())) > 0 &&
            c.EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const uint8_t*>(kInfo), sizeof kInfo - 1) > 0 &&
            c.EVP_PKEY_derive(ctx, key, &len) > 0 && len == 32;
  c.EVP_PKEY_CTX_free(ctx);
  c.OPENSSL_cleanse(ikm.data(), ikm.size());
  return ok;
}

std::string fileStore(const std::string& password) {
  if (password.empty()) {
    // A file that is already absent counts as success, so forgetting twice is no error.
    if (::unlink(filePath().c_str()) != 0 && errno != ENOENT)
      return std::string("cannot remove the password file: ") + std::strerror(errno);
    return "";
  }
  uint8_t salt[kSaltLen], nonce[kNonceLen], key[32], tag[kTagLen];
  // Salt and nonce are drawn anew for each write, since GCM must not use one key and nonce for two
  // messages.
  if (ossl().RAND_bytes(salt, kSaltLen) != 1 || ossl().RAND_bytes(nonce, kNonceLen) != 1 || !deriveKey(salt, key))
    return "cannot derive the password key";
  auto ct = crypto::aes256gcm(true, key, nonce, std::string_view(kMagic, kMagicLen), password, tag);
  // Wiped before the result is checked, so a failed encryption leaves no key behind either.
  ossl().OPENSSL_cleanse(key, sizeof key);
  if (!ct) return "cannot encrypt the password";
  // This order must match the pointer steps in fileLoad.
  std::string blob(kMagic, kMagicLen);
  blob.append(reinterpret_cast<char*>(salt), kSaltLen);
  blob.append(reinterpret_cast<char*>(nonce), kNonceLen);
  blob.append(reinterpret_cast<char*>(tag), kTagLen);
  blob.append(*ct);
  try {
    writeFileAtomic(filePath(), blob);
  } catch (const std::exception& e) {
    return std::string("cannot write the password file: ") + e.what();
  }
  return "";
}

std::string fileLoad() {
  // A file left readable by others (copied in, or written by an older build)
  // is closed up before its contents are used, as the configuration is.
  tightenMode(configDir(), 0700);
  tightenMode(filePath(), 0600);
  std::optional<std::string> blob;
  try {
    blob = readFile(filePath());
  } catch (const std::exception& e) {
    log::error(kTarget, std::string("Cannot read the password file: ") + e.what());
    return "";
  }
  if (!blob) return "";
  const size_t head = kMagicLen + kSaltLen + kNonceLen + kTagLen;
  // The size is tested first, so the pointers below stay inside the blob and ctLen cannot wrap
  // below zero: 60 bytes give 60 - 52 = 8 of ciphertext.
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
  auto out = crypto::aes256gcm(false, key, nonce, std::string_view(kMagic, kMagicLen),
                               std::string_view(reinterpret_cast<const char*>(ct), ctLen), const_cast<uint8_t*>(tag));
  ossl().OPENSSL_cleanse(key, sizeof key);
  if (!out) {
    // Copied from another machine or account, or altered: it cannot be ours.
    log::error(kTarget, "The password file cannot be decrypted on this machine; ignoring it");
    return "";
  }
  return *out;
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
      // The service already did its part, so a file that cannot be removed is logged and not
      // returned as a failure.
      if (!err.empty()) log::warn(kTarget, err);
      return "";
    }
  }
  // Reached when the service is unusable or has just failed.
  return fileStore(password);
}

std::string loadPassword() {
  std::lock_guard lock(gMu);
  if (serviceUsable()) {
    // An empty answer falls through just like no answer: the password may sit in the file from a
    // time when the service was unavailable.
    if (auto pw = serviceLookup(); pw && !pw->empty()) return *pw;
  }
  return fileLoad();
}

}  // namespace orvik::sdk::impl::secret
