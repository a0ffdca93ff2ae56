#include "http/http_client.h"

#include <curl/curl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <string_view>

#include "http/crack_url.h"
#include "http/http_transport.h"
#include "threads/stop_token.h"

namespace bek {
namespace {

using Clock = std::chrono::steady_clock;

// Longest sleep of the transfer loop: how late a stop or an idle time-out is
// noticed at worst.
constexpr int kMaxPollMs = 100;
// Longest status code text read from a status line.
constexpr size_t kStatusTextSize = 64;
// Sizes of the blocks that hold body bytes of an answer without a length:
// each block as large as what arrived so far, within these bounds, so a
// short answer costs little and a long one few mappings, with at most one
// block's worth unused. Multiples of the page size.
constexpr size_t kMinOverflowBlock = 16 * 1024;
constexpr size_t kMaxOverflowBlock = 1024 * 1024;
// libcurl's own lifetime of a DNS cache entry, and how often it is enforced
// (ApplyOptions).
constexpr long kDnsLifetimeSeconds = 60;
constexpr auto kDnsPruneInterval = std::chrono::seconds(1);
// Where the transport leaves the trust to libcurl: how long a client keeps
// the CA store libcurl built from the bundle before reading the bundle
// again. A day, so that a long-running engine sees an updated system store
// without a restart.
constexpr long kCaCacheSeconds = 24 * 3600;

// libcurl's SSL_CTX callback: the transport's CA store for a new TLS
// connection. A connection without a store fails.
CURLcode InstallCaStore(CURL*, void* ssl_ctx, void* transport) {
  return static_cast<HttpTransport*>(transport)->InstallCaStore(ssl_ctx)
             ? CURLE_OK
             : CURLE_SSL_CACERT_BADFILE;
}

// The share, trust, pinning and proxy options of `transport`. False when
// libcurl could not take one (it copies the texts).
bool ApplyTransport(CURL* easy, HttpTransport& transport) {
  bool ok = true;
  const auto set = [&](CURLoption option, const char* text) {
    ok &= curl_easy_setopt(easy, option, text) == CURLE_OK;
  };
  if (transport.share() != nullptr) {
    ok &= curl_easy_setopt(easy, CURLOPT_SHARE, transport.share()) == CURLE_OK;
  }
  if (transport.owns_ca_store()) {
    // The engine's one CA store goes into each new connection; libcurl is
    // given no CA of its own to read.
    set(CURLOPT_CAINFO, nullptr);
    set(CURLOPT_CAPATH, nullptr);
    ok &= curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &InstallCaStore) ==
          CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &transport) == CURLE_OK;
  } else {
    // libcurl reads the trust itself, and keeps the store it built for a
    // client's connections only when no CA directory is named: with
    // Debian's default directory beside the bundle, every new connection
    // re-read the whole bundle. The directory holds the same certificates
    // as the bundle (update-ca-certificates makes both), so the system store
    // is the bundle alone. A CA named in the settings replaces the system
    // store; it never adds to it.
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, kCaCacheSeconds);
    const std::string& ca_file = transport.ca_file();
    const std::string& ca_path = transport.ca_path();
    if (!ca_file.empty()) {
      set(CURLOPT_CAINFO, ca_file.c_str());
    } else if (!ca_path.empty()) {
      set(CURLOPT_CAINFO, nullptr);
    }
    set(CURLOPT_CAPATH, ca_path.empty() ? nullptr : ca_path.c_str());
  }
  if (!transport.pinned_public_key().empty()) {
    set(CURLOPT_PINNEDPUBLICKEY, transport.pinned_public_key().c_str());
  }
  // "environment" leaves the proxy to libcurl's own reading of http_proxy,
  // https_proxy, all_proxy and no_proxy; "" turns every proxy off, the
  // environment's too. A proxy URL of the settings is used with the
  // settings' exceptions only ("" = none), not the environment's.
  const std::string& proxy = transport.proxy();
  if (proxy == "none") {
    set(CURLOPT_PROXY, "");
  } else if (proxy != "environment") {
    set(CURLOPT_PROXY, proxy.c_str());
    set(CURLOPT_NOPROXY, transport.no_proxy().c_str());
  } else if (!transport.no_proxy().empty()) {
    set(CURLOPT_NOPROXY, transport.no_proxy().c_str());
  }
  return ok;
}

