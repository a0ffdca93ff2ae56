// An epoll server: a few event-loop threads, each owning its connections
// outright (no locks on the request path). The first loop also owns the
// listening socket and hands accepted connections round-robin to all loops
// through their inboxes.
//
// A connection reads into a buffer that never grows past the head limit
// plus one read, parses the head incrementally (each byte is looked at a
// bounded number of times, however slowly it arrives), and answers requests
// strictly one after the other. After an answer that ends the connection it
// shuts down its sending side and reads and drops what the client still
// sends, for a short while and a bounded amount (a plain close with unread
// data would reset the connection, and the client could lose the answer).
#include "bek-server/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace bek::server {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kReadChunk = 16 * 1024;
// Longest method accepted; longer ones are answered 400 before the rest of
// the line is read.
constexpr std::size_t kMaxMethod = 32;
// "HTTP/1.1" and an optional CR.
constexpr std::size_t kMaxVersion = 9;
// No further requests of a connection are parsed while this much of its
// answers waits to be sent (a pipelining client that does not read).
constexpr std::size_t kOutHighWater = 256 * 1024;
// What a connection being closed may still read and drop, and for how long.
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr milliseconds kLingerTime{1000};
// Accepting pauses this long when the process runs out of descriptors.
constexpr milliseconds kAcceptPause{100};
constexpr int kAcceptBatch = 64;
constexpr int kEventBatch = 256;

bool IsTokenChar(unsigned char ch) {
  if (ch >= '0' && ch <= '9') return true;
  if ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr && ch != '\0';
}

bool IsControl(unsigned char ch) { return ch < 0x20 || ch == 0x7f; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x | 0x20);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y | 0x20);
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return status < 400 ? "OK" : "Error";
  }
}

// The Date field value, formatted once a second per thread.
std::string_view HttpDate() {
  thread_local std::time_t formatted_for = -1;
  thread_local char text[40];
  const std::time_t now = std::time(nullptr);
  if (now != formatted_for) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                            "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                              "May", "Jun", "Jul", "Aug",
                                              "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  kDays[utc.tm_wday % 7], utc.tm_mday, kMonths[utc.tm_mon % 12],
                  utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    formatted_for = now;
  }
  return text;
}

// Splits the target into path and query. The absolute form loses its
// scheme and authority; anything but a path, the absolute form and "*" is
// refused.
bool SplitTarget(std::string_view target, HttpRequest* request) {
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest.front() != '/' && rest != "*") {
    const std::size_t colon = rest.find("://");
    if (colon == std::string_view::npos ||
        !(EqualsNoCase(rest.substr(0, colon), "http") ||
          EqualsNoCase(rest.substr(0, colon), "https"))) {
      return false;
    }
    rest.remove_prefix(colon + 3);
    const std::size_t path_start = rest.find_first_of("/?");
    if (path_start == 0) return false;  // no authority
    rest = path_start == std::string_view::npos ? std::string_view()
                                                : rest.substr(path_start);
  }
  const std::size_t question = rest.find('?');
  std::string_view path = rest.substr(0, question);
  request->path = path.empty() ? std::string("/") : std::string(path);
  request->query = question == std::string_view::npos
                       ? std::string()
                       : std::string(rest.substr(question + 1));
  return true;
}

enum class Phase {
  kIdle,     // between requests, nothing of the next one read yet
  kHead,     // reading a request line and header lines
  kBody,     // reading (and dropping) a request body
  kHeld,     // request complete, held before it is answered
  kClosing,  // last answer queued; no more reading
  kLinger,   // last answer sent and the sending side shut; dropping input
};

struct Connection {
  explicit Connection(int socket) : fd(socket) {}

  const int fd;
  Phase phase = Phase::kIdle;
  bool closed = false;
  bool peer_done = false;   // the client has shut its sending side
  uint32_t registered = 0;  // epoll events asked for

  // Input not yet consumed; starts with the current request.
  std::string in;
  std::size_t pos = 0;   // end of the request's lines parsed so far
  std::size_t scan = 0;  // in[pos, scan) has been searched for LF

  std::string out;
  std::size_t out_sent = 0;

