// The blocking HTTP/1.1 client every web-service call goes through.
//
// A CHttpClient owns one libcurl easy handle (with the connection cache that
// goes with it, so that consecutive requests to one server reuse a kept-alive
// connection), a body array and a list of request headers sent with every
// request. The verb is always GET; a non-empty data text is sent as the
// request body.
//
// Ownership: the request manager and the token poll manager each keep a pool
// of opened clients and lease one to a command for its duration
// (CBEKMgr::LeaseClient, CTokenPeakMgr::LeaseClient); commands reach a client
// only through HttpFetch (http/http_fetch.h).
//
// Threads: a client has no lock. Its header list, body array, length and
// status belong to one request at a time; the pools give each lease a client
// of its own, so no two threads ever share one. Different clients run
// requests at the same time freely.
//
// Stopping: a transfer watches CurrentStopToken() of the calling thread and
// the exchange stops published on it (CurrentExchangeStops: a withdrawn
// request, a replaced connection), and is abandoned as soon as one of them is
// signalled (the signal wakes the transfer loop); the request then fails with
// no status. A thread that publishes no token is never interrupted; host
// calls through the facade publish the engine's host token for their
// duration (engine/bek_obj_app.h), so teardown ends them too.
//
// Transport decisions (the [http] settings, through the client's transport,
// http/http_transport.h; the defaults in brackets):
//  - Only http and https URLs are fetched. When TLS is spoken follows the
//    tls setting: "auto" [the default] speaks TLS on port 443 whatever the
//    scheme (the engine's templates all say http, so a TLS server is named
//    as "host:443") and for an https URL on any port; "always" on every
//    port; "never" on none. Certificates and host names are always
//    verified, against ca_file / ca_path when set [the system's bundle],
//    and the server's key is checked against pinned_public_key when set.
//    A transport whose trust settings could not be read refuses every
//    request it would speak over TLS, unsent. TLS sessions are resumed across every client of a transport
//    (its share handle), and every TLS connection of a transport verifies
//    against the transport's one CA store, read once (http_transport.h).
//  - Redirects are not followed: a 302 is a non-200 status like any other.
//  - Proxies: the proxy setting: "environment" [the default] is libcurl's
//    reading of the http_proxy / https_proxy / all_proxy / no_proxy
//    environment variables, "none" uses no proxy whatever they say, and a
//    URL names the proxy, with no_proxy as its only exceptions.
//  - No cookies, no cache, no connection retries, no User-Agent, no Accept
//    and no Expect header.
#ifndef BEKOBJ_HTTP_HTTP_CLIENT_H_
#define BEKOBJ_HTTP_HTTP_CLIENT_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/engine_settings.h"
#include "http/backend_health.h"

namespace bek {

struct CrackedUrl;
class HttpTransport;

class CHttpClient {
 public:
  // Size of the body array a fresh Open allocates.
  static constexpr int32_t kInitialCapacity = 2048;
  // Largest body array the client keeps between requests. A larger one,
  // grown for one large answer, is given back by ResetResponse (or handed to
  // the caller by TakeBody), so a single large body does not cost memory for
  // the rest of the client's life.
  static constexpr int32_t kMaxKeptCapacity = 64 * 1024;

  // A closed client: no handle, no body array, capacity 0, empty header list.
  // Its transport settings ([http] of EngineSettings: the connect time-out,
  // TLS, trust and proxy) are `settings`, held for the client's life; the
  // defaults without one. Given only settings, the client makes a transport
  // of its own from them (its TLS sessions are then shared with nobody);
  // given the engine's transport, it takes that transport's settings and
  // shares its sessions with every other client of it. Throws
  // std::bad_alloc.
  CHttpClient();
  explicit CHttpClient(std::shared_ptr<const EngineSettings> settings);
  explicit CHttpClient(std::shared_ptr<HttpTransport> transport);
  // Closes the handle and frees the body array.
  ~CHttpClient();
  CHttpClient(const CHttpClient&) = delete;
  CHttpClient& operator=(const CHttpClient&) = delete;