// libcurl's results that mean the TLS exchange failed or its peer was not
// trusted.
bool IsTlsFailure(CURLcode result) {
  switch (result) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw std::bad_alloc();
  list.release();
  list.reset(grown);
}

// The status code of a status line ("HTTP/1.1 404 Not Found"), converted
// like decimal atoi: leading digits only, 0 when there are none.
int32_t ParseStatus(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  std::string_view code = line.substr(space + 1);
  code = code.substr(0, std::min(code.size(), kStatusTextSize - 1));
  int32_t status = 0;
  for (char c : code) {
    if (c < '0' || c > '9' || status > 100000) break;
    status = status * 10 + (c - '0');
  }
  return status;
}

// Wakes the transfer loop of one client when a stop it watches is signalled.
// Runs on the signalling thread; curl_multi_wakeup is made for that.
struct Wakeup {
  CURLM* multi;
  void operator()() const noexcept { curl_multi_wakeup(multi); }
};

// What a transfer that ended without any byte of an answer says about the
// server. A time-out counts as unreachable only while connecting: once the
// request was on its way, a server that is slow to answer was reached.
BackendReach ReachWithoutAnswer(CURLcode result, bool connected) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return BackendReach::kUnreachable;
    case CURLE_OPERATION_TIMEDOUT:
      return connected ? BackendReach::kReached : BackendReach::kUnreachable;
    default:
      // A TLS failure, for one, comes from a server that is there.
      return connected ? BackendReach::kReached : BackendReach::kNoVerdict;
  }
}

}  // namespace

CHttpClient::CHttpClient()
    : CHttpClient(std::make_shared<const EngineSettings>()) {}

CHttpClient::CHttpClient(std::shared_ptr<const EngineSettings> settings)
    : settings_(settings ? std::move(settings)
                         : std::make_shared<const EngineSettings>()),
      transport_(std::make_shared<HttpTransport>(settings_)) {}

CHttpClient::CHttpClient(std::shared_ptr<HttpTransport> transport)
    : settings_(transport ? transport->shared_settings()
                          : std::make_shared<const EngineSettings>()),
      transport_(transport ? std::move(transport)
                           : std::make_shared<HttpTransport>(settings_)) {}

CHttpClient::~CHttpClient() { Close(); }

bool CHttpClient::Open() {
  if (IsOpen()) Close();
  return OpenWith(nullptr);
}

bool CHttpClient::OpenWith(void* kept_multi) {
  if (!CurlGlobalInit()) return false;
  CURL* easy = curl_easy_init();
  CURLM* multi = kept_multi != nullptr ? static_cast<CURLM*>(kept_multi)
                                       : curl_multi_init();
  auto* body = new (std::nothrow) unsigned char[kInitialCapacity];
  if (easy == nullptr || multi == nullptr || body == nullptr ||
      !ApplyTransport(easy, *transport_)) {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    delete[] body;
    return false;
  }
  // Settings that hold for every request of this handle.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CHttpClient::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CHttpClient::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &CHttpClient::OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &CHttpClient::OnPrerequest);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  static_assert(sizeof curl_error_ >= CURL_ERROR_SIZE);
  curl_error_[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, curl_error_);
  easy_ = easy;
  multi_ = multi;
  body_ = body;
  capacity_ = kInitialCapacity;
  applied_ = Applied{};
  return true;
}