  // The request being read or answered.
  HttpRequest request;
  bool line_done = false;
  std::size_t sp1 = std::string::npos;  // request line: first blank
  std::size_t sp2 = std::string::npos;  // second blank
  std::size_t line_checked = 0;         // request-line bytes checked
  std::size_t header_lines = 0;
  int hosts = 0;
  bool wants_close = false;
  bool wants_keep_alive = false;
  bool has_length = false;
  uint64_t content_length = 0;
  bool has_transfer_coding = false;
  uint64_t body_left = 0;

  Clock::time_point request_start;
  Clock::time_point idle_since;
  Clock::time_point hold_until;
  Clock::time_point last_write;
  Clock::time_point linger_until;
  std::size_t linger_left = 0;

  std::multimap<Clock::time_point, Connection*>::iterator timer;
  bool has_timer = false;

  bool OutPending() const { return out_sent < out.size(); }

  void ResetRequest() {
    request = HttpRequest{};
    line_done = false;
    sp1 = sp2 = std::string::npos;
    line_checked = 0;
    header_lines = 0;
    hosts = 0;
    wants_close = wants_keep_alive = false;
    has_length = has_transfer_coding = false;
    content_length = body_left = 0;
  }
};

class EventLoop;

// What the loops share.
struct ServerCore {
  ServerCore(HttpServerOptions o, HttpCallbacks c)
      : options(std::move(o)), callbacks(std::move(c)) {}

  // Constant after construction.
  const HttpServerOptions options;
  const HttpCallbacks callbacks;

  // Set by Stop; read by the loops.
  std::atomic<bool> stopping{false};
  // Connections open across all loops.
  std::atomic<std::size_t> open_connections{0};

  // Touched by the owning thread only (Start, Stop), and by the loops while
  // they run (the vector itself is not changed then).
  std::vector<std::unique_ptr<EventLoop>> loops;
  // Owned by the first loop while the threads run.
  int listen_fd = -1;
};

// One thread's connections. Everything but Post and Wake is called on the
// loop's own thread only.
class EventLoop {
 public:
  EventLoop(ServerCore& server, bool accepts)
      : server_(server), accepts_(accepts) {}

  ~EventLoop() {
    for (auto& [fd, connection] : connections_) ::close(fd);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
  }

  bool Init(std::string* error) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_fd_ < 0 || wake_fd_ < 0) {
      *error = std::string("cannot create event loop: ") + std::strerror(errno);
      return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &wake_tag_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event);
    if (accepts_) WatchListener();
    return true;
  }

  // Any thread: hands an accepted socket to this loop.
  void Post(int fd) {
    bool was_empty;
    {
      std::lock_guard lock(inbox_mutex_);
      was_empty = inbox_.empty();
      inbox_.push_back(fd);
    }
    if (was_empty) Wake();
  }

  // Any thread.
  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }

  void Run();

 private:
  void WatchListener() {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &listen_tag_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, server_.listen_fd, &event);
  }

  void AcceptSome();
  void TakeInbox();
  void Add(int fd);
  void OnEvent(Connection& c, uint32_t events);
  void OnTimer(Connection& c);
  void BeginStop();

  // Parses and answers what the input holds, as far as the phase allows.
  void Process(Connection& c);
  enum class Step { kNeedMore, kComplete, kRefused };
  Step ParseHead(Connection& c);
  // Checks request-line bytes [line_checked, end); returns an error status
  // or 0.
  int CheckRequestLine(Connection& c, std::size_t end);
  int FinishRequestLine(Connection& c, std::string_view line);
  int ParseHeaderLine(Connection& c, std::string_view line);
  int CheckHead(Connection& c);
  void CompleteRequest(Connection& c);
  void Respond(Connection& c);
  void Refuse(Connection& c, int status, std::string_view text);
  void QueueAnswer(Connection& c, const HttpResponse& response, bool keep,
                   bool with_body);
  void Flush(Connection& c);
  void Update(Connection& c);
  void Close(Connection& c);

  ServerCore& server_;
  const bool accepts_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  char wake_tag_ = 0;
  char listen_tag_ = 0;

  std::mutex inbox_mutex_;
  std::vector<int> inbox_;  // guarded by inbox_mutex_

  // The rest belongs to the loop's thread.
  Clock::time_point now_;
  std::unordered_map<int, std::unique_ptr<Connection>> connections_;
  // Closed connections, freed after the current batch of events (which may
  // still name them).
  std::vector<std::unique_ptr<Connection>> graveyard_;
  std::multimap<Clock::time_point, Connection*> timers_;
  std::size_t next_loop_ = 0;
  bool accept_paused_ = false;
  Clock::time_point accept_resume_;
  bool stop_begun_ = false;
  Clock::time_point stop_deadline_;
};

