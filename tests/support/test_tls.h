// Certificates made at run time for tests that speak TLS to the loopback
// test server: a CA of the test's own, and server certificates it signs.
//
//   bek::testing::TestCa ca;                              // fresh key and CA
//   TlsIdentity good = ca.Issue({"localhost"}, {"127.0.0.1"});
//   TlsIdentity other = ca.Issue({"other.invalid"}, {});  // wrong name
//   TlsIdentity old = ca.Issue({"localhost"}, {"127.0.0.1"},
//                              CertValidity::kExpired);
//   TempDir dir;
//   const std::string ca_file = dir.Write("ca.pem", ca.CertPem());
//   TestHttpServer server(good);                          // TLS server
//   EXPECT_EQ(PublicKeyPin(good), "sha256//...");
//
// Keys are P-256 (cheap to make: a test makes several). Nothing here touches
// the machine's trust store.
//
// Thread safety: a TestCa may be used from one thread at a time; the values
// it returns are plain data.
#ifndef BEKOBJ_TESTS_SUPPORT_TEST_TLS_H_
#define BEKOBJ_TESTS_SUPPORT_TEST_TLS_H_

#include <memory>
#include <string>
#include <vector>

namespace bek::testing {

// A server certificate with its private key, both PEM.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

enum class CertValidity {
  kValid,    // from an hour ago for a year
  kExpired,  // from two days ago until yesterday
};

class TestCa {
 public:
  // Makes a key and a self-signed CA certificate named `common_name`.
  // Reports a test failure when OpenSSL cannot.
  explicit TestCa(const std::string& common_name = "BEKObj Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& CertPem() const { return cert_pem_; }
  // The file name OpenSSL looks for in a CA directory: the subject name's
  // hash, ".0" ("5d30f3c5.0").
  std::string HashedFileName() const;

  // A server certificate signed by this CA, for the given DNS names and
  // IPv4/IPv6 addresses (subjectAltName), with a key of its own.
  TlsIdentity Issue(const std::vector<std::string>& dns_names,
                    const std::vector<std::string>& ip_addresses,
                    CertValidity validity = CertValidity::kValid);

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::string cert_pem_;
  void* cert_ = nullptr;  // X509*, owned
  long serial_ = 1;
};

// One CA for the whole test program (its certificates are all made at run
// time), made at the first call and never destroyed; and the server
// identity it issues for "localhost" and 127.0.0.1. Thread-safe.
TestCa& ProgramCa();
const TlsIdentity& LoopbackIdentity();

// libcurl's pinned-key form of the certificate's public key:
// "sha256//" + base64 of the SHA-256 of its SubjectPublicKeyInfo.
std::string PublicKeyPin(const TlsIdentity& identity);

// A directory under TMPDIR (or /tmp), removed with everything in it when the
// object is destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `contents` to path()/name and returns the full path.
  std::string Write(const std::string& name, const std::string& contents);

 private:
  std::string path_;
};

}  // namespace bek::testing

#endif  // BEKOBJ_TESTS_SUPPORT_TEST_TLS_H_
