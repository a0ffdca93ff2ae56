#include "bus_host.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "bus_names.h"
#include "byte_array.h"
#include "cli_args.h"
#include "engine_statistics.h"
#include "host_log.h"

namespace bek::host {
namespace {

// Runs a method's body. Only sdbus::Error may leave a handler (the library
// turns it into an error reply); anything else would unwind through the C
// bus library, so it becomes a plain failure here.
template <typename Body>
auto Guarded(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const sdbus::Error&) {
    // Must stand before the next clause, because sdbus::Error is itself a std::exception:
    // otherwise Admit's access-denied error would reach the caller as a plain failure.
    throw;
  } catch (const std::exception&) {
    throw sdbus::Error(kErrorFailed, "the host could not carry out the call");
  }
}

// The longest request text the engine takes; a longer one is refused before
// it is copied out of the message or parsed.
constexpr std::size_t kMaxRequestTextBytes = 64 * 1024;

// Posted items the loop runs before it looks at the bus again.
constexpr std::size_t kLoopBatch = 256;

// Signal bytes handed to the connection before the loop looks at the bus
// again.
constexpr std::size_t kFlushBytes = 1 << 20;

// The request text of an ExecReq or GetData call, read in place (sd-bus
// hands out a pointer into the message) and measured no further than one
// byte past the engine's bound.
struct RequestText {
  const char* text = nullptr;
  std::size_t length = 0;
  bool too_long = false;
};

RequestText ReadRequestText(sdbus::MethodCall& call) {
  char* text = nullptr;
  call >> text;
  RequestText out;
  if (text == nullptr) return out;
  out.text = text;
  out.length = ::strnlen(text, kMaxRequestTextBytes + 1);
  out.too_long = out.length > kMaxRequestTextBytes;
  return out;
}

}  // namespace

// ---------------------------------------------------------------- LoopQueue

LoopQueue::LoopQueue() : event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

LoopQueue::~LoopQueue() {
  if (event_fd_ >= 0) ::close(event_fd_);
}

void LoopQueue::Post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    work_.push_back(std::move(work));
  }
  const uint64_t one = 1;
  // A full counter still leaves the fd readable, which is all the loop needs.
  [[maybe_unused]] const ssize_t n = ::write(event_fd_, &one, sizeof one);
}

bool LoopQueue::RunPosted(std::size_t max) {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(event_fd_, &count, sizeof count);
  std::deque<std::function<void()>> work;
  bool left = false;
  {
    std::lock_guard lock(mutex_);
    if (work_.size() <= max) {
      work.swap(work_);
    } else {
      for (std::size_t i = 0; i < max; ++i) {
        work.push_back(std::move(work_.front()));
        work_.pop_front();
      }
      left = true;
    }
  }
  if (left) {
    // Readable again, so that the loop comes back for the rest.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t m = ::write(event_fd_, &one, sizeof one);
  }
  for (std::function<void()>& item : work) {
    // Sending a reply or a signal fails only with the connection; the loop
    // notices that itself.
    try {
      item();
    } catch (const std::exception& e) {
      Log("a posted answer failed: %s", e.what());
    }
  }
  return left;
}

void LoopQueue::Close() {
  // Declared before the lock so that it is destroyed after it: the dropped closures and whatever
  // they captured are freed once the mutex is released.
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(work_);
}

// --------------------------------------------------------------- ResultSink

void BusHost::ResultSink::OnResult(int32_t cmd, uint32_t cookie, int32_t result,
                                   unsigned char* data, int32_t& length) {
  // The closure runs later on the loop's thread, so it carries its own copy of the block. A null
  // or empty block is still delivered, with no data bytes.
  std::vector<uint8_t> copy;
  if (data != nullptr && length > 0) {
    copy.assign(data, data + length);
  }
  BusHost* host = host_;
  queue_->Post([host, cmd, cookie, result, copy = std::move(copy)]() mutable {
    host->DeliverResult(cmd, cookie, result, std::move(copy));
  });
}

// ------------------------------------------------------------------ BusHost