void CHttpClient::Close() {
  if (easy_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(easy_));
  // The multi handle holds the connection cache; cleaning it closes the
  // kept-alive connections.
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
  easy_ = nullptr;
  multi_ = nullptr;
  applied_ = Applied{};
  delete[] body_;
  body_ = nullptr;
  capacity_ = 0;
}

void CHttpClient::SetRequestHeader(std::string_view name,
                                   std::string_view value) {
  // A header already set to this value was checked when it was set; the
  // common case, the same pair again for every request, stops here.
  for (const auto& header : headers_) {
    if (header.first == name && header.second == value) return;
  }
  // A line break would smuggle in another header, and a zero byte would cut
  // the line short on its way through libcurl.
  constexpr std::string_view kBadInName(":\r\n\0", 4);
  constexpr std::string_view kBadInValue("\r\n\0", 3);
  if (name.empty() || name.find_first_of(kBadInName) != std::string::npos ||
      value.find_first_of(kBadInValue) != std::string::npos) {
    return;
  }
  for (auto& header : headers_) {
    if (header.first == name) {
      header.second = value;
      header_lines_.reset();
      return;
    }
  }
  headers_.emplace_back(name, value);
  header_lines_.reset();
}

void CHttpClient::BuildHeaderLines(bool with_body) {
  // Header lines exactly as listed. An empty value is written "Name;", which
  // libcurl sends as "Name:" (a bare "Name:" would remove the header). The
  // trailing "Name:" entries remove what libcurl would add on its own.
  header_lines_.reset();
  Slist lines;
  bool has_content_type = false;
  bool has_expect = false;
  bool has_accept = false;
  for (const auto& [name, value] : headers_) {
    Append(lines, value.empty() ? name + ";" : name + ": " + value);
    has_content_type |= strcasecmp(name.c_str(), "Content-Type") == 0;
    has_expect |= strcasecmp(name.c_str(), "Expect") == 0;
    has_accept |= strcasecmp(name.c_str(), "Accept") == 0;
  }
  if (!has_expect) Append(lines, "Expect:");
  if (!has_accept) Append(lines, "Accept:");
  if (with_body && !has_content_type) Append(lines, "Content-Type:");
  header_lines_.reset(lines.release());
  header_lines_with_body_ = with_body;
}

void CHttpClient::SlistDeleter::operator()(void* list) const {
  curl_slist_free_all(static_cast<curl_slist*>(list));
}

void CHttpClient::UrlHandleDeleter::operator()(void* handle) const {
  curl_url_cleanup(static_cast<CURLU*>(handle));
}

void CHttpClient::ResetResponse() {
  length_ = 0;
  status_ = 0;
  if (capacity_ > kMaxKeptCapacity) {
    auto* fresh = new (std::nothrow) unsigned char[kInitialCapacity];
    if (fresh != nullptr) {
      delete[] body_;
      body_ = fresh;
      capacity_ = kInitialCapacity;
    }
  }
}

unsigned char* CHttpClient::TakeBody(int32_t& length) {
  if (body_ == nullptr || length_ <= kMaxKeptCapacity || capacity_ <= length_) {
    return nullptr;
  }
  auto* fresh = new (std::nothrow) unsigned char[kInitialCapacity];
  if (fresh == nullptr) return nullptr;
  unsigned char* taken = body_;
  taken[length_] = 0;
  length = length_;
  body_ = fresh;
  capacity_ = kInitialCapacity;
  length_ = 0;
  return taken;
}

void CHttpClient::GrowArray(int64_t capacity) {
  NoteHeld(capacity_ + capacity +
           static_cast<int64_t>(transfer_.overflow_capacity));
  auto* grown = new unsigned char[static_cast<size_t>(capacity)];
  if (length_ > 0) std::memcpy(grown, body_, static_cast<size_t>(length_));
  delete[] body_;
  body_ = grown;
  capacity_ = static_cast<int32_t>(capacity);
}

