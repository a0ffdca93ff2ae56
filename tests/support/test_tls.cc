// Included by its own name: the support folder is on the include path of the
// library's users only.
#include "test_tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#if defined(BEK_TEST_SERVER_WITHOUT_GTEST)
#include <iostream>
// Without gtest a failure is only printed and the program goes on. The leading newline starts a
// fresh line, since the messages streamed after it end without one.
#define BEK_TLS_FAILURE() std::cerr << "\ntest TLS: "
#else
#include <gtest/gtest.h>
// ADD_FAILURE records the failure without returning, so it also compiles in constructors and in
// functions that return a value, where FAIL would not.
#define BEK_TLS_FAILURE() ADD_FAILURE() << "test TLS: "
#endif

namespace bek::testing {
namespace {

// The deleters let early returns after an OpenSSL error still free the objects held by the aliases
// below.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

// BIO_get_mem_data points `data` into the BIO's own buffer, so the bytes are copied into the
// string before the caller's BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : "";
}

std::string CertToPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return "";
  return BioText(bio.get());
}

std::string KeyToPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // The null cipher and passphrase arguments make this an unencrypted PEM key, which loads without
  // a password prompt.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0,
                                       nullptr, nullptr) != 1) {
    return "";
  }
  return BioText(bio.get());
}

// Builds the extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE". Call it
// before X509_sign, because the signature covers the extensions, and after the public key is set,
// because the value "hash" is computed from that key.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  // The context is uninitialised stack memory; this clears its configuration database, which
  // X509V3_set_ctx leaves alone.
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension =
      X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) return false;
  // X509_add_ext appends (-1) a copy, so the original is freed below whether or not adding worked.
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for `key` named `common_name`, valid per `validity`; its
// issuer name and extension context are `issuer` (itself when null).
Cert NewCert(EVP_PKEY* key, const std::string& common_name, long serial,
             CertValidity validity, X509* issuer) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The version field counts from zero: 2 means X.509 v3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  constexpr long kDay = 24 * 3600;
  // Offsets are seconds from now: the expired window runs from -172800 to -86400, so it has closed
  // already when the certificate is made.
  if (validity == CertValidity::kExpired) {
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -2 * kDay);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), -kDay);
  } else {
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365 * kDay);
  }
  X509_set_pubkey(cert.get(), key);
  // Points into the certificate, so adding the entry edits its subject in place.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // The name is copied here, so a self-signed certificate needs its CN added first or its issuer
  // would be empty.
  X509_set_issuer_name(
      cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

}  // namespace

// Defined here so that the header needs no OpenSSL types.
struct TestCa::Key {
  Pkey pkey;
};

// On failure `cert_` stays null and `cert_pem_` empty, which HashedFileName and Issue turn into
// empty results. The CA itself takes serial 1, so the first certificate issued gets 2.
TestCa::TestCa(const std::string& common_name) : key_(std::make_unique<Key>()) {
  key_->pkey.reset(EVP_EC_gen("P-256"));
  if (!key_->pkey) {
    BEK_TLS_FAILURE() << "cannot make the CA key";
    return;
  }
  Cert cert = NewCert(key_->pkey.get(), common_name, serial_++,
                      CertValidity::kValid, nullptr);
  if (!cert ||
      !AddExtension(cert.get(), cert.get(), NID_basic_constraints,
                    "critical,CA:TRUE") ||
      !AddExtension(cert.get(), cert.get(), NID_key_usage,
                    "critical,keyCertSign,cRLSign") ||
      !AddExtension(cert.get(), cert.get(), NID_subject_key_identifier,
                    "hash") ||
      X509_sign(cert.get(), key_->pkey.get(), EVP_sha256()) == 0) {
    BEK_TLS_FAILURE() << "cannot make the CA certificate";
    return;
  }
  cert_pem_ = CertToPem(cert.get());
  // Ownership passes to the raw pointer, which the destructor frees.
  cert_ = cert.release();
}

// Must be defined where Key is complete, because destroying `key_` deletes it. X509_free accepts
// the null left by a failed constructor.
TestCa::~TestCa() { X509_free(static_cast<X509*>(cert_)); }