void EventLoop::Run() {
  epoll_event events[kEventBatch];
  while (true) {
    now_ = Clock::now();
    if (server_.stopping.load() && !stop_begun_) BeginStop();
    if (stop_begun_ && (connections_.empty() || now_ >= stop_deadline_)) break;

    Clock::time_point wake_at = Clock::time_point::max();
    if (!timers_.empty()) wake_at = timers_.begin()->first;
    if (accept_paused_) wake_at = std::min(wake_at, accept_resume_);
    if (stop_begun_) wake_at = std::min(wake_at, stop_deadline_);
    int timeout = -1;
    if (wake_at != Clock::time_point::max()) {
      const auto wait = std::chrono::ceil<milliseconds>(wake_at - now_);
      timeout =
          static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 60 * 1000));
    }
    const int n = ::epoll_wait(epoll_fd_, events, kEventBatch, timeout);
    now_ = Clock::now();
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &wake_tag_) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
        TakeInbox();
      } else if (tag == &listen_tag_) {
        AcceptSome();
      } else {
        Connection& c = *static_cast<Connection*>(tag);
        if (!c.closed) OnEvent(c, events[i].events);
      }
    }
    if (accept_paused_ && now_ >= accept_resume_ && !stop_begun_) {
      accept_paused_ = false;
      WatchListener();
    }
    while (!timers_.empty() && timers_.begin()->first <= now_) {
      OnTimer(*timers_.begin()->second);
    }
    graveyard_.clear();
  }
  while (!connections_.empty()) Close(*connections_.begin()->second);
  graveyard_.clear();
  // Sockets posted after the last look at the inbox.
  std::lock_guard lock(inbox_mutex_);
  for (int fd : inbox_) {
    ::close(fd);
    server_.open_connections.fetch_sub(1);
  }
  inbox_.clear();
}

void EventLoop::BeginStop() {
  stop_begun_ = true;
  stop_deadline_ = now_ + server_.options.stop_grace;
  if (accepts_ && server_.listen_fd >= 0) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, server_.listen_fd, nullptr);
    ::close(server_.listen_fd);
    server_.listen_fd = -1;
  }
  std::vector<Connection*> all;
  for (auto& [fd, connection] : connections_) all.push_back(connection.get());
  for (Connection* c : all) {
    // A held request is answered now; a connection with an answer on its
    // way gets the grace time to send it; any other is closed.
    if (c->phase == Phase::kHeld) Respond(*c);
    if (!c->OutPending()) {
      Close(*c);
      continue;
    }
    c->phase = Phase::kClosing;
    Flush(*c);
    if (!c->closed) Update(*c);
  }
}

void EventLoop::AcceptSome() {
  const std::size_t loop_count = server_.loops.size();
  for (int i = 0; i < kAcceptBatch; ++i) {
    const int fd = ::accept4(server_.listen_fd, nullptr, nullptr,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
          errno == ENOMEM) {
        // The listener would stay readable; look again a little later.
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, server_.listen_fd, nullptr);
        accept_paused_ = true;
        accept_resume_ = now_ + kAcceptPause;
      }
      return;
    }
    if (server_.open_connections.fetch_add(1) >=
        server_.options.max_connections) {
      server_.open_connections.fetch_sub(1);
      ::close(fd);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    EventLoop* target = server_.loops[next_loop_++ % loop_count].get();
    if (target == this) {
      Add(fd);
    } else {
      target->Post(fd);
    }
  }
}

void EventLoop::TakeInbox() {
  std::vector<int> fds;
  {
    std::lock_guard lock(inbox_mutex_);
    fds.swap(inbox_);
  }
  for (int fd : fds) {
    if (stop_begun_) {
      ::close(fd);
      server_.open_connections.fetch_sub(1);
    } else {
      Add(fd);
    }
  }
}

void EventLoop::Add(int fd) {
  auto owned = std::make_unique<Connection>(fd);
  Connection& c = *owned;
  c.idle_since = now_;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &c;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
    ::close(fd);
    server_.open_connections.fetch_sub(1);
    return;
  }
  c.registered = EPOLLIN;
  connections_[fd] = std::move(owned);
  Update(c);
}

