#include "http/http_transport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace bek {
namespace {

// What one of the proxy variables libcurl reads says, for the log.
void AppendVariable(std::string& out, const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return;
  if (!out.empty()) out += ", ";
  out += name;
  out += '=';
  out += WithoutCredentials(value);
}

// Whether libcurl speaks TLS through the OpenSSL major version this engine
// is built against, so that the SSL_CTX its callback hands over is one our
// OpenSSL calls may touch.
bool CurlUsesOurOpenSsl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->ssl_version == nullptr) return false;
  const std::string expected =
      "OpenSSL/" + std::to_string(OPENSSL_VERSION_MAJOR) + ".";
  return std::strncmp(info->ssl_version, expected.c_str(), expected.size()) ==
         0;
}

// The CA bundle libcurl was built to use: the system store.
std::string DefaultCaBundle() {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return "";
  char* path = nullptr;
  std::string bundle;
  if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &path) == CURLE_OK &&
      path != nullptr) {
    bundle = path;
  }
  curl_easy_cleanup(easy);
  return bundle;
}

}  // namespace

bool CurlGlobalInit() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(
      once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

std::string WithoutCredentials(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
  // The last '@' of the whole text, not of the authority alone: a password
  // with an unencoded '/', '?' or '#' would otherwise end the authority
  // early and be shown. A proxy URL has no path worth showing, so masking a
  // path that holds an '@' costs nothing.
  const size_t at = url.rfind('@');
  if (at == std::string::npos || at < host_start) return url;
  return url.substr(0, host_start) + "***" + url.substr(at);
}

HttpTransport::HttpTransport(std::shared_ptr<const EngineSettings> settings,
                             CaStore ca_store)
    : settings_(settings ? std::move(settings)
                         : std::make_shared<const EngineSettings>()),
      proxy_(settings_->proxy.empty() ? "environment" : settings_->proxy) {
  if (!CurlGlobalInit()) return;
  system_bundle_ = DefaultCaBundle();
  owns_ca_store_ = ca_store == CaStore::kOwn && CurlUsesOurOpenSsl();
  CURLSH* share = curl_share_init();
  if (share == nullptr) return;
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &HttpTransport::Lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &HttpTransport::Unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  // TLS sessions: a second client, or a client renewed after a failure,
  // resumes instead of making a full handshake. DNS answers: it does not
  // resolve the back-end's name again either. The connection cache is not
  // shared: each client keeps its own connections, used by one request at a
  // time.
  if (curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) !=
          CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) !=
          CURLSHE_OK) {
    curl_share_cleanup(share);
    return;
  }
  share_ = share;
}

HttpTransport::~HttpTransport() {
  if (share_ != nullptr) curl_share_cleanup(static_cast<CURLSH*>(share_));
  MutexLock lock(store_lock_);
  X509_STORE_free(static_cast<X509_STORE*>(store_));
}

void* HttpTransport::LoadCaStore() const {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  // As libcurl sets up the stores it builds: the trusted certificates are
  // looked at first, and a trusted intermediate is a trust anchor.
  X509_STORE_set_flags(store,
                       X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  const std::string& file = ca_file();
  const std::string& dir = ca_path();
  // A CA named in the settings replaces the system store; it never adds to
  // it. A failed load is not an error here: the missing certificates make
  // verification fail, which is the closed outcome.
  if (!file.empty()) {
    X509_STORE_load_file(store, file.c_str());
  } else if (dir.empty() && !system_bundle_.empty()) {
    X509_STORE_load_file(store, system_bundle_.c_str());
  }
  // A directory is looked up certificate by certificate, when a chain needs
  // one, not read whole.
  if (!dir.empty()) X509_STORE_load_path(store, dir.c_str());
  ERR_clear_error();
  return store;
}

bool HttpTransport::InstallCaStore(void* ssl_ctx) {
  X509_STORE* store = nullptr;
  {
    MutexLock lock(store_lock_);
    const auto now = std::chrono::steady_clock::now();
    if (store_ == nullptr || now - store_built_ >= kCaStoreLifetime) {
      // Built under the lock: the first connections of several clients
      // wait for one build rather than each making its own. Connections
      // made with the old store keep their reference to it.
      if (void* fresh = LoadCaStore()) {
        X509_STORE_free(static_cast<X509_STORE*>(store_));
        store_ = fresh;
        store_built_ = now;
        ++store_loads_;
      }
    }
    store = static_cast<X509_STORE*>(store_);
    if (store == nullptr || X509_STORE_up_ref(store) != 1) return false;
  }
  // The SSL_CTX takes the reference and drops the store libcurl gave it.
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return true;
}

int64_t HttpTransport::ca_store_loads() const {
  MutexLock lock(store_lock_);
  return store_loads_;
}

std::shared_ptr<HttpTransport> HttpTransport::Make(
    std::shared_ptr<const EngineSettings> settings) {
  try {
    return std::make_shared<HttpTransport>(std::move(settings));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::mutex* HttpTransport::LockFor(int data) {
  switch (data) {
    case CURL_LOCK_DATA_SSL_SESSION:
      return &session_lock_;
    case CURL_LOCK_DATA_DNS:
      return &dns_lock_;
    case CURL_LOCK_DATA_SHARE:
      return &share_lock_;
    default:
      return nullptr;  // not shared: libcurl never locks it here
  }
}

// libcurl pairs every Lock with an Unlock on the same thread; the access
// kind is not used, every lock is exclusive.
void HttpTransport::Lock(void*, int data, int, void* self) {
  if (std::mutex* lock = static_cast<HttpTransport*>(self)->LockFor(data)) {
    lock->lock();
  }
}

void HttpTransport::Unlock(void*, int data, void* self) {
  if (std::mutex* lock = static_cast<HttpTransport*>(self)->LockFor(data)) {
    lock->unlock();
  }
}

std::string HttpTransport::DescribeProxy() const {
  std::string line;
  if (proxy_ == "none") {
    line = "none";
  } else if (proxy_ == "environment") {
    std::string variables;
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY",
                             "all_proxy", "ALL_PROXY"}) {
      AppendVariable(variables, name);
    }
    line = "from the environment (" +
           (variables.empty() ? std::string("none set") : variables) + ")";
    if (no_proxy().empty()) {
      std::string exceptions;
      AppendVariable(exceptions, "no_proxy");
      AppendVariable(exceptions, "NO_PROXY");
      if (!exceptions.empty()) line += ", " + exceptions;
    }
  } else {
    line = WithoutCredentials(proxy_);
  }
  if (!no_proxy().empty() && proxy_ != "none") {
    line += ", not for: " + no_proxy();
  }
  return "HTTP proxy: " + line;
}

std::string HttpTransport::DescribeTls() const {
  std::string line = "TLS: ";
  switch (tls()) {
    case Tls::kAuto:
      line += "auto (port 443 or an https URL)";
      break;
    case Tls::kAlways:
      line += "always";
      break;
    case Tls::kNever:
      line += "never";
      break;
  }
  if (trust_broken()) {
    line += ", trust settings unusable: every TLS request is refused";
    return line;
  }
  if (ca_file().empty() && ca_path().empty()) {
    line += ", trust: the system store";
  } else {
    if (!ca_file().empty()) line += ", ca_file " + ca_file();
    if (!ca_path().empty()) line += ", ca_path " + ca_path();
  }
  if (!pinned_public_key().empty()) line += ", public key pinned";
  return line;
}

}  // namespace bek
