/*
 * Builds a two-certificate chain with OpenSSL and keeps the result per name. testCertificates()
 * makes a CA key and a self-signed CA, then a server key and a certificate signed by that CA,
 * writes three PEM files into a fresh folder and frees the OpenSSL objects. Later calls with the
 * same name get the stored paths. Failures in key making, extensions, signing or writing surface
 * as exceptions through check().
 */
#include "test_certificates.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace streamtest {
namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  char buf[256] = "";
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error(std::string(what) + ": " + buf);
}

EVP_PKEY* makeKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(key, "key");
  return key;
}

void extend(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext && X509_add_ext(cert, ext, -1) == 1, value);
  X509_EXTENSION_free(ext);
}

X509* makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that may carry the
  // extensions added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour in the past keeps the certificate valid for a peer whose clock runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate signs itself, so its subject has to be filled in before it
  // is copied as the issuer name.
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (!issuer) {
    extend(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    extend(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    extend(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    extend(cert, signer, NID_ext_key_usage, "serverAuth");
    extend(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  }
  // "hash" derives the identifier from the certificate's public key, so the key must already be
  // set.
  extend(cert, signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every field and extension set above.
  check(X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

void writeCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f && PEM_write_X509(f, cert) == 1, "write certificate");
  std::fclose(f);
}

void writeKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  std::fclose(f);
}

}  // namespace

std::string makeScratchDir(const std::string& tag) {
  std::string tmpl = "/tmp/orvik-stream-" + tag + "-XXXXXX";
  // mkdtemp replaces the X's in place, hence the writable string.
  char* dir = mkdtemp(tmpl.data());
  if (!dir) throw std::runtime_error("mkdtemp");
  return dir;
}

const TestCertificates& testCertificates(const std::string& name) {
  static std::map<std::string, TestCertificates> made;
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  TestCertificates t;
  t.dir = makeScratchDir("tls-" + name);
  EVP_PKEY* caKey = makeKey();
  X509* ca = makeCert(caKey, "ORVIK stream test CA " + name, nullptr, nullptr, 1);
  EVP_PKEY* key = makeKey();
  X509* cert = makeCert(key, "127.0.0.1", ca, caKey, 2);
  t.caFile = t.dir + "/ca.pem";
  t.certFile = t.dir + "/server.pem";
  t.keyFile = t.dir + "/server.key";
  writeCert(t.caFile, ca);
  writeCert(t.certFile, cert);
  writeKey(t.keyFile, key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  static bool cleanupRegistered = false;
  if (!cleanupRegistered) {
    cleanupRegistered = true;
    // Runs before the map is destroyed, since the map was constructed before this registration.
    // The files go first because a folder that still holds entries cannot be removed.
    std::atexit([] {
      for (auto& [n, c] : made) {
        std::remove(c.caFile.c_str());
        std::remove(c.certFile.c_str());
        std::remove(c.keyFile.c_str());
        std::remove(c.dir.c_str());
      }
    });
  }
  return made.emplace(name, t).first->second;
}

}  // namespace streamtest
