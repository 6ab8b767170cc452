// The devserver's own test CA and the loopback server certificate it signs.
#pragma once

#include <string>

namespace devserver {

struct TlsMaterial {
  std::string caPemPath;          // CA certificate (PEM), what clients trust
  std::string serverCertPath;     // server certificate (PEM)
  std::string serverKeyPath;      // server private key (PEM, mode 0600)
  std::string caPem;              // CA certificate text
  bool reused = false;            // found valid in the state directory
};

// Loads the CA and the server certificate from `dir` when they are there, fit
// together and are valid for a while yet; otherwise makes new ones (P-256, the
// server certificate for 127.0.0.1, ::1 and localhost) and writes them there.
// Throws std::runtime_error with the reason on failure.
TlsMaterial loadOrCreateTlsMaterial(const std::string& dir);

// Writes `text` to `path` through a temporary file and a rename, so a reader
// never sees half a file.
void writeFileAtomically(const std::string& path, const std::string& text, int mode);

}  // namespace devserver
