#pragma once
// A throw-away certificate authority for TLS tests: a CA certificate and a
// server certificate for "localhost" and 127.0.0.1 signed by it, written as
// PEM files into a folder.

#include <filesystem>
#include <string>

namespace test_support {

struct TestCertificates {
  std::filesystem::path ca_file;    // the CA certificate
  std::filesystem::path cert_file;  // the server certificate
  std::filesystem::path key_file;   // the server key
};

// Writes fresh certificates into `folder`; the server certificate names
// `names` (an X.509 subjectAltName list). Throws std::runtime_error when
// OpenSSL fails.
TestCertificates make_test_certificates(const std::filesystem::path& folder,
                                        const std::string& names = "DNS:localhost,IP:127.0.0.1");

}  // namespace test_support