void EventLoop::OnEvent(Connection& c, uint32_t events) {
  if (events & EPOLLERR) {
    Close(c);
    return;
  }
  if (events & EPOLLIN) {
    char buffer[kReadChunk];
    while (true) {
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        if (c.phase == Phase::kLinger) {
          const auto got = static_cast<std::size_t>(n);
          if (got >= c.linger_left) {
            Close(c);
            return;
          }
          c.linger_left -= got;
          continue;
        }
        c.in.append(buffer, static_cast<std::size_t>(n));
        // One read per event: the limits are checked before more is taken.
        break;
      }
      if (n == 0) {
        if (c.phase == Phase::kLinger) {
          Close(c);
          return;
        }
        c.peer_done = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      Close(c);
      return;
    }
    Process(c);
    if (c.closed) return;
  } else if (events & EPOLLHUP) {
    Close(c);
    return;
  }
  if (events & EPOLLOUT) Flush(c);
  if (!c.closed) Update(c);
}

void EventLoop::OnTimer(Connection& c) {
  if (c.phase == Phase::kHeld && now_ >= c.hold_until) {
    Respond(c);
    Flush(c);
    if (!c.closed) Update(c);
    return;
  }
  // A head too slow, an idle connection, an answer not taken, a linger
  // over: all end the connection without a word.
  Close(c);
}

void EventLoop::Process(Connection& c) {
  while (!c.closed) {
    if (c.phase == Phase::kHeld || c.phase == Phase::kClosing ||
        c.phase == Phase::kLinger) {
      break;
    }
    if (c.out.size() - c.out_sent > kOutHighWater) break;
    if (c.phase == Phase::kIdle) {
      if (stop_begun_) break;
      // Empty lines before a request line are skipped.
      std::size_t skip = 0;
      while (skip < c.in.size() && (c.in[skip] == '\r' || c.in[skip] == '\n')) {
        ++skip;
      }
      c.in.erase(0, skip);
      if (c.in.empty()) break;
      c.phase = Phase::kHead;
      c.request_start = now_;
      c.ResetRequest();
      c.pos = c.scan = 0;
    }
    if (c.phase == Phase::kHead) {
      const Step step = ParseHead(c);
      if (step != Step::kComplete) break;
      if (c.body_left > 0) {
        c.phase = Phase::kBody;
      } else {
        CompleteRequest(c);
        continue;
      }
    }
    if (c.phase == Phase::kBody) {
      const std::size_t available = c.in.size() - c.pos;
      const std::size_t take =
          static_cast<std::size_t>(std::min<uint64_t>(c.body_left, available));
      c.pos += take;
      c.body_left -= take;
      if (c.body_left > 0) {
        // Dropped body bytes need not stay in memory.
        c.in.erase(0, c.pos);
        c.pos = c.scan = 0;
        break;
      }
      CompleteRequest(c);
    }
  }
  if (c.closed) return;
  if (c.peer_done && (c.phase == Phase::kIdle || c.phase == Phase::kHead ||
                      c.phase == Phase::kBody)) {
    // Nothing more will come; what is half-read is dropped.
    c.phase = Phase::kClosing;
    c.in.clear();
  }
  Flush(c);
}

EventLoop::Step EventLoop::ParseHead(Connection& c) {
  const HttpServerOptions& options = server_.options;
  while (true) {
    const std::size_t lf = c.in.find('\n', c.scan);
    if (lf == std::string::npos) {
      c.scan = c.in.size();
      if (!c.line_done) {
        if (const int status = CheckRequestLine(c, c.in.size())) {
          Refuse(c, status,
                 status == 414 ? "request target too long\n" : "bad request\n");
          return Step::kRefused;
        }
      }
      if (c.in.size() > options.max_head) {
        Refuse(c, 431, "request head too large\n");
        return Step::kRefused;
      }
      return Step::kNeedMore;
    }
    if (lf + 1 > options.max_head) {
      Refuse(c, 431, "request head too large\n");
      return Step::kRefused;
    }
    std::string_view line(c.in.data() + c.pos, lf - c.pos);
    c.pos = c.scan = lf + 1;
    if (!c.line_done) {
      int status = CheckRequestLine(c, lf);
      if (status == 0) status = FinishRequestLine(c, line);
      if (status != 0) {
        Refuse(c, status,
               status == 414 ? "request target too long\n" : "bad request\n");
        return Step::kRefused;
      }
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (const int status = CheckHead(c)) {
        Refuse(c, status,
               status == 413   ? "request body too large\n"
               : status == 501 ? "transfer coding not supported\n"
                               : "bad request\n");
        return Step::kRefused;
      }
      return Step::kComplete;
    }
    if (++c.header_lines > options.max_header_lines) {
      Refuse(c, 431, "too many header lines\n");
      return Step::kRefused;
    }
    if (const int status = ParseHeaderLine(c, line)) {
      Refuse(c, status, "bad request\n");
      return Step::kRefused;
    }
  }
}