  // Creates the libcurl handle and a fresh kInitialCapacity-byte body array.
  // Opening an open client first closes it. False (and nothing allocated)
  // when libcurl cannot be set up or the array cannot be allocated.
  bool Open();
  // Releases the handle (and its kept-alive connections) and the body array;
  // capacity 0. Length, status and the header list stay.
  void Close();
  bool IsOpen() const { return easy_ != nullptr; }

  // The settings the client was made with; never null.
  const EngineSettings& Settings() const { return *settings_; }

  // Ignored when the name is empty, or when the name or value could not
  // stand in one header line (CR, LF or a zero byte in either, ':' in the
  // name). A header with exactly this name (case-sensitive) gets its value
  // replaced in place; otherwise the pair is appended. The list outlives
  // requests. Setting a header to the value it has changes nothing and
  // costs one comparison.
  void SetRequestHeader(std::string_view name, std::string_view value);
  const std::vector<std::pair<std::string, std::string>>& GetRequestHeaders()
      const {
    return headers_;
  }

  // One request. Returns the HTTP status, or 0 when none was obtained:
  // closed client, URL refused (longer than kMaxUrlLength, or see
  // http/crack_url.h; nothing is sent then), a TLS request while the
  // transport's trust is broken (nothing sent), connection, TLS or send
  // failure,
  // time-out, stop, or a body that ended early or could not be stored (a 200
  // whose body is incomplete is a failure, never a success). A failure before
  // any status renews the client (a new easy handle and a fresh body array;
  // the failed connection is gone, while the multi handle stays with its
  // other kept-alive connections and any CA store libcurl built); if that
  // fails the client stays closed. A status other than 200 ends the transfer
  // at the status line: the response body is never read, and the connection
  // is not reused. The 200 body is appended to the body array.
  // `user` and `password` (may be null) are sent as Basic credentials.
  // `timeout_ms` bounds each wait for data (measured from the last byte
  // received or sent), not the whole request; 0 or less sets none. The
  // settings' request_deadline_ms, when above 0, bounds the whole exchange,
  // connecting included, from the start of the call.
  // Connecting is bounded by the settings' connect_timeout_ms, apart from
  // the wait for data; since no data arrives while connecting, a shorter
  // `timeout_ms` ends a connect attempt too.
  // Throws std::bad_alloc when the body, the header lines or an option
  // cannot be stored; the body bytes are then those before the request and
  // the client stays usable.
  //
  // Body storage: when the answer announces its length, the array is grown
  // once to hold it (one byte more when it passes kMaxKeptCapacity, for the
  // zero byte TakeBody writes), so the body costs its own size and nothing
  // more. Bytes of an answer without a length that do not fit wait in a list
  // of blocks and are moved into an exactly grown array at the end; such a
  // body has about twice its size allocated at that moment, but each block
  // is unmapped as soon as it is copied and the array's pages are touched
  // only as they are filled, so it stays resident about once.
  // GetPeakBytes reports the allocated figure.
  int32_t SendGet(const std::string& url, const std::string& data,
                  const char* user, const char* password, int32_t timeout_ms);

  // Why the last SendGet failed, for the log: libcurl's own explanation of a
  // transport failure ("Failed to connect to ... : Couldn't connect to
  // server", "Could not resolve host: ..."), "HTTP status N" for an answer
  // other than 200, or the client's reason (closed client, refused URL, idle
  // time-out, stop). "" after a success. Kept until the next SendGet.
  const std::string& GetFailureReason() const { return failure_; }
  // Whether the last SendGet spoke (or tried to speak) TLS; false when it
  // was refused before a connection was tried.
  bool LastRequestSecure() const { return last_secure_; }

  // What the last SendGet found out about the server, for its health record
  // (http/backend_health.h). kReached once any byte of an answer arrived
  // (any status, a slow or broken-off answer); kUnreachable for a refused
  // connection, a connect time-out, a name that did not resolve, and a
  // connection reset or closed before any byte of an answer; kNoVerdict when
  // nothing was attempted or the exchange was abandoned (a stop, a
  // withdrawn request) before it knew.
  BackendReach GetLastReach() const { return reach_; }


