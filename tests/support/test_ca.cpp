/*
 * Builds a short-lived certificate chain with OpenSSL and stores it as PEM files. Two P-256 keys
 * are made, a self-signed CA certificate comes first, and the server certificate is then signed
 * with the CA's key. A failed step that is checked adds a test failure and leaves ok_ false; only
 * a complete set of files turns it true.
 */
#include "tests/support/test_ca.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace velmora::test_support {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The context tells OpenSSL which certificates to derive values from: "hash" uses the subject's
// key, "keyid:always" the issuer's key identifier. For the self-signed CA both are the same
// certificate.
bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
  X509_EXTENSION_free(extension);
  return added;
}

// Returns an unsigned certificate: the caller adds the extensions and signs afterwards, because
// the signature covers them.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago until 24 hours ahead, so a slightly differing clock does not reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // Without an issuer the certificate names itself as issuer, as a root does.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

// Writes the private key, unencrypted, when one is given, and otherwise the certificate.
bool write_pem(const std::filesystem::path& path, EVP_PKEY* key, X509* cert) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  const bool written = key != nullptr ? PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                                      : PEM_write_X509(file, cert) == 1;
  std::fclose(file);
  return written;
}

}  // namespace

TestCa::TestCa(const std::vector<std::string>& dns_names) {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-ca-XXXXXX").string();
  // mkdtemp replaces the X's in place, hence the writable string. folder_ is set only after it
  // succeeds, so the destructor has nothing to remove otherwise, yet still cleans up after later
  // failures.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "no folder for the test CA";
    return;
  }
  folder_ = pattern;
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) {
    ADD_FAILURE() << "no keys for the test CA";
    return;
  }
  Cert ca = make_cert(ca_key.get(), "velmora test CA", nullptr, nullptr, 1);
  // The subject key identifier must be in place before the server certificate is built, whose
  // authority key identifier is taken from it. X509_sign returns the signature's size, so success
  // is above 0.
  bool built = ca && add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") &&
               add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
               add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
               X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0;
  std::string names = "IP:127.0.0.1";
  for (const auto& dns : dns_names) names += ",DNS:" + dns;
  Cert server = built ? make_cert(server_key.get(), dns_names.empty() ? "127.0.0.1" : dns_names.front(), ca.get(),
                                  ca_key.get(), 2)
                      : nullptr;
  built = built && server && add_extension(server.get(), ca.get(), NID_subject_alt_name, names) &&
          add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") &&
          add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
          add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") &&
          X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0;
  built = built && write_pem(folder_ / "ca.pem", nullptr, ca.get()) &&
          write_pem(folder_ / "server.pem", nullptr, server.get()) &&
          write_pem(folder_ / "server-key.pem", server_key.get(), nullptr);
  if (!built) {
    ADD_FAILURE() << "the test CA could not be made";
    return;
  }
  ok_ = true;
}

TestCa::~TestCa() {
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

}  // namespace velmora::test_support