int EventLoop::CheckRequestLine(Connection& c, std::size_t end) {
  const std::size_t max_target = server_.options.max_target;
  for (std::size_t k = c.line_checked; k < end; ++k) {
    const auto ch = static_cast<unsigned char>(c.in[k]);
    if (c.sp1 == std::string::npos) {
      if (ch == ' ') {
        if (k == 0) return 400;
        c.sp1 = k;
        c.request.method.assign(c.in, 0, k);
      } else if (!IsTokenChar(ch) || k >= kMaxMethod) {
        // Keep what there is of the method, for the log.
        const std::size_t blank = c.in.find(' ');
        c.request.method.assign(c.in, 0, std::min({blank, end, kMaxMethod}));
        return 400;
      }
    } else if (c.sp2 == std::string::npos) {
      if (ch == ' ') {
        c.sp2 = k;
      } else if (k - c.sp1 > max_target) {
        c.request.path.assign(c.in, c.sp1 + 1, k - c.sp1 - 1);
        c.request.path.resize(c.request.path.find('?') == std::string::npos
                                  ? c.request.path.size()
                                  : c.request.path.find('?'));
        return 414;
      } else if (IsControl(ch)) {
        return 400;
      }
    } else if (k - c.sp2 > kMaxVersion ||
               (IsControl(ch) && !(ch == '\r' && k + 1 == end))) {
      return 400;
    }
  }
  c.line_checked = end;
  return 0;
}

int EventLoop::FinishRequestLine(Connection& c, std::string_view line) {
  if (c.sp1 == std::string::npos || c.sp2 == std::string::npos) {
    if (c.sp1 == std::string::npos) {
      c.request.method.assign(
          line.substr(0, std::min(line.size(), kMaxMethod)));
      if (!c.request.method.empty() && c.request.method.back() == '\r') {
        c.request.method.pop_back();
      }
    }
    return 400;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  c.request.target.assign(line.substr(c.sp1 + 1, c.sp2 - c.sp1 - 1));
  const std::string_view version = line.substr(c.sp2 + 1);
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" ||
      version[5] < '0' || version[5] > '9' || version[6] != '.' ||
      version[7] < '0' || version[7] > '9') {
    return 400;
  }
  if (version[5] != '1') return 505;
  c.request.version_minor = version[7] - '0';
  if (!SplitTarget(c.request.target, &c.request)) return 400;
  c.line_done = true;
  return 0;
}

