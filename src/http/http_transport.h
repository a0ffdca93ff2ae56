// The transport choices every HTTP client of one engine shares: when to speak
// TLS, which certificates to trust, the pinned key, the proxy; and the one
// libcurl share handle through which the clients share TLS sessions and DNS
// answers.
//
// Ownership: made once per engine start from its settings (engine/) and held
// through a std::shared_ptr by the managers that make clients and by every
// client, so that it outlives the last easy handle attached to its share.
//
// Threads: the choices are constant after construction. The share handle is
// used by libcurl from any client's thread at once; it locks itself through
// the mutexes below (one per kind of shared data, each a leaf lock held only
// inside libcurl's own calls).
#ifndef BEKOBJ_HTTP_HTTP_TRANSPORT_H_
#define BEKOBJ_HTTP_HTTP_TRANSPORT_H_

#include <memory>
#include <mutex>
#include <string>

#include "base/engine_settings.h"

namespace bek {

class HttpTransport {
 public:
  using Tls = EngineSettings::Tls;

  // Holds `settings` (the defaults when null) and uses their [http] TLS and
  // proxy values. The share handle is made here; without it (no memory)
  // clients still work, each with its own session cache, and has_share() is
  // false. Throws std::bad_alloc.
  explicit HttpTransport(std::shared_ptr<const EngineSettings> settings);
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

  // Constant after construction; never null.
  const std::shared_ptr<const EngineSettings> settings_;
  const std::string proxy_;

  // Owned; null when it could not be made. Destroyed last, after every
  // client (they hold this object).
  void* share_ = nullptr;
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