BusHost::BusHost(BusHostConfig config)
    : config_(std::move(config)),
      own_uid_(::getuid()),
      // At most one turn per client waits here, so the bound is never the
      // one that refuses: the per-client bounds are.
      request_pool_(config_.request_threads, std::size_t{1} << 20),
      data_pool_(config_.data_threads, config_.max_waiting_calls) {}

BusHost::~BusHost() {
  // Shutdown stopped the pools; these are no-ops then.
  request_pool_.Stop(std::chrono::milliseconds::max());
  data_pool_.Stop(std::chrono::milliseconds::max());
}

bool BusHost::Start(std::string* error) {
  if (queue_.fd() < 0) {
    *error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  try {
    if (config_.system_bus) {
      connection_ = sdbus::createSystemBusConnection();
    } else {
      // Started by the bus: answer on the bus that started us.
      const char* starter = std::getenv("DBUS_STARTER_ADDRESS");
      const char* starter_type = std::getenv("DBUS_STARTER_BUS_TYPE");
      if (config_.automation && starter != nullptr && starter[0] != '\0' &&
          (starter_type == nullptr || std::strcmp(starter_type, "system"))) {
        connection_ = sdbus::createSessionBusConnectionWithAddress(starter);
      } else {
        connection_ = sdbus::createSessionBusConnection();
      }
    }
  } catch (const sdbus::Error& e) {
    *error = "cannot connect to the " +
             std::string(config_.system_bus ? "system" : "session") +
             " bus: " + e.getMessage();
    return false;
  }

  CApplication2 app;
  if (app.AddNotifyInProc(&sink_, &sink_cookie_) != S_OK) {
    *error = "the engine is not running";
    return false;
  }
  sink_registered_ = true;

  try {
    // Every departure from the bus; the handler looks for its own clients.
    connection_->addMatch(
        "type='signal',sender='org.freedesktop.DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
        "path='/org/freedesktop/DBus'",
        [this](sdbus::Message& message) {
          try {
            OnNameOwnerChanged(message);
          } catch (const std::exception& e) {
            Log("a departure could not be handled: %s", e.what());
          }
        },
        sdbus::floating_slot);
    ExportObject();
    connection_->requestName(kBusName);
    name_owned_ = true;
  } catch (const sdbus::Error& e) {
    *error = std::string("cannot claim ") + kBusName + ": " + e.getMessage();
    if (config_.system_bus) {
      *error +=
          " (the system bus needs the policy file BEKObj.Application.conf in "
          "dbus-1/system.d, and the host to run as a user it lets own the "
          "name)";
    }
    return false;
  }
  Log("serving %s on the %s bus%s; per client at most %zu requests listed "
      "and %llu bytes of results not released",
      kBusName, config_.system_bus ? "system" : "session",
      config_.automation ? " (started by the bus)" : "",
      config_.limits.max_listed,
      static_cast<unsigned long long>(config_.limits.max_pending_bytes));
  return true;
}

void BusHost::ExportObject() {
  object_ = sdbus::createObject(*connection_, kObjectPath);
  // ExecReq and GetData take the message itself, so that the request text
  // is measured in place and a text beyond the engine's bound is refused
  // before it is copied.
  object_->registerMethod(
      kInterface, "ExecReq", "su", {"request", "cookie"}, "i", {"status"},
      [this](sdbus::MethodCall call) {
        Guarded([&] { OnExecReq(std::move(call)); });
      });
  object_->registerMethod(
      kInterface, "GetData", "s", {"request"}, "iiay",
      {"status", "result", "data"}, [this](sdbus::MethodCall call) {
        Guarded([&] { OnGetData(std::move(call)); });
      });
  object_->registerMethod("Cancel")
      .onInterface(kInterface)
      .withInputParamNames("cookie")
      .withOutputParamNames("status")
      .implementedAs([this](StatusResult&& result, uint32_t cookie) {
        Guarded([&] {
          OnCookieCall(std::move(result), cookie, /*release=*/false);
        });
      });
  object_->registerMethod("ReleaseReq")
      .onInterface(kInterface)
      .withInputParamNames("cookie")
      .withOutputParamNames("status")
      .implementedAs([this](StatusResult&& result, uint32_t cookie) {
        Guarded(
            [&] { OnCookieCall(std::move(result), cookie, /*release=*/true); });
      });
  object_->registerMethod("NewCookie")
      .onInterface(kInterface)
      .withOutputParamNames("status", "cookie")
      .implementedAs([this]() {
        return Guarded([&] {
          Admit(*object_->getCurrentlyProcessedMessage());
          uint32_t cookie = 0;
          const int32_t status = CApplication2().NewCookie(&cookie);
          return std::tuple<int32_t, uint32_t>(status, cookie);
        });
      });
  object_->registerMethod("IsServerOK")
      .onInterface(kInterface)
      .withOutputParamNames("status", "flag")
      .implementedAs([this]() {
        return Guarded([&] {
          Admit(*object_->getCurrentlyProcessedMessage());
          int flag = 0;
          const int32_t status = CApplication2().IsServerOK(&flag);
          return std::tuple<int32_t, int32_t>(status, flag);
        });
      });
  object_->registerMethod("Connect")
      .onInterface(kInterface)
      .withInputParamNames("host", "vdir")
      .withOutputParamNames("status")
      .implementedAs([this](std::string host, std::string vdir) {
        return Guarded([&] {
          Admit(*object_->getCurrentlyProcessedMessage());
          return OnConnect(host, vdir);
        });
      });
  object_->registerMethod("Disconnect")
      .onInterface(kInterface)
      .withOutputParamNames("status")
      .implementedAs([this]() {
        return Guarded([&] {
          Admit(*object_->getCurrentlyProcessedMessage());
          return static_cast<int32_t>(BEKDisConnect());
        });
      });
  object_->registerMethod("SetServerTime")
      .onInterface(kInterface)
      .withInputParamNames("date", "time")
      .implementedAs([this](int32_t date, int32_t time) {
        Guarded([&] {
          Admit(*object_->getCurrentlyProcessedMessage());
          try {
            BEKSetServerTime(date, time);
          } catch (const BEKError& e) {
            throw sdbus::Error(
                e.code() == E_INVALIDARG ? kErrorInvalidArgument : kErrorFailed,
                e.what());
          }
        });
      });
  // The engine's statistics (BEKGetStatistics): read from atomics, so the
  // loop's thread answers at once.
  object_->registerMethod("Statistics")
      .onInterface(kInterface)
      .withOutputParamNames("json")
      .implementedAs([this]() {
        return Guarded([&] {
          Admit(*object_->getCurrentlyProcessedMessage());
          return EngineStatistics();
        });
      });
  object_->registerSignal("Result")
      .onInterface(kInterface)
      .withParameters<int32_t, uint32_t, int32_t, std::vector<uint8_t>>(
          "cmd", "cookie", "result", "data");
  object_->registerSignal("Overflow")
      .onInterface(kInterface)
      .withParameters<uint32_t>("dropped");
  object_->finishRegistration();
}

bool BusHost::UidAllowed(uid_t uid) const {
  if (uid == own_uid_) return true;
  for (uid_t allowed : config_.allowed_uids) {
    if (allowed == uid) return true;
  }
  return false;
}

std::string BusHost::Admit(const sdbus::Message& message) {
  if (stopping_) {
    throw sdbus::Error(kErrorShuttingDown, "the host is shutting down");
  }
  std::string sender = message.getSender();
  if (clients_.find(sender) != clients_.end()) return sender;
  Client client;
  client.uid = own_uid_;
  if (config_.system_bus) {
    // Asked of the bus once per connection: unique names are never reused.
    client.uid = message.getCredsUid();
    if (!UidAllowed(client.uid)) {
      Log("refused a call from user id %u", static_cast<unsigned>(client.uid));
      throw sdbus::Error(kErrorAccessDenied,
                         "this host serves only its own user id");
    }
  }
  client.strand = std::make_shared<JobStrand>(&request_pool_);
  clients_.emplace(sender, std::move(client));
  return sender;
}

int32_t BusHost::OnConnect(const std::string& host, const std::string& vdir) {
  // A text that cannot be a host is refused before the engine sees it; the
  // connection the engine has stays as it is.
  if (bek::cli::HostProblem(host)) return 0;
  // Opening the HTTP client sends nothing, so this stays on the loop.
  return static_cast<int32_t>(BEKConnect(host.c_str(), vdir.c_str()));
}

uint32_t BusHost::NextEngineCookie() {
  // Skips 0 (CookieCallDone's "none") and, once the count has wrapped, any
  // cookie still bound to a listed request.
  while (true) {
    const uint32_t cookie = next_engine_cookie_++;
    if (cookie != 0 && requests_.find(cookie) == requests_.end()) {
      return cookie;
    }
  }
}

void BusHost::OnExecReq(sdbus::MethodCall call) {
  const std::string sender = Admit(call);
  const RequestText text = ReadRequestText(call);
  uint32_t cookie = 0;
  call >> cookie;
  // A call sent without wanting a reply gets none (sd-bus refuses to make
  // one).
  const bool wants_reply = !call.doesntExpectReply();
  auto answer = [&call, wants_reply](int32_t status) {
    if (!wants_reply) return;
    sdbus::MethodReply reply = call.createReply();
    reply << status;
    reply.send();
  };
  if (text.too_long || text.text == nullptr) {
    answer(S_FALSE);
    return;
  }
  Client& client = clients_.at(sender);
  if (client.overflowed || client.listed >= config_.limits.max_listed) {
    answer(S_FALSE);
    return;
  }
  const auto hold = cookie_holds_.find(cookie);
  // Held by another client, or by one that left and whose requests the
  // engine is still releasing.
  if (hold != cookie_holds_.end() &&
      (hold->second.client != sender || hold->second.departed)) {
    answer(S_FALSE);
    return;
  }
  // The binding is made now, before the engine can deliver anything for it.
  const uint32_t engine_cookie = NextEngineCookie();
  Request& request = requests_[engine_cookie];
  request.client = sender;
  request.cookie = cookie;
  client.requests[cookie].push_back(engine_cookie);
  ++client.listed;
  cookie_holds_[cookie] = CookieHold{sender, false};

  // At most the engine's bound; taken before the message (which holds the
  // text) moves into the reply.
  std::string request_text(text.text, text.length);
  const uint64_t id = next_job_++;
  if (wants_reply) status_replies_.emplace(id, StatusResult(std::move(call)));
  // Parsing and queueing run off the loop, after this client's earlier calls.
  const bool posted = PostJob(
      client.strand.get(),
      [this, sender, engine_cookie, id,
       request_text = std::move(request_text)] {
        const int32_t status =
            CApplication2().ExecReq(request_text, engine_cookie);
        return std::function<void()>([this, sender, engine_cookie, id, status] {
          ExecReqDone(sender, engine_cookie, status, id);
        });
      });
  if (!posted) {
    ForgetRequest(engine_cookie);
    const auto reply = status_replies_.find(id);
    if (reply == status_replies_.end()) return;
    reply->second.returnError(
        sdbus::Error(kErrorShuttingDown, "the host is shutting down"));
    status_replies_.erase(reply);
  }
}

void BusHost::ExecReqDone(const std::string& client_name,
                          uint32_t engine_cookie, int32_t status,
                          uint64_t reply_id) {
  const auto client = clients_.find(client_name);
  const auto request = requests_.find(engine_cookie);
  const bool bound =
      request != requests_.end() && request->second.client == client_name;
  if (status == S_OK && client != clients_.end() &&
      client->second.overflowed &&
      !(bound && request->second.answered)) {
    // Went over its bound while this call waited, and this request's result
    // was not sent before that: it gets no result, so the request is not
    // its to keep.
    if (bound) {
      ReleaseInEngine(&client->second, engine_cookie);
      ForgetRequest(engine_cookie);
    }
    status = S_FALSE;
  } else if (bound) {
    if (status == S_OK) {
      request->second.queued = true;
    } else {
      ForgetRequest(engine_cookie);
    }
  }
  ReplyStatus(reply_id, status);
}

void BusHost::OnGetData(sdbus::MethodCall call) {
  Admit(call);
  const RequestText text = ReadRequestText(call);
  if (text.too_long || text.text == nullptr) {
    if (call.doesntExpectReply()) return;
    sdbus::MethodReply reply = call.createReply();
    reply << S_FALSE << int32_t{-1} << std::vector<uint8_t>();
    reply.send();
    return;
  }
  std::string request_text(text.text, text.length);
  const uint64_t id = next_job_++;
  data_replies_.emplace(id, std::move(call));
  const bool queued = SubmitJob(
      &data_pool_,
      [this, id, request = std::move(request_text)]() mutable {
        int32_t code = -1;
        unsigned char* data = nullptr;
        int32_t length = 0;
        std::vector<uint8_t> copy;
        const int32_t status =
            CApplication2().GetData(std::move(request), &code, &data, length);
        if (data != nullptr) {
          if (length > 0) copy.assign(data, data + length);
          BEKFreeData(data);
        }
        return std::function<void()>(
            [this, id, status, code, copy = std::move(copy)] {
              const auto pending = data_replies_.find(id);
              if (pending == data_replies_.end()) return;
              const sdbus::MethodCall call = std::move(pending->second);
              data_replies_.erase(pending);
              try {
                sdbus::MethodReply reply = call.createReply();
                reply << status << code;
                AppendByteArray(reply, copy);
                reply.send();
              } catch (const sdbus::Error&) {
                // A call that wanted no reply, or a connection gone.
              }
            });
      });
  if (!queued) {
    const auto pending = data_replies_.find(id);
    const sdbus::MethodCall call = std::move(pending->second);
    data_replies_.erase(pending);
    if (!call.doesntExpectReply()) {
      call.createErrorReply(
              sdbus::Error(kErrorLimitsExceeded, "too many calls waiting"))
          .send();
    }
  }
}

void BusHost::OnCookieCall(StatusResult&& result, uint32_t cookie,
                           bool release) {
  const std::string sender = Admit(*object_->getCurrentlyProcessedMessage());
  const auto hold = cookie_holds_.find(cookie);
  Client& client = clients_.at(sender);
  const auto requests = client.requests.find(cookie);
  if (hold == cookie_holds_.end() || hold->second.client != sender ||
      requests == client.requests.end()) {
    // Nothing of this client carries the cookie; another client's request
    // is answered as if there were none.
    result.returnResults(E_FAIL);
    return;
  }
  if (client.waiting_cookie_calls >= config_.max_waiting_cookie_calls) {
    result.returnError(
        sdbus::Error(kErrorLimitsExceeded, "too many calls waiting"));
    return;
  }
  // The engine acts on the first request still listed under a cookie; the
  // candidates are tried in queue order to the same effect. One the engine
  // no longer has answers E_FAIL and is harmless to ask about: its engine
  // cookie is nobody else's.
  std::vector<uint32_t> candidates(requests->second.begin(),
                                   requests->second.end());
  const uint64_t id = next_job_++;
  status_replies_.emplace(id, std::move(result));
  ++client.waiting_cookie_calls;
  // Cancelling a pending asynchronous query calls the server, so this runs
  // off the loop.
  const bool posted = PostJob(
      client.strand.get(),
      [this, sender, release, id, candidates = std::move(candidates)] {
        CApplication2 app;
        std::vector<uint32_t> gone;
        uint32_t hit = 0;
        for (const uint32_t engine_cookie : candidates) {
          const int32_t status = release ? app.ReleaseReq(engine_cookie)
                                         : app.Cancel(engine_cookie);
          if (status == S_OK) {
            hit = engine_cookie;
            break;
          }
          gone.push_back(engine_cookie);
        }
        return std::function<void()>(
            [this, sender, release, id, gone = std::move(gone), hit] {
              CookieCallDone(sender, release, gone, hit, id);
            });
      });
  if (!posted) {
    --client.waiting_cookie_calls;
    const auto reply = status_replies_.find(id);
    reply->second.returnError(
        sdbus::Error(kErrorShuttingDown, "the host is shutting down"));
    status_replies_.erase(reply);
  }
}

void BusHost::CookieCallDone(const std::string& client_name, bool release,
                             const std::vector<uint32_t>& gone, uint32_t hit,
                             uint64_t reply_id) {
  const auto client = clients_.find(client_name);
  if (client != clients_.end()) {
    --client->second.waiting_cookie_calls;
    auto bound = [&](uint32_t engine_cookie) {
      const auto request = requests_.find(engine_cookie);
      return request != requests_.end() &&
                     request->second.client == client_name
                 ? &request->second
                 : nullptr;
    };
    for (const uint32_t engine_cookie : gone) {
      if (bound(engine_cookie) != nullptr) ForgetRequest(engine_cookie);
    }
    if (Request* request = hit != 0 ? bound(hit) : nullptr) {
      // Released, or cancelled once its result was in: the engine has let
      // it go (or lets it go as its delivery ends). Cancelled before its
      // result, it stays listed until the next Cancel or ReleaseReq.
      if (release || request->answered) {
        ForgetRequest(hit);
      } else {
        request->cancelled = true;
      }
    }
  }
  ReplyStatus(reply_id, hit != 0 ? S_OK : E_FAIL);
}

void BusHost::ForgetRequest(uint32_t engine_cookie) {
  const auto request = requests_.find(engine_cookie);
  if (request == requests_.end()) return;
  const std::string name = request->second.client;
  const uint32_t cookie = request->second.cookie;
  const std::size_t sent_bytes = request->second.sent_bytes;
  requests_.erase(request);
  const auto client = clients_.find(name);
  if (client == clients_.end()) return;
  Client& owner = client->second;
  const auto list = owner.requests.find(cookie);
  if (list == owner.requests.end()) return;
  for (auto it = list->second.begin(); it != list->second.end(); ++it) {
    if (*it == engine_cookie) {
      list->second.erase(it);
      --owner.listed;
      owner.pending_bytes -= sent_bytes;
      break;
    }
  }
  if (!list->second.empty()) return;
  owner.requests.erase(list);
  const auto hold = cookie_holds_.find(cookie);
  if (hold != cookie_holds_.end() && hold->second.client == name &&
      !hold->second.departed) {
    cookie_holds_.erase(hold);
  }
}

void BusHost::ReleaseInEngine(Client* client, uint32_t engine_cookie) {
  PostJob(client->strand.get(), [engine_cookie] {
    CApplication2().ReleaseReq(engine_cookie);
    return std::function<void()>();
  });
}

void BusHost::Overflow(const std::string& name, Client* client,
                       uint32_t current) {
  client->overflowed = true;
  // The result at hand and every one still to come for a request the client
  // was told is queued: none of them will be sent. (A request whose ExecReq
  // has not answered yet answers 1 now.)
  uint32_t dropped = 0;
  for (const auto& [cookie, list] : client->requests) {
    for (const uint32_t engine_cookie : list) {
      const auto request = requests_.find(engine_cookie);
      if (request == requests_.end()) continue;
      const Request& r = request->second;
      if (r.queued && !r.cancelled &&
          (!r.answered || engine_cookie == current)) {
        ++dropped;
      }
    }
  }
  Log("client %s has more than %llu bytes of results it has not released; "
      "it gets no further results (dropped: %u)",
      name.c_str(),
      static_cast<unsigned long long>(config_.limits.max_pending_bytes),
      dropped);
  try {
    sdbus::Signal signal = object_->createSignal(kInterface, "Overflow");
    signal.setDestination(name);
    signal << dropped;
    QueueSignal(name, client, std::move(signal), sizeof dropped);
  } catch (const sdbus::Error& e) {
    Log("an overflow could not be sent: %s", e.getName().c_str());
  }
}

void BusHost::QueueSignal(const std::string& name, Client* client,
                          sdbus::Signal signal, std::size_t bytes) {
  if (client->outgoing.empty()) signal_turns_.push_back(name);
  client->outgoing.push_back(QueuedSignal{std::move(signal), bytes});
}

bool BusHost::FlushSignals() {
  std::size_t written = 0;
  while (!signal_turns_.empty()) {
    // The connection holds unwritten bytes: the socket is full for now.
    if (connection_->getEventLoopPollData().events & POLLOUT) return false;
    if (written >= kFlushBytes) return true;
    const std::string name = std::move(signal_turns_.front());
    signal_turns_.pop_front();
    const auto client = clients_.find(name);
    if (client == clients_.end() || client->second.outgoing.empty()) continue;
    std::deque<QueuedSignal>& outgoing = client->second.outgoing;
    QueuedSignal next = std::move(outgoing.front());
    outgoing.pop_front();
    if (!outgoing.empty()) signal_turns_.push_back(name);
    try {
      next.signal.send();
    } catch (const sdbus::Error& e) {
      Log("a signal could not be sent: %s", e.getName().c_str());
    }
    written += next.bytes + 64;
  }
  return false;
}

void BusHost::OnNameOwnerChanged(sdbus::Message& message) {
  std::string name;
  std::string old_owner;
  std::string new_owner;
  try {
    message >> name >> old_owner >> new_owner;
  } catch (const sdbus::Error&) {
    return;
  }
  if (!new_owner.empty()) return;
  const auto found = clients_.find(name);
  if (found == clients_.end()) return;
  Client client = std::move(found->second);
  clients_.erase(found);
  // From here on nothing is sent for its requests: a result finds no
  // binding. Its cookies stay held until the engine has released them.
  std::vector<uint32_t> engine_cookies;
  std::vector<uint32_t> cookies;
  for (const auto& [cookie, list] : client.requests) {
    for (const uint32_t engine_cookie : list) {
      engine_cookies.push_back(engine_cookie);
      requests_.erase(engine_cookie);
    }
    const auto hold = cookie_holds_.find(cookie);
    if (hold != cookie_holds_.end() && hold->second.client == name) {
      hold->second.departed = true;
      cookies.push_back(cookie);
    }
  }
  if (engine_cookies.empty()) return;
  auto free_cookies = [this, name, cookies] {
    for (const uint32_t cookie : cookies) {
      const auto hold = cookie_holds_.find(cookie);
      if (hold != cookie_holds_.end() && hold->second.client == name) {
        cookie_holds_.erase(hold);
      }
    }
  };
  // After the client's calls still waiting on its strand, so that a request
  // it queued just before it left is released too.
  const bool posted =
      PostJob(client.strand.get(),
              [engine_cookies, free_cookies] {
                CApplication2 app;
                for (const uint32_t engine_cookie : engine_cookies) {
                  app.ReleaseReq(engine_cookie);
                }
                return std::function<void()>(free_cookies);
              });
  if (!posted) free_cookies();
  Log("a client left with %zu queued requests; released them",
      engine_cookies.size());
}

void BusHost::DeliverResult(int32_t cmd, uint32_t engine_cookie, int32_t result,
                            std::vector<uint8_t> data) {
  const auto request = requests_.find(engine_cookie);
  // No binding: the client released the request or left meanwhile.
  if (request == requests_.end() || object_ == nullptr) return;
  const auto client = clients_.find(request->second.client);
  if (client == clients_.end()) return;
  Request& r = request->second;
  Client& owner = client->second;
  r.answered = true;
  if (!owner.overflowed &&
      owner.pending_bytes + data.size() > config_.limits.max_pending_bytes) {
    Overflow(client->first, &owner, engine_cookie);
  }
  if (owner.overflowed) {
    // Released as it completes; the client never sees it.
    ReleaseInEngine(&owner, engine_cookie);
    ForgetRequest(engine_cookie);
    return;
  }
  try {
    sdbus::Signal signal = object_->createSignal(kInterface, "Result");
    signal.setDestination(r.client);
    signal << cmd << r.cookie << result;
    AppendByteArray(signal, data);
    QueueSignal(client->first, &owner, std::move(signal), data.size());
    // Counted from here: what waits in the host is the client's too.
    r.sent_bytes += data.size();
    owner.pending_bytes += data.size();
  } catch (const sdbus::Error& e) {
    Log("a result could not be sent: %s", e.getName().c_str());
  }
}

std::function<void()> BusHost::WrapJob(
    std::function<std::function<void()>()> job) {
  LoopQueue* queue = &queue_;
  return [this, queue, job = std::move(job)] {
    std::function<void()> done;
    try {
      done = job();
    } catch (...) {
      // The reply, if any, stays unanswered until shut-down; the count is
      // still given back.
    }
    queue->Post([this, done = std::move(done)] {
      --outstanding_jobs_;
      if (done) done();
    });
  };
}

bool BusHost::SubmitJob(WorkerPool* pool,
                        std::function<std::function<void()>()> job) {
  ++outstanding_jobs_;
  const bool queued = pool->Submit(WrapJob(std::move(job)));
  if (!queued) --outstanding_jobs_;
  return queued;
}

bool BusHost::PostJob(JobStrand* strand,
                      std::function<std::function<void()>()> job) {
  ++outstanding_jobs_;
  const bool queued = strand->Post(WrapJob(std::move(job)));
  if (!queued) --outstanding_jobs_;
  return queued;
}

void BusHost::ReplyStatus(uint64_t reply_id, int32_t status) {
  const auto reply = status_replies_.find(reply_id);
  if (reply == status_replies_.end()) return;
  StatusResult answer = std::move(reply->second);
  status_replies_.erase(reply);
  try {
    answer.returnResults(status);
  } catch (const sdbus::Error&) {
    // A call that wanted no reply, or a connection gone.
  }
}

// A client that has made a call keeps the host up while it stays connected, even if it asks for
// nothing more. The reply tables are tested besides the job count because a job that threw gives
// its count back but leaves its reply behind.
bool BusHost::Idle() const {
  return clients_.empty() && outstanding_jobs_ == 0 && data_replies_.empty() &&
         status_replies_.empty() && BEKGetLockCount() == 0;
}

int BusHost::Run(int signal_fd) {
  using Clock = std::chrono::steady_clock;
  try {
    while (true) {
      while (connection_->processPendingRequest()) {
      }
      const bool posted_left = queue_.RunPosted(kLoopBatch);
      const bool signals_left = FlushSignals();
      if (Idle()) {
        if (!idle_since_) idle_since_ = Clock::now();
      } else {
        idle_since_.reset();
      }
      // More to do at once: look at the bus and come straight back.
      int timeout_ms = posted_left || signals_left ? 0 : -1;
      if (timeout_ms < 0 && config_.automation && idle_since_) {
        const auto left = *idle_since_ + config_.idle_time - Clock::now();
        if (left <= Clock::duration::zero()) {
          Log("no client for %lld ms; exiting",
              static_cast<long long>(config_.idle_time.count()));
          return 0;
        }
        timeout_ms = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      const sdbus::IConnection::PollData poll_data =
          connection_->getEventLoopPollData();
      const int bus_timeout = poll_data.getPollTimeout();
      if (bus_timeout >= 0 && (timeout_ms < 0 || bus_timeout < timeout_ms)) {
        timeout_ms = bus_timeout;
      }
      pollfd fds[3] = {{poll_data.fd, poll_data.events, 0},
                       {queue_.fd(), POLLIN, 0},
                       {signal_fd, POLLIN, 0}};
      if (::poll(fds, 3, timeout_ms) < 0) {
        if (errno == EINTR) continue;
        Log("poll: %s", std::strerror(errno));
        return 1;
      }
      if (fds[2].revents & POLLIN) {
        signalfd_siginfo info{};
        if (::read(signal_fd, &info, sizeof info) == sizeof info) {
          Log("stopping on signal %u", info.ssi_signo);
        }
        return 0;
      }
      if ((fds[0].revents & (POLLERR | POLLHUP)) &&
          !(fds[0].revents & POLLIN)) {
        Log("the bus connection was closed");
        return 1;
      }
    }
  } catch (const sdbus::Error& e) {
    Log("the bus connection failed: %s", e.getName().c_str());
    return 1;
  }
}

bool BusHost::Shutdown() {
  stopping_ = true;
  if (name_owned_) {
    try {
      connection_->releaseName(kBusName);
    } catch (const sdbus::Error&) {
      // The bus is gone; the name went with it.
    }
    name_owned_ = false;
  }
  const bool request_ended = request_pool_.Stop(config_.stop_bound);
  const bool data_ended = data_pool_.Stop(config_.stop_bound);
  if (sink_registered_) {
    CApplication2().RemoveNotifyInProc(sink_cookie_);
    sink_registered_ = false;
  }
  queue_.Close();
  // Unanswered calls and unsent signals are dropped with the connection.
  for (auto& [name, client] : clients_) client.outgoing.clear();
  signal_turns_.clear();
  data_replies_.clear();
  status_replies_.clear();
  object_.reset();
  return request_ended && data_ended;
}

}  // namespace bek::host