  int32_t GetStatusCode() const { return status_; }
  // Valid for GetBodyLength() bytes, until the next request, Close or
  // destruction. Owned by the client.
  const unsigned char* GetBody() const { return body_; }
  int32_t GetBodyLength() const { return length_; }
  int32_t GetCapacity() const { return capacity_; }
  // The most bytes of body storage the client held at once during the last
  // SendGet: the body array, blocks waiting to join it, and, while the array
  // grows, the old and the new array together. Starts at the capacity the
  // request found. For tests and benchmarks.
  int64_t GetPeakBytes() const { return peak_bytes_; }

  // Length and status 0. The body array stays unless its capacity is above
  // kMaxKeptCapacity; then it is replaced by a fresh kInitialCapacity array
  // (and kept when that cannot be allocated).
  void ResetResponse();

  // Hands the body array to the caller instead of a copy, when the body is
  // longer than kMaxKeptCapacity and the array has room for one byte after
  // it: writes a zero byte there, sets `length` to the body length, and
  // gives the client a fresh kInitialCapacity array (response length 0).
  // The array belongs to the caller (free it with delete[]). Returns null,
  // changing nothing, for a shorter body, an array without that room, or
  // when the fresh array cannot be allocated.
  unsigned char* TakeBody(int32_t& length);

  // Appends `count` bytes. False (nothing changed) for null bytes, a count of
  // 0 or less, a closed client, or a length that would pass INT32_MAX. When
  // the bytes do not fit, the array is replaced by one of exactly
  // length + count bytes. Throws std::bad_alloc when that array cannot be
  // allocated; the old array and capacity stay.
  bool AppendBody(const unsigned char* bytes, int32_t count);