bool CHttpClient::AppendBody(const unsigned char* bytes, int32_t count) {
  if (bytes == nullptr || count <= 0 || easy_ == nullptr || body_ == nullptr ||
      capacity_ <= 0) {
    return false;
  }
  if (count > INT32_MAX - length_) return false;
  const int32_t needed = length_ + count;
  // Exactly what is needed, no margin. Throws before anything is changed.
  if (needed > capacity_) GrowArray(needed);
  std::memcpy(body_ + length_, bytes, static_cast<size_t>(count));
  length_ = needed;
  return true;
}

void CHttpClient::Unmap::operator()(unsigned char* bytes) const {
  if (bytes != nullptr) ::munmap(bytes, size);
}

void CHttpClient::ReserveAnnouncedBody() {
  curl_off_t announced = -1;
  if (curl_easy_getinfo(static_cast<CURL*>(easy_),
                        CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                        &announced) != CURLE_OK ||
      announced <= 0) {
    return;
  }
  // One byte more than the body once it is large enough to be handed over
  // whole (TakeBody), for the zero byte after it.
  int64_t needed = int64_t{length_} + announced;
  if (needed > kMaxKeptCapacity) ++needed;
  if (needed > INT32_MAX) {
    transfer_.body_failed = true;  // no length of ours can count it
    return;
  }
  if (needed > capacity_) GrowArray(needed);
}

void CHttpClient::JoinOverflow() {
  int64_t total =
      int64_t{length_} + static_cast<int64_t>(transfer_.overflow_bytes);
  if (total > kMaxKeptCapacity) ++total;  // room for TakeBody's zero byte
  if (total > capacity_) GrowArray(total);
  for (Block& block : transfer_.overflow) {
    std::memcpy(body_ + length_, block.bytes.get(), block.used);
    length_ += static_cast<int32_t>(block.used);
    block.bytes.reset();
  }
  transfer_.overflow.clear();
  transfer_.overflow_bytes = 0;
  transfer_.overflow_capacity = 0;
}

bool CHttpClient::StoreBodyBytes(const char* data, size_t count) {
  if (count == 0) return true;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  try {
    if (!transfer_.length_seen) {
      transfer_.length_seen = true;
      ReserveAnnouncedBody();
      if (transfer_.body_failed) return false;
    }
    if (transfer_.overflow.empty() &&
        count <= static_cast<size_t>(capacity_ - length_)) {
      return AppendBody(bytes, static_cast<int32_t>(count));
    }
    // Bytes that do not fit wait in blocks and are moved into the body
    // array in one exact growth at the end, instead of regrowing (and
    // copying) the array for every chunk.
    if (uint64_t{static_cast<uint32_t>(length_)} + transfer_.overflow_bytes +
            count >
        static_cast<uint64_t>(INT32_MAX) - 1) {
      transfer_.body_failed = true;
      return false;
    }
    while (count > 0) {
      if (transfer_.overflow.empty() ||
          transfer_.overflow.back().used == transfer_.overflow.back().size) {
        const size_t size = std::clamp(transfer_.overflow_bytes,
                                       kMinOverflowBlock, kMaxOverflowBlock) /
                            kMinOverflowBlock * kMinOverflowBlock;
        Block block;
        void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        block.bytes = std::unique_ptr<unsigned char, Unmap>(
            static_cast<unsigned char*>(mapped), Unmap(size));
        block.size = size;
        transfer_.overflow.push_back(std::move(block));
        transfer_.overflow_capacity += size;
        NoteHeld(capacity_ + static_cast<int64_t>(transfer_.overflow_capacity));
      }
      Block& block = transfer_.overflow.back();
      const size_t part = std::min(count, block.size - block.used);
      std::memcpy(block.bytes.get() + block.used, bytes, part);
      block.used += part;
      transfer_.overflow_bytes += part;
      bytes += part;
      count -= part;
    }
    return true;
  } catch (const std::bad_alloc&) {
    transfer_.out_of_memory = true;
    return false;
  }
}

