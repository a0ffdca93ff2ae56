// The transport choices every HTTP client of one engine shares: when to speak
// TLS, which certificates to trust, the pinned key, the proxy; the one libcurl
// share handle through which the clients share TLS sessions and DNS answers;
// and the one CA store every TLS connection of the engine verifies against.
//
// The CA store: libcurl 7.88 keeps the store it builds per multi handle, i.e.
// per client, and its share handle cannot carry one. So the transport builds
// the store itself (OpenSSL, the TLS library libcurl uses here), once, on the
// first TLS connection, and hands it to each new connection through libcurl's
// SSL_CTX callback; libcurl itself is then given no CA file. When libcurl's
// TLS library is not the OpenSSL this engine was built with, the transport
// leaves the trust to libcurl (owns_ca_store() false) and each client keeps
// the store libcurl built for it.
//
// Ownership: made once per engine start from its settings (engine/) and held
// through a std::shared_ptr by the managers that make clients and by every
// client, so that it outlives the last easy handle attached to its share.
//
// Threads: the choices are constant after construction. The share handle is
// used by libcurl from any client's thread at once; it locks itself through
// the mutexes below (one per kind of shared data, each a leaf lock held only
// inside libcurl's own calls). The CA store is built and handed out under
// store_lock_, a leaf lock; the store itself is OpenSSL's, reference counted
// and safe to share between connections on any threads.
#ifndef BEKOBJ_HTTP_HTTP_TRANSPORT_H_
#define BEKOBJ_HTTP_HTTP_TRANSPORT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/engine_settings.h"
#include "base/mutex.h"

namespace bek {

class HttpTransport {
 public:
  using Tls = EngineSettings::Tls;
  // Who builds the CA store: the transport, once for all its clients, when
  // libcurl's TLS library allows (kOwn), or libcurl, per client (kLibcurl;
  // what kOwn falls back to, and what tests choose to cover that path).
  enum class CaStore { kOwn, kLibcurl };

  // Holds `settings` (the defaults when null) and uses their [http] TLS and
  // proxy values. The share handle is made here; without it (no memory)
  // clients still work, each with its own session cache, and has_share() is
  // false. Throws std::bad_alloc.
  explicit HttpTransport(std::shared_ptr<const EngineSettings> settings,
                         CaStore ca_store = CaStore::kOwn);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Null when memory runs out.
  static std::shared_ptr<HttpTransport> Make(
      std::shared_ptr<const EngineSettings> settings);

  const EngineSettings& settings() const { return *settings_; }
  const std::shared_ptr<const EngineSettings>& shared_settings() const {
    return settings_;
  }
  Tls tls() const { return settings_->tls; }
  // "" for the system store.
  const std::string& ca_file() const { return settings_->ca_file; }
  const std::string& ca_path() const { return settings_->ca_path; }
  // libcurl's CURLOPT_PINNEDPUBLICKEY text; "" for none.
  const std::string& pinned_public_key() const {
    return settings_->pinned_public_key;
  }
  // "environment", "none" or a proxy URL ("" counts as "environment").
  const std::string& proxy() const { return proxy_; }
  const std::string& no_proxy() const { return settings_->no_proxy; }
  // A trust setting could not be read: every TLS request is refused.
  bool trust_broken() const { return settings_->tls_trust_broken; }

  // The CURLSH*, or null. Attached to each client's easy handle.
  void* share() const { return share_; }
  bool has_share() const { return share_ != nullptr; }

  // Whether the transport gives every TLS connection its own CA store (see
  // the file comment); constant after construction.
  bool owns_ca_store() const { return owns_ca_store_; }
  // Puts the CA store into a new connection's SSL_CTX (an OpenSSL SSL_CTX*),
  // building the store first when there is none yet, or when it is older
  // than kCaStoreLifetime (so a long-running engine sees an updated system
  // store). False when no store could be made (no memory): the connection
  // must then fail. Called by libcurl on the thread of the connecting client.
  // REQUIRES: owns_ca_store().
  bool InstallCaStore(void* ssl_ctx) EXCLUDES(store_lock_);
  // How many times the store was built from its files. For tests.
  int64_t ca_store_loads() const EXCLUDES(store_lock_);

  static constexpr std::chrono::hours kCaStoreLifetime{24};

  // One line for the start-up log: the proxy in use and the exceptions, with
  // any credentials in a proxy URL left out. For "environment" it names the
  // variables libcurl will read and what they say.
  std::string DescribeProxy() const;
  // One line for the start-up log: the TLS rule and the trust in use.
  std::string DescribeTls() const;

 private:
  static void Lock(void* handle, int data, int access, void* self);
  static void Unlock(void* handle, int data, void* self);
  std::mutex* LockFor(int data);
  // A new store from ca_file / ca_path, or from the system bundle; null
  // when none could be made. A file that cannot be read leaves the store
  // without its certificates, so verification fails: closed, never open.
  void* LoadCaStore() const;

  // Constant after construction; never null.
  const std::shared_ptr<const EngineSettings> settings_;
  const std::string proxy_;

  // libcurl's own default bundle, the system store ("" when it names none).
  std::string system_bundle_;
  bool owns_ca_store_ = false;

  // Owned; null when it could not be made. Destroyed last, after every
  // client (they hold this object).
  void* share_ = nullptr;

  mutable Mutex store_lock_;
  // An X509_STORE*, one reference owned; null until the first TLS connection.
  void* store_ GUARDED_BY(store_lock_) = nullptr;
  std::chrono::steady_clock::time_point store_built_ GUARDED_BY(store_lock_);
  int64_t store_loads_ GUARDED_BY(store_lock_) = 0;
  // Guard the share's data: TLS sessions, DNS cache, and the share handle
  // itself (libcurl's CURL_LOCK_DATA_SHARE). Leaf locks.
  std::mutex session_lock_;
  std::mutex dns_lock_;
  std::mutex share_lock_;
};

// libcurl's process-wide set-up, done once before the first handle (it is
// not thread-safe itself). Never torn down: clients may still be alive while
// the process exits. False when libcurl cannot be set up.
bool CurlGlobalInit();

// The proxy URL (or any URL) with "user:password@" replaced by "***@", for
// the log.
std::string WithoutCredentials(const std::string& url);

}  // namespace bek

#endif  // BEKOBJ_HTTP_HTTP_TRANSPORT_H_