int EventLoop::ParseHeaderLine(Connection& c, std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return 400;
  const std::string_view name = line.substr(0, colon);
  for (char ch : name) {
    // Also refuses white space before the colon and folded lines.
    if (!IsTokenChar(static_cast<unsigned char>(ch))) return 400;
  }
  const std::string_view value = TrimBlanks(line.substr(colon + 1));
  for (char ch : value) {
    if (IsControl(static_cast<unsigned char>(ch)) && ch != '\t') return 400;
  }
  if (EqualsNoCase(name, "host")) {
    ++c.hosts;
  } else if (EqualsNoCase(name, "connection")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view token = TrimBlanks(rest.substr(0, comma));
      if (EqualsNoCase(token, "close")) c.wants_close = true;
      if (EqualsNoCase(token, "keep-alive")) c.wants_keep_alive = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (EqualsNoCase(name, "content-length")) {
    if (value.empty() || value.size() > 18) return 400;
    uint64_t length = 0;
    for (char ch : value) {
      if (ch < '0' || ch > '9') return 400;
      length = length * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (c.has_length && length != c.content_length) return 400;
    c.has_length = true;
    c.content_length = length;
  } else if (EqualsNoCase(name, "transfer-encoding")) {
    c.has_transfer_coding = true;
  }
  return 0;
}

int EventLoop::CheckHead(Connection& c) {
  if (c.hosts > 1 || (c.request.version_minor >= 1 && c.hosts == 0)) {
    return 400;
  }
  if (c.has_transfer_coding) return c.has_length ? 400 : 501;
  if (c.content_length > server_.options.max_body) return 413;
  c.body_left = c.content_length;
  return 0;
}

void EventLoop::CompleteRequest(Connection& c) {
  c.in.erase(0, c.pos);
  c.pos = c.scan = 0;
  milliseconds hold{0};
  if (server_.callbacks.hold) {
    try {
      hold = server_.callbacks.hold(c.request);
    } catch (...) {
      hold = milliseconds(0);
    }
  }
  if (hold.count() > 0 && !stop_begun_) {
    c.phase = Phase::kHeld;
    c.hold_until = now_ + hold;
    return;
  }
  Respond(c);
}

void EventLoop::Respond(Connection& c) {
  HttpResponse response;
  try {
    server_.callbacks.handle(c.request, &response);
  } catch (...) {
    response = HttpResponse{};
    response.status = 500;
    response.body = "internal error\n";
  }
  bool keep = !c.wants_close &&
              (c.request.version_minor >= 1 || c.wants_keep_alive) &&
              !c.peer_done && !stop_begun_;
  QueueAnswer(c, response, keep, c.request.method != "HEAD");
  if (keep) {
    c.phase = Phase::kIdle;
    c.idle_since = now_;
  } else {
    c.phase = Phase::kClosing;
    c.in.clear();
  }
}

void EventLoop::Refuse(Connection& c, int status, std::string_view text) {
  HttpResponse response;
  response.status = status;
  response.body = std::string(text);
  if (server_.callbacks.refused) {
    try {
      server_.callbacks.refused(c.request, response);
    } catch (...) {
      // A failed log line must not take the answer down with it.
    }
  }
  QueueAnswer(c, response, /*keep=*/false,
              /*with_body=*/!(c.line_done && c.request.method == "HEAD"));
  c.phase = Phase::kClosing;
  c.in.clear();
  c.in.shrink_to_fit();
}

void EventLoop::QueueAnswer(Connection& c, const HttpResponse& response,
                            bool keep, bool with_body) {
  if (!c.OutPending()) {
    c.out.clear();
    c.out_sent = 0;
    // The write time-out counts from the moment there is something to send.
    c.last_write = now_;
  }
  std::string& out = c.out;
  out += "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  out += ReasonPhrase(response.status);
  out += "\r\nDate: ";
  out += HttpDate();
  out += "\r\nContent-Type: ";
  out += response.content_type;
  out += "\r\nContent-Length: ";
  out += std::to_string(response.body.size());
  out += "\r\n";
  for (const auto& [name, value] : response.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!keep) {
    out += "Connection: close\r\n";
  } else if (c.request.version_minor == 0) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (with_body) out += response.body;
}

void EventLoop::Flush(Connection& c) {
  while (c.OutPending()) {
    const ssize_t n = ::send(c.fd, c.out.data() + c.out_sent,
                             c.out.size() - c.out_sent, MSG_NOSIGNAL);
    if (n > 0) {
      c.out_sent += static_cast<std::size_t>(n);
      c.last_write = now_;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    Close(c);
    return;
  }
  if (c.out.capacity() > kOutHighWater) {
    std::string().swap(c.out);
  } else {
    c.out.clear();
  }
  c.out_sent = 0;
  if (c.phase == Phase::kClosing) {
    if (stop_begun_ || c.peer_done) {
      Close(c);
      return;
    }
    ::shutdown(c.fd, SHUT_WR);
    c.phase = Phase::kLinger;
    c.linger_until = now_ + kLingerTime;
    c.linger_left = kLingerBytes;
    std::string().swap(c.in);
  } else if (c.phase == Phase::kIdle && !c.in.empty() && !stop_begun_) {
    // Pipelined requests left waiting while the answers piled up.
    Process(c);
  }
}

void EventLoop::Update(Connection& c) {
  if (c.closed) return;
  const HttpServerOptions& options = server_.options;
  const bool reading = c.phase == Phase::kIdle || c.phase == Phase::kHead ||
                       c.phase == Phase::kBody || c.phase == Phase::kLinger;
  uint32_t wanted = 0;
  if (reading && !c.peer_done && c.out.size() - c.out_sent <= kOutHighWater &&
      c.in.size() <= options.max_head) {
    wanted |= EPOLLIN;
  }
  if (c.OutPending()) wanted |= EPOLLOUT;
  if (wanted != c.registered) {
    epoll_event event{};
    event.events = wanted;
    event.data.ptr = &c;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &event);
    c.registered = wanted;
  }

  Clock::time_point deadline = Clock::time_point::max();
  switch (c.phase) {
    case Phase::kIdle:
      if (c.in.empty()) deadline = c.idle_since + options.idle_timeout;
      break;
    case Phase::kHead:
    case Phase::kBody:
      deadline = c.request_start + options.header_timeout;
      break;
    case Phase::kHeld:
      deadline = c.hold_until;
      break;
    case Phase::kClosing:
      break;
    case Phase::kLinger:
      deadline = c.linger_until;
      break;
  }
  if (c.OutPending()) {
    deadline = std::min(deadline, c.last_write + options.write_timeout);
  }
  if (c.has_timer && c.timer->first == deadline) return;
  if (c.has_timer) {
    timers_.erase(c.timer);
    c.has_timer = false;
  }
  if (deadline != Clock::time_point::max()) {
    c.timer = timers_.emplace(deadline, &c);
    c.has_timer = true;
  }
}

void EventLoop::Close(Connection& c) {
  if (c.closed) return;
  c.closed = true;
  if (c.has_timer) {
    timers_.erase(c.timer);
    c.has_timer = false;
  }
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
  const auto it = connections_.find(c.fd);
  ::close(c.fd);
  server_.open_connections.fetch_sub(1);
  if (it != connections_.end()) {
    graveyard_.push_back(std::move(it->second));
    connections_.erase(it);
  }
}

}  // namespace

struct HttpServer::Impl {
  Impl(HttpServerOptions options, HttpCallbacks callbacks)
      : core(std::move(options), std::move(callbacks)) {}
  ServerCore core;
  std::vector<std::thread> threads;
};

HttpServer::HttpServer(HttpServerOptions options, HttpCallbacks callbacks)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(callbacks))) {}