std::string TestCa::HashedFileName() const {
  if (cert_ == nullptr) return "";
  char name[32];
  // Zero-padded to eight hex digits, as OpenSSL's directory lookup expects; the suffix tells apart
  // names with equal hashes, counting from 0.
  std::snprintf(name, sizeof name, "%08lx.0",
                X509_subject_name_hash(static_cast<X509*>(cert_)));
  return name;
}

TlsIdentity TestCa::Issue(const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses,
                          CertValidity validity) {
  auto* ca_cert = static_cast<X509*>(cert_);
  if (ca_cert == nullptr) return {};
  Pkey key(EVP_EC_gen("P-256"));
  std::string alt_names;
  for (const std::string& dns : dns_names) {
    alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + dns;
  }
  for (const std::string& ip : ip_addresses) {
    alt_names += (alt_names.empty() ? "IP:" : ",IP:") + ip;
  }
  const std::string common_name = !dns_names.empty()      ? dns_names.front()
                                  : !ip_addresses.empty() ? ip_addresses.front()
                                                          : "server";
  Cert cert =
      key ? NewCert(key.get(), common_name, serial_++, validity, ca_cert)
          : nullptr;
  // The chain stops at the first failing step. Signing comes last and uses the CA's key, not the
  // new one; X509_sign returns the signature's size, so 0 means failure.
  if (!cert ||
      !AddExtension(cert.get(), ca_cert, NID_basic_constraints, "CA:FALSE") ||
      !AddExtension(cert.get(), ca_cert, NID_key_usage,
                    "critical,digitalSignature") ||
      !AddExtension(cert.get(), ca_cert, NID_ext_key_usage, "serverAuth") ||
      (!alt_names.empty() &&
       !AddExtension(cert.get(), ca_cert, NID_subject_alt_name, alt_names)) ||
      X509_sign(cert.get(), key_->pkey.get(), EVP_sha256()) == 0) {
    BEK_TLS_FAILURE() << "cannot issue a server certificate";
    return {};
  }
  return {CertToPem(cert.get()), KeyToPem(key.get())};
}

std::string PublicKeyPin(const TlsIdentity& identity) {
  // The BIO reads the PEM in place without copying, so `identity` must outlive it.
  Bio bio(BIO_new_mem_buf(identity.cert_pem.data(),
                          static_cast<int>(identity.cert_pem.size())));
  Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                : nullptr);
  if (!cert) return "";
  // A null `der` makes i2d_PUBKEY allocate the buffer, which therefore needs OPENSSL_free. The key
  // from X509_get0_pubkey is borrowed and is not freed.
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(X509_get0_pubkey(cert.get()), &der);
  if (length <= 0) return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(length), digest);
  OPENSSL_free(der);
  // The 32-byte digest encodes to 4 * 11 = 44 characters; the extra byte holds the NUL that
  // EVP_EncodeBlock writes but does not count in `written`.
  unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int written = EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
  return "sha256//" + std::string(reinterpret_cast<const char*>(base64),
                                  static_cast<size_t>(written));
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
      "/bek-test-XXXXXX";
  // mkdtemp replaces the X's inside `pattern` itself, so the string holds the real path
  // afterwards. On failure `path_` stays empty and the destructor removes nothing.
  if (::mkdtemp(pattern.data()) == nullptr) {
    BEK_TLS_FAILURE() << "mkdtemp " << pattern;
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name,
                           const std::string& contents) {
  const std::string file = path_ + "/" + name;
  // An existing file of that name is emptied first, and binary mode keeps the bytes unchanged.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) BEK_TLS_FAILURE() << "cannot write " << file;
  return file;
}

TestCa& ProgramCa() {
  // Only the pointer is static, so no destructor runs at exit and late users still find the CA
  // alive.
  static TestCa* ca = new TestCa();
  return *ca;
}

const TlsIdentity& LoopbackIdentity() {
  // The static's initialiser runs once even when several threads call first, so they all share one
  // certificate and key.
  static const TlsIdentity identity =
      ProgramCa().Issue({"localhost"}, {"127.0.0.1"});
  return identity;
}

}  // namespace bek::testing
