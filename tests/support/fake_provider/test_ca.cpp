/*
 * Builds a root and a server certificate in memory with OpenSSL and writes them out as PEM. The
 * self-signed root comes first, since new_cert needs its name and key to issue the server
 * certificate. The root's private key is never written and is freed on return, so nothing further
 * can be signed with it. Failures seen by check become exceptions, and owning pointers free keys
 * and certificates on the way out.
 */
#include "support/fake_provider/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace test_support {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context tells OpenSSL which certificates are issuer and subject. X509_add_ext stores a copy,
// so the extension made here is freed afterwards.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

Cert new_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca,
              const std::string& names = {}) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // X.509 counts versions from zero: 2 means v3, the version that may carry extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which tolerates a clock slightly behind, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  // For a self-signed certificate signer is cert itself, so its subject has to be filled in before
  // the name is copied here.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    add_extension(cert.get(), signer, NID_subject_alt_name, names.c_str());
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  // The signature covers the fields set above, so signing comes last. X509_sign returns the
  // signature's length, or 0 on failure.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "opening a PEM file");
  bool ok = cert ? PEM_write_X509(file, cert) == 1
                 : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closed before the check, because a throw would otherwise leave the file open.
  std::fclose(file);
  check(ok, "writing a PEM file");
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& folder, const std::string& names) {
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "Pelmora Test CA", nullptr, nullptr, 1, true);
  Key server_key = new_key();
  Cert server = new_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), 2, false, names);
  TestCertificates files{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  write_pem(files.ca_file, ca.get(), nullptr);
  write_pem(files.cert_file, server.get(), nullptr);
  write_pem(files.key_file, nullptr, server_key.get());
  return files;
}

}  // namespace test_support