size_t CHttpClient::OnHeader(char* data, size_t size, size_t count,
                             void* self) {
  auto* client = static_cast<CHttpClient*>(self);
  Transfer& transfer = client->transfer_;
  const size_t bytes = size * count;
  transfer.active = true;
  transfer.answered = true;
  const std::string_view line(data, bytes);
  if (line.substr(0, 5) == "HTTP/") {
    const int32_t status = ParseStatus(line);
    // Interim answers (100 Continue) are followed by the real one.
    if (status >= 100 && status < 200) return bytes;
    transfer.status = status;
    if (status != 200) {
      // The body of an error answer is never read: returning short aborts
      // the transfer here, and libcurl closes the connection rather than
      // reuse it with the unread body on it.
      transfer.stopped_at_status = true;
      return 0;
    }
  }
  return bytes;
}

size_t CHttpClient::OnBody(char* data, size_t size, size_t count, void* self) {
  auto* client = static_cast<CHttpClient*>(self);
  const size_t bytes = size * count;
  client->transfer_.active = true;
  client->transfer_.answered = true;
  if (client->transfer_.status != 200) return 0;
  return client->StoreBodyBytes(data, bytes) ? bytes : 0;
}

int CHttpClient::OnProgress(void* self, int64_t, int64_t, int64_t,
                            int64_t upload_now) {
  // Sending a request body is activity too; only received bytes are seen by
  // the other callbacks.
  auto* client = static_cast<CHttpClient*>(self);
  if (upload_now != client->transfer_.uploaded) {
    client->transfer_.uploaded = upload_now;
    client->transfer_.active = true;
  }
  return 0;
}

int CHttpClient::OnPrerequest(void* self, char*, char*, int, int) {
  // The connection is up: from here on the time-out measures waits for data,
  // and a server that does not answer is slow, not unreachable.
  auto* client = static_cast<CHttpClient*>(self);
  client->transfer_.active = true;
  client->transfer_.connected = true;
  return CURL_PREREQFUNC_OK;
}

void CHttpClient::Renew() {
  // A fresh easy handle and body array on the same multi handle: the failed
  // transfer's connection is gone from its connection cache already, and it
  // keeps the CA store libcurl built for this client when the transport has
  // none of its own, which a new multi handle would build again from the
  // bundle (about 16 ms of CPU for the system's).
  void* multi = std::exchange(multi_, nullptr);
  Close();
  OpenWith(multi);
}

