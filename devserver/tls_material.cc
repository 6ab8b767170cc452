/*
 * Keeps a test CA and a loopback server certificate as four PEM files in one directory. The stored
 * set is reused only when all four files parse, the keys match, the signature holds and both dates
 * are good; otherwise the whole set is generated and written again. OpenSSL objects live in
 * unique_ptrs sharing one deleter, so a throw part way through frees them. Generation failures end
 * in an exception carrying OpenSSL's error text, while failed reads of stored files simply lead to
 * a new set.
 */
#include "devserver/tls_material.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace devserver {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

// Reports the oldest entry in this thread's OpenSSL error queue, so entries left by earlier,
// tolerated failures would show up here as the cause.
[[noreturn]] void sslFail(const std::string& what) {
  char buf[256] = "";
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error(what + ": " + buf);
}

constexpr int kValidDays = 825;
// Certificates closer than this to their end are replaced, so a long test run
// never meets an expiring one.
constexpr long kRenewMarginSeconds = 7L * 24 * 3600;

Key newKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) sslFail("key generation");
  return key;
}

// The context lets "hash" take the subject's public key and "keyid" the issuer's key identifier,
// so the key must be set on the certificate first. X509_add_ext stores a copy; `ext` still frees
// its own.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) sslFail(std::string("certificate extension ") + value);
}

// A null issuer makes a self-signed CA, signed with `key`; otherwise issuer and issuerKey must be
// given together.
Cert newCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey) {
  Cert cert(X509_new());
  if (!cert) sslFail("X509_new");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) sslFail("serial");
  // With the top bit cleared (0xff becomes 0x7f) the number fits a DER integer of 16 bytes, with
  // no leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour back keeps the certificate acceptable to a client whose clock runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * kValidDays);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ORVIK devserver"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                             0);
  X509* signer = issuer ? issuer : cert.get();
  // For the CA the signer is the certificate itself, so its subject must be complete before it is
  // copied here.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (!issuer) {
    // pathlen:0 lets this CA sign server certificates but no further CA beneath it.
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) sslFail("signing");
  return cert;
}

std::string pemOf(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), cert)) sslFail("PEM write");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string pemOf(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and only the file mode guards it.
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) sslFail("PEM write");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// Null for an unreadable file as well as for bad PEM. The BIO reads `text` in place, so `text`
// must outlive it.
Cert readCert(const std::string& path) {
  std::string text;
  if (!readFile(path, text)) return nullptr;
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Key readKey(const std::string& path) {
  std::string text;
  if (!readFile(path, text)) return nullptr;
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// A certificate ending in six days fails, one ending in eight passes. X509_cmp_time answers 0 for
// a malformed date, which fails either comparison.
bool stillValid(X509* cert) {
  time_t soon = time(nullptr) + kRenewMarginSeconds;
  return X509_cmp_time(X509_get0_notAfter(cert), &soon) > 0 && X509_cmp_current_time(X509_get0_notBefore(cert)) < 0;
}

bool reusable(const TlsMaterial& m, const std::string& caKeyPath) {
  Cert ca = readCert(m.caPemPath), server = readCert(m.serverCertPath);
  Key caKey = readKey(caKeyPath), serverKey = readKey(m.serverKeyPath);
  // Drops what failed PEM parsing queued, so that a later sslFail does not report it.
  ERR_clear_error();
  if (!ca || !server || !caKey || !serverKey) return false;
  // X509_verify checks only the signature, hence the separate tests of dates and addresses.
  return X509_check_private_key(ca.get(), caKey.get()) == 1 &&
         X509_check_private_key(server.get(), serverKey.get()) == 1 &&
         X509_verify(server.get(), X509_get0_pubkey(ca.get())) == 1 && stillValid(ca.get()) &&
         stillValid(server.get()) && X509_check_ip_asc(server.get(), "127.0.0.1", 0) == 1 &&
         X509_check_ip_asc(server.get(), "::1", 0) == 1;
}

}  // namespace

void writeFileAtomically(const std::string& path, const std::string& text, int mode) {
  std::string tmp = path + ".tmp-" + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + tmp);
  // The umask trims the mode given to open, and an existing file keeps its old one; this sets it
  // exactly.
  fchmod(fd, mode);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::runtime_error("cannot write " + tmp);
    }
    // write may take only part of the text, so the loop continues from there.
    done += static_cast<size_t>(n);
  }
  // close can report a late write error; checking it before the rename leaves the old file in
  // place.
  if (::close(fd) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write " + path);
  }
}

TlsMaterial loadOrCreateTlsMaterial(const std::string& dir) {
  TlsMaterial m;
  m.caPemPath = dir + "/ca.pem";
  m.serverCertPath = dir + "/server.pem";
  m.serverKeyPath = dir + "/server-key.pem";
  const std::string caKeyPath = dir + "/ca-key.pem";

  if (reusable(m, caKeyPath)) {
    m.reused = true;
  } else {
    Key caKey = newKey();
    Cert ca = newCert(caKey.get(), "ORVIK devserver test CA", nullptr, nullptr);
    Key serverKey = newKey();
    Cert server = newCert(serverKey.get(), "localhost", ca.get(), caKey.get());
    // ca.pem goes last: if writing stops earlier, the old CA certificate does not match the new CA
    // key, and the next start regenerates everything.
    writeFileAtomically(caKeyPath, pemOf(caKey.get()), 0600);
    writeFileAtomically(m.serverKeyPath, pemOf(serverKey.get()), 0600);
    writeFileAtomically(m.serverCertPath, pemOf(server.get()), 0644);
    writeFileAtomically(m.caPemPath, pemOf(ca.get()), 0644);
  }
  if (!readFile(m.caPemPath, m.caPem)) throw std::runtime_error("cannot read " + m.caPemPath);
  return m;
}

}  // namespace devserver