 private:
  // A block of an overflow list (Transfer::overflow). It is mapped from the
  // system directly rather than taken from the heap, so that unmapping it while
  // the blocks are copied into the array gives its pages back at once: the body
  // is then held about once, not twice, while it is joined.
  struct Unmap {
    Unmap() noexcept : size(0) {}
    explicit Unmap(size_t mapped) noexcept : size(mapped) {}
    void operator()(unsigned char* bytes) const;
    size_t size;
  };
  struct Block {
    std::unique_ptr<unsigned char, Unmap> bytes;
    size_t size = 0;
    size_t used = 0;
  };
  // State of the transfer in progress, read by the libcurl callbacks, which
  // run on the thread inside SendGet.
  struct Transfer {
    int32_t status = 0;              // final status once its line was seen
    bool stopped_at_status = false;  // aborted on purpose: not a 200
    bool body_failed = false;        // the body could not be stored
    bool out_of_memory = false;
    bool length_seen = false;  // the announced length was looked at
    bool connected = false;    // a connection was up for the request
    bool answered = false;     // a byte of the answer arrived
    // Bytes of a 200 body that did not fit the array, moved into it in one
    // exact growth when the transfer has completed.
    std::vector<Block> overflow;
    size_t overflow_bytes = 0;     // used bytes over all blocks
    size_t overflow_capacity = 0;  // allocated bytes over all blocks
    // Moment of the last activity seen by the transfer loop. The callbacks
    // only raise `active`; the loop turns that into a moment when it next
    // looks at the clock, so a request reads the clock a few times, not
    // once per header line.
    std::chrono::steady_clock::time_point last_activity;
    bool active = false;
    int64_t uploaded = 0;
  };
  // What the easy handle was last given, so that a request sets only the
  // options whose values changed (a kept handle keeps its options between
  // transfers). Cleared by Open, since a fresh handle has none of them.
  struct UrlHandleDeleter {
    void operator()(void* handle) const;
  };
  struct Applied {
    bool valid = false;                  // the fields below describe the handle
    std::string url;                     // as SendGet was given it
    std::string transport_url;           // its transport form, the CURLOPT_URL
    // transport_url as libcurl's parsed URL (a CURLU, the CURLOPT_CURLU),
    // owned; null when libcurl is left to parse the text itself. The easy
    // handle keeps its address only, so it lives until the handle is given
    // another one or is cleaned up (Close resets applied_ after that).
    std::unique_ptr<void, UrlHandleDeleter> url_handle;
    const void* header_lines = nullptr;  // the CURLOPT_HTTPHEADER list
    bool has_user = false;
    bool has_password = false;
    std::string user;
    std::string password;
    long connect_timeout_ms = -1;
    bool with_body = false;  // the body options were set for a body
    // Whether the DNS cache was last set to drop expired entries (its
    // lifetime) or to keep every entry, and when a request last ran with
    // the lifetime set (see ApplyOptions).
    bool dns_lifetime = false;
    std::chrono::steady_clock::time_point dns_pruned_at;
  };

  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static int OnPrerequest(void* self, char* conn_primary_ip,
                          char* conn_local_ip, int conn_primary_port,
                          int conn_local_port);
  static int OnProgress(void* self, int64_t download_total,
                        int64_t download_now, int64_t upload_total,
                        int64_t upload_now);
  bool StoreBodyBytes(const char* data, size_t count);
  // Grows the array to hold an announced body at once. Throws bad_alloc.
  void ReserveAnnouncedBody();
  // Replaces the array by one of `capacity` bytes holding the first length_
  // bytes. Throws bad_alloc, changing nothing.
  void GrowArray(int64_t capacity);
  // Moves the overflow blocks behind the body. Throws bad_alloc.
  void JoinOverflow();
  void NoteHeld(int64_t bytes) { peak_bytes_ = std::max(peak_bytes_, bytes); }
  // Makes the easy handle and body array, on `kept_multi` (a CURLM*) or a
  // new multi handle when null.
  bool OpenWith(void* kept_multi);
  void Renew();
  // Sets the per-request options that differ from applied_. `cracked` is
  // `url` split, or null when `url` is the URL applied_ holds. Throws
  // bad_alloc when the header lines or an option cannot be stored; applied_
  // is then not valid and the next request sets them all.
  void ApplyOptions(const std::string& url, const CrackedUrl* cracked,
                    const std::string& data, const char* user,
                    const char* password, int32_t timeout_ms);
  // Builds header_lines_ from headers_. Throws bad_alloc, leaving it empty.
  void BuildHeaderLines(bool with_body);

  struct SlistDeleter {
    void operator()(void* list) const;
  };

  // Constant after construction; never null. transport_ is made from
  // settings_, or settings_ taken from it.
  const std::shared_ptr<const EngineSettings> settings_;
  const std::shared_ptr<HttpTransport> transport_;
  bool last_secure_ = false;
  // libcurl handles (CURL* and CURLM*), owned; both set or both null. The
  // multi handle carries the connection cache, so it lives as long as the
  // easy handle.
  void* easy_ = nullptr;
  void* multi_ = nullptr;
  unsigned char* body_ = nullptr;  // new[], capacity_ bytes
  int32_t capacity_ = 0;
  int32_t length_ = 0;
  int32_t status_ = 0;
  int64_t peak_bytes_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  // headers_ as libcurl's header list (a curl_slist), with the lines that
  // remove libcurl's own headers; built for the next request once headers_
  // changes, and kept between requests. Every request sets it on the easy
  // handle again, which reads it only during a transfer, so a list dropped
  // by SetRequestHeader is never read. Null when not built.
  std::unique_ptr<void, SlistDeleter> header_lines_;
  bool header_lines_with_body_ = false;  // built with "Content-Type:" rule
  Transfer transfer_;
  Applied applied_;
  std::string failure_;
  BackendReach reach_ = BackendReach::kNoVerdict;
  // libcurl's error buffer (CURLOPT_ERRORBUFFER, CURL_ERROR_SIZE bytes),
  // filled by the transfer on the thread inside SendGet.
  char curl_error_[256] = {};
};

}  // namespace bek

#endif  // BEKOBJ_HTTP_HTTP_CLIENT_H_