void CHttpClient::ApplyOptions(const std::string& url,
                               const CrackedUrl* cracked,
                               const std::string& data, const char* user,
                               const char* password, int32_t timeout_ms) {
  CURL* easy = static_cast<CURL*>(easy_);
  Applied& applied = applied_;
  const bool was_valid = applied.valid;
  // Invalid until every option below has been taken: a failure leaves the
  // handle partly set, and the next request sets everything again.
  applied.valid = false;
  const auto check = [](CURLcode code) {
    if (code != CURLE_OK) throw std::bad_alloc();  // libcurl copies strings
  };
  if (cracked != nullptr) {
    applied.url.clear();
    // The parsed URL goes first, so that the handle never holds a parsed
    // URL and a text that disagree.
    curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
    applied.url_handle.reset();
    applied.transport_url = TransportUrl(*cracked);
    check(curl_easy_setopt(easy, CURLOPT_URL, applied.transport_url.c_str()));
    // libcurl parses the URL text at the start of every transfer and then
    // writes it out again whole (its normalised form), about 9 K
    // instructions for a short URL on a kept-alive connection, more than a
    // tenth of such a request. Given the URL parsed, it copies the parsed
    // form instead. It is parsed here once per distinct URL, with the flags
    // libcurl's own parse uses for a handle set up as this one, so the
    // parts, and every byte sent, are the same. The text stays set as well:
    // libcurl reports it and parses it itself when it retries a request on
    // a kept connection that turned out to be closed. A URL libcurl's parser
    // refuses is left to the transfer, which refuses it as before.
    CURLU* parsed = curl_url();
    if (parsed == nullptr) throw std::bad_alloc();
    applied.url_handle.reset(parsed);
    if (curl_url_set(parsed, CURLUPART_URL, applied.transport_url.c_str(),
                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
        CURLUE_OK) {
      curl_easy_setopt(easy, CURLOPT_CURLU, parsed);
    } else {
      applied.url_handle.reset();
    }
    applied.url = url;
  }

  // The header lines are built when the list or the presence of a body
  // changed since the last request, not for every request.
  const bool with_body = !data.empty();
  if (!header_lines_ || header_lines_with_body_ != with_body) {
    BuildHeaderLines(with_body);
  }
  // libcurl keeps the list's address only, so an equal address is the
  // same setting even when the list behind it was rebuilt.
  if (!was_valid || applied.header_lines != header_lines_.get()) {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_lines_.get());
    applied.header_lines = header_lines_.get();
  }

  // libcurl copies the credentials; they are compared by value, since a
  // caller may pass other text at the same address.
  const auto same_text = [](bool has, const std::string& kept,
                            const char* given) {
    return has == (given != nullptr) && (given == nullptr || kept == given);
  };
  if (!was_valid || !same_text(applied.has_user, applied.user, user)) {
    applied.has_user = false;
    applied.user.clear();
    check(curl_easy_setopt(easy, CURLOPT_USERNAME, user));
    if (user != nullptr) applied.user = user;
    applied.has_user = user != nullptr;
  }
  if (!was_valid ||
      !same_text(applied.has_password, applied.password, password)) {
    applied.has_password = false;
    applied.password.clear();
    check(curl_easy_setopt(easy, CURLOPT_PASSWORD, password));
    if (password != nullptr) applied.password = password;
    applied.has_password = password != nullptr;
  }

  // The connect bound of the settings; a shorter wait for data would end a
  // connect attempt anyway (no data comes while connecting), so it is
  // given to libcurl as the bound then.
  long connect_timeout_ms = std::max(settings_->connect_timeout_ms, 1);
  if (timeout_ms > 0 && timeout_ms < connect_timeout_ms) {
    connect_timeout_ms = timeout_ms;
  }
  if (!was_valid || applied.connect_timeout_ms != connect_timeout_ms) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
    applied.connect_timeout_ms = connect_timeout_ms;
  }

  // At the end of every transfer libcurl drops the expired entries of the
  // handle's DNS cache by walking the whole cache table, which for a multi
  // handle's table is about 0.9 K instructions, over 1 % of a small request
  // on a kept-alive connection. The lifetime is enforced once a second instead:
  // a request within a second of the last one that ran with it keeps every
  // entry (no walk, and a look-up takes the entry whatever its age); the
  // first one after that runs with the lifetime, looks up and prunes as
  // libcurl always does. An entry is so used at most a second past its
  // lifetime, and only while requests follow each other that closely.
  const Clock::time_point now = Clock::now();
  const bool dns_lifetime =
      !was_valid || now - applied.dns_pruned_at >= kDnsPruneInterval;
  if (!was_valid || dns_lifetime != applied.dns_lifetime) {
    curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT,
                     dns_lifetime ? kDnsLifetimeSeconds : -1L);
    applied.dns_lifetime = dns_lifetime;
  }
  if (dns_lifetime) applied.dns_pruned_at = now;

  if (with_body) {
    // The body's address changes with every request, so its options are
    // set each time. A body with the GET verb: libcurl frames it as a POST
    // body (and sends its Content-Length unless the list has one) under the
    // verb given here. The progress callback only serves to see a request
    // body going out, and it costs a fifth of a small request's time, so it
    // runs only with a body.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(data.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data.data());
    check(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET"));
  } else if (!was_valid || applied.with_body) {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  applied.with_body = with_body;
  applied.valid = true;
}

int32_t CHttpClient::SendGet(const std::string& url, const std::string& data,
                             const char* user, const char* password,
                             int32_t timeout_ms) {
  failure_.clear();
  reach_ = BackendReach::kNoVerdict;
  last_secure_ = false;
  if (easy_ == nullptr || body_ == nullptr || capacity_ <= 0) {
    failure_ = "client not open";
    return 0;
  }
  status_ = 0;
  if (url.size() > kMaxUrlLength) {
    failure_ = "URL refused: longer than the URL limit";
    return 0;
  }
  // A URL is split once, when it differs from the last request's.
  CrackedUrl cracked;
  const bool new_url = !applied_.valid || applied_.url != url;
  if (new_url) {
    if (CrackUrl(url, cracked) != kCrackHttp) {
      failure_ = "URL refused: not an http or https URL with a usable host";
      return 0;
    }
    if (transport_ && transport_->tls() == HttpTransport::Tls::kAlways) {
      cracked.secure = true;
    } else if (transport_ && transport_->tls() == HttpTransport::Tls::kNever) {
      cracked.secure = false;
    }
  }
  if (transport_ && transport_->trust_broken() &&
      (new_url ? cracked.secure
               : applied_.transport_url.compare(0, 8, "https://") == 0)) {
    // Fail closed: a TLS request never falls back to a trust the settings
    // did not name. Nothing is sent.
    last_secure_ = true;
    failure_ =
        "TLS: a trust setting (ca_file, ca_path, pinned_public_key) could "
        "not be read; request refused";
    return 0;
  }
  ApplyOptions(url, new_url ? &cracked : nullptr, data, user, password,
               timeout_ms);
  CURL* easy = static_cast<CURL*>(easy_);
  CURLM* multi = static_cast<CURLM*>(multi_);
  last_secure_ = applied_.transport_url.compare(0, 8, "https://") == 0;

  transfer_ = Transfer{};
  // Stamped by the loop's first look at the clock.
  transfer_.active = true;
  peak_bytes_ = capacity_;
  const int32_t length_before = length_;
  const Clock::time_point started = Clock::now();
  const int32_t deadline_ms = settings_->request_deadline_ms;

  // The thread's own stop, then the exchange stops, each waking the loop
  // when signalled (the callbacks are gone before this call returns).
  ExchangeStop stops[kMaxExchangeStops + 1];
  const size_t stop_count =
      CurrentStops(stops, "stopped: the engine is shutting down");
  const auto stop_reason = [&]() -> const char* {
    for (size_t i = 0; i < stop_count; ++i) {
      if (stops[i].token.stop_requested()) return stops[i].reason;
    }
    return nullptr;
  };

  bool completed = false;
  CURLcode result = CURLE_OK;
  std::string gave_up;     // why the loop left an unfinished transfer
  bool abandoned = false;  // by a stop: nothing learnt about the server
  curl_error_[0] = '\0';
  std::optional<std::stop_callback<Wakeup>> wakeups[kMaxExchangeStops + 1];
  for (size_t i = 0; i < stop_count; ++i) {
    if (stops[i].token.stop_possible()) {
      wakeups[i].emplace(stops[i].token, Wakeup{multi});
    }
  }
  if (const char* reason = stop_reason()) {
    gave_up = reason;
    abandoned = true;
  } else if (curl_multi_add_handle(multi, easy) == CURLM_OK) {
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        gave_up = "libcurl transfer loop failed";
        break;
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          completed = true;
          result = message->data.result;
        }
      }
      if (completed || running == 0) break;
      if (const char* reason = stop_reason()) {
        gave_up = reason;
        abandoned = true;
        break;
      }
      int wait_ms = kMaxPollMs;
      if (deadline_ms > 0) {
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                  started);
        if (spent.count() >= deadline_ms) {
          gave_up = "timed out: exchange not done within " +
                    std::to_string(deadline_ms) + " ms";
          break;
        }
        wait_ms = static_cast<int>(
            std::min<int64_t>(wait_ms, deadline_ms - spent.count()));
      }
      if (timeout_ms > 0) {
        const Clock::time_point now = Clock::now();
        if (std::exchange(transfer_.active, false)) {
          transfer_.last_activity = now;
        }
        const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(
            now - transfer_.last_activity);
        if (idle.count() >= timeout_ms) {
          gave_up =
              "timed out: no data for " + std::to_string(timeout_ms) + " ms";
          break;
        }
        wait_ms = static_cast<int>(
            std::min<int64_t>(wait_ms, timeout_ms - idle.count()));
      }
      int ready = 0;
      if (curl_multi_poll(multi, nullptr, 0, wait_ms, &ready) != CURLM_OK) {
        gave_up = "libcurl transfer loop failed";
        break;
      }
      // The transfer's socket became readable or writable: bytes are moving.
      // The callbacks alone would miss a head that arrives in pieces, since
      // libcurl hands out only whole header lines.
      if (ready > 0) transfer_.active = true;
    }
    // Removing an unfinished transfer abandons it and closes its
    // connection, so no half-read answer is left for the next request.
    curl_multi_remove_handle(multi, easy);
  }
  // Only the first stop_count were ever set.
  for (size_t i = 0; i < stop_count; ++i) wakeups[i].reset();
  // The curl_multi_wakeup of a stop signalled during the transfer may still
  // be pending; it only makes the next request's first wait return early.

  if (transfer_.answered) {
    reach_ = BackendReach::kReached;
  } else if (completed && result != CURLE_OK) {
    reach_ = ReachWithoutAnswer(result, transfer_.connected);
  } else if (!gave_up.empty() && !abandoned) {
    // Our own time-outs: the idle wait or the deadline.
    reach_ = ReachWithoutAnswer(CURLE_OPERATION_TIMEDOUT, transfer_.connected);
  }

  // The overflow blocks are released when this call returns, whatever the
  // outcome.
  struct OverflowRelease {
    Transfer& transfer;
    ~OverflowRelease() {
      transfer.overflow.clear();
      transfer.overflow_bytes = 0;
      transfer.overflow_capacity = 0;
    }
  } release{transfer_};
  if (transfer_.out_of_memory) {
    length_ = length_before;
    throw std::bad_alloc();
  }
  if (transfer_.stopped_at_status) {
    failure_ = "HTTP status " + std::to_string(transfer_.status);
    status_ = transfer_.status;
    return status_;
  }
  if (completed && result == CURLE_OK && transfer_.status == 200 &&
      !transfer_.body_failed) {
    if (!transfer_.overflow.empty()) {
      try {
        JoinOverflow();
      } catch (const std::bad_alloc&) {
        length_ = length_before;
        throw;
      }
    }
    status_ = 200;
    return status_;
  }
  // Failed. A 200 whose body did not arrive whole is no success either; its
  // bytes are dropped. Without any status the request never got through, and
  // the client is renewed.
  length_ = length_before;
  if (completed && result != CURLE_OK) {
    // libcurl's own words; a TLS failure says so first.
    failure_ = IsTlsFailure(result) ? "TLS: " : "";
    failure_ +=
        curl_error_[0] != '\0' ? curl_error_ : curl_easy_strerror(result);
  } else if (!gave_up.empty()) {
    failure_ = gave_up;
  } else if (!completed) {
    const char* reason = stop_reason();
    failure_ = reason != nullptr ? reason : "transfer not started";
  } else {
    failure_ = "body incomplete or not stored";
  }
  const bool got_status = transfer_.status != 0;
  if (!got_status) Renew();
  return 0;
}

}  // namespace bek