HttpServer::~HttpServer() { Stop(); }

int HttpServer::Start(const std::string& host, int port, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (!impl_->threads.empty()) {
    *error = "server already running";
    return -1;
  }
  const std::string where = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int resolved = ::getaddrinfo(host.empty() ? nullptr : host.c_str(),
                                     service.c_str(), &hints, &found);
  if (resolved != 0) {
    *error = "cannot bind " + where + ": " + ::gai_strerror(resolved);
    return -1;
  }
  int fd = -1;
  int last_errno = 0;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                  ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    // A quick restart on the same port; never SO_REUSEPORT, which would let
    // a second server share a port that is in use.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 &&
        ::listen(fd, SOMAXCONN) == 0) {
      break;
    }
    last_errno = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    *error = "cannot bind " + where + ": " + std::strerror(last_errno);
    return -1;
  }
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof bound;
  int bound_port = -1;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size) ==
      0) {
    if (bound.ss_family == AF_INET) {
      bound_port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    } else if (bound.ss_family == AF_INET6) {
      bound_port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    }
  }
  if (bound_port <= 0) {
    ::close(fd);
    *error = "cannot bind " + where + ": no port";
    return -1;
  }

  impl_->core.stopping.store(false);
  impl_->core.listen_fd = fd;
  int thread_count = impl_->core.options.threads;
  if (thread_count <= 0) {
    thread_count = static_cast<int>(
        std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  }
  for (int i = 0; i < thread_count; ++i) {
    auto loop = std::make_unique<EventLoop>(impl_->core, i == 0);
    if (!loop->Init(error)) {
      impl_->core.loops.clear();
      ::close(fd);
      impl_->core.listen_fd = -1;
      return -1;
    }
    impl_->core.loops.push_back(std::move(loop));
  }
  for (auto& loop : impl_->core.loops) {
    impl_->threads.emplace_back([raw = loop.get()] { raw->Run(); });
  }
  return bound_port;
}

void HttpServer::Stop() {
  if (impl_->threads.empty()) return;
  impl_->core.stopping.store(true);
  for (auto& loop : impl_->core.loops) loop->Wake();
  for (std::thread& thread : impl_->threads) thread.join();
  impl_->threads.clear();
  impl_->core.loops.clear();
  if (impl_->core.listen_fd >= 0) {
    ::close(impl_->core.listen_fd);
    impl_->core.listen_fd = -1;
  }
}

}  // namespace bek::server
