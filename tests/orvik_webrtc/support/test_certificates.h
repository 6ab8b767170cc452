#pragma once
// A throw-away CA and a loopback server certificate it signs (127.0.0.1,
// ::1, localhost), written as PEM files into a scratch folder.

#include <string>

namespace streamtest {

struct TestCertificates {
  std::string dir;
  std::string caFile;      // the CA certificate
  std::string certFile;    // the server certificate
  std::string keyFile;     // the server key
};

// Made once per process and per name; "other" gives a second, unrelated CA.
const TestCertificates& testCertificates(const std::string& name = "main");

std::string makeScratchDir(const std::string& tag);

}  // namespace streamtest
