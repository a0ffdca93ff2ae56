/*
 * Bridges bus calls to the engine around one loop thread. Run dispatches each call; a handler
 * answers at once or, where the engine may block, parks the reply under a job number and gives the
 * work to a pool. The job's answer comes back through the LoopQueue, and the loop sends it.
 * Results of queued requests take the same queue from the engine's threads and go to the client
 * recorded for their cookie. Start must succeed before Run, and Shutdown ends the pools before it
 * closes the queue.
 */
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

// The counter is emptied before the work is taken. A Post in between then leaves the fd readable
// and costs one needless round at worst; in the other order its wake-up could be wiped out while
// its closure stayed queued. One read clears the counter however many posts raised it, and with
// none it fails without blocking.
void LoopQueue::RunPosted() {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(event_fd_, &count, sizeof count);
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(mutex_);
    work.swap(work_);
  }
  // Run without the lock, so an item may itself call Post; what it adds waits in work_ for the
  // next call.
  for (std::function<void()>& item : work) {
    // Sending a reply or a signal fails only with the connection; the loop
    // notices that itself.
    try {
      item();
    } catch (const std::exception& e) {
      Log("a posted answer failed: %s", e.what());
    }
  }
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
      data_pool_(config_.data_threads, config_.max_waiting_calls) {}

BusHost::~BusHost() {
  // Shutdown stopped the pools; these are no-ops then.
  control_pool_.Stop(std::chrono::milliseconds::max());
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
      // strcmp gives non-zero for anything but "system". With DBUS_STARTER_BUS_TYPE set to
      // "session", or not set, the starter's address is used; with "system" the ordinary session
      // bus is opened instead.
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
  // Set at once, so that Shutdown unregisters the sink even when a later step of Start fails.
  // Results that arrive before Run wait in the queue.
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
    // The object is complete before the name is claimed, so a client that finds the name, or whose
    // call made the bus start the host, also finds the methods.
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
  Log("serving %s on the %s bus%s", kBusName,
      config_.system_bus ? "system" : "session",
      config_.automation ? " (started by the bus)" : "");
  return true;
}

// The handlers run on the loop's thread. Those that return a value hold the loop until the engine
// answers; GetData, Cancel and ReleaseReq take a Result object instead, which lets the handler
// return long before the reply is sent.
void BusHost::ExportObject() {
  object_ = sdbus::createObject(*connection_, kObjectPath);
  object_->registerMethod("ExecReq")
      .onInterface(kInterface)
      .withInputParamNames("request", "cookie")
      .withOutputParamNames("status")
      .implementedAs([this](std::string request, uint32_t cookie) {
        return Guarded([&] { return OnExecReq(request, cookie); });
      });
  object_->registerMethod("GetData")
      .onInterface(kInterface)
      .withInputParamNames("request")
      .withOutputParamNames("status", "result", "data")
      .implementedAs([this](DataResult&& result, std::string request) {
        Guarded([&] { OnGetData(std::move(result), std::move(request)); });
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
          // Needed even though the call queues nothing: it applies the user id check and enters
          // the caller in the table, which keeps Idle false until that client leaves the bus.
          Admit();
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
          Admit();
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
          Admit();
          // Opening the HTTP client sends nothing, so this stays on the loop.
          return static_cast<int32_t>(BEKConnect(host.c_str(), vdir.c_str()));
        });
      });
  object_->registerMethod("Disconnect")
      .onInterface(kInterface)
      .withOutputParamNames("status")
      .implementedAs([this]() {
        return Guarded([&] {
          Admit();
          return static_cast<int32_t>(BEKDisConnect());
        });
      });
  object_->registerMethod("SetServerTime")
      .onInterface(kInterface)
      .withInputParamNames("date", "time")
      .implementedAs([this](int32_t date, int32_t time) {
        Guarded([&] {
          Admit();
          // The method has no status output, so a failure travels as a bus error: E_INVALIDARG
          // gets its own error name, other codes become kErrorFailed, and both carry the engine's
          // text.
          try {
            BEKSetServerTime(date, time);
          } catch (const BEKError& e) {
            throw sdbus::Error(
                e.code() == E_INVALIDARG ? kErrorInvalidArgument : kErrorFailed,
                e.what());
          }
        });
      });
  object_->registerSignal("Result")
      .onInterface(kInterface)
      .withParameters<int32_t, uint32_t, int32_t, std::vector<uint8_t>>(
          "cmd", "cookie", "result", "data");
  object_->finishRegistration();
}

bool BusHost::UidAllowed(uid_t uid) const {
  if (uid == own_uid_) return true;
  for (uid_t allowed : config_.allowed_uids) {
    if (allowed == uid) return true;
  }
  return false;
}

// Works only inside a handler, since it reads the message being processed; jobs are given the
// sender as a copy. A refused caller is not entered and is checked again on its next call. On the
// session bus no credentials are asked for, and clients are entered under the host's own user id.
std::string BusHost::Admit() {
  if (stopping_) {
    throw sdbus::Error(kErrorShuttingDown, "the host is shutting down");
  }
  const sdbus::Message* message = object_->getCurrentlyProcessedMessage();
  std::string sender = message->getSender();
  if (clients_.find(sender) != clients_.end()) return sender;
  Client client;
  client.uid = own_uid_;
  if (config_.system_bus) {
    // Asked of the bus once per connection: unique names are never reused.
    client.uid = message->getCredsUid();
    if (!UidAllowed(client.uid)) {
      Log("refused a call from user id %u", static_cast<unsigned>(client.uid));
      throw sdbus::Error(kErrorAccessDenied,
                         "this host serves only its own user id");
    }
  }
  clients_.emplace(sender, std::move(client));
  return sender;
}

int32_t BusHost::OnExecReq(const std::string& request, uint32_t cookie) {
  const std::string sender = Admit();
  const auto owner = cookie_owner_.find(cookie);
  // Results go to the client holding the cookie; a second holder would
  // receive the first one's results.
  if (owner != cookie_owner_.end() && owner->second != sender) return S_FALSE;
  cookie_owner_[cookie] = sender;
  // A client may queue several requests under one cookie, so they are counted. If cookie 7 has one
  // request listed and a second ExecReq fails, the count goes 1, 2, 1 and the client keeps the
  // cookie; had the first failed, reaching 0 would remove both the count and the ownership.
  ++clients_[sender].cookies[cookie];
  // Parsing and queueing only; the request runs on the engine's workers.
  const int32_t status = CApplication2().ExecReq(request, cookie);
  if (status != S_OK) ForgetCookie(sender, cookie, /*all=*/false);
  return status;
}

void BusHost::OnGetData(DataResult&& result, std::string request) {
  Admit();
  // The job carries only this number while the reply stays in the table, so the sdbus object is
  // used by the loop's thread alone.
  const uint64_t id = next_job_++;
  data_replies_.emplace(id, std::move(result));
  const bool queued = SubmitJob(
      &data_pool_, [this, id, request = std::move(request)]() mutable {
        int32_t code = -1;
        unsigned char* data = nullptr;
        int32_t length = 0;
        std::vector<uint8_t> copy;
        const int32_t status =
            CApplication2().GetData(std::move(request), &code, &data, length);
        // A block is freed even when its length is 0. The copy comes first because the reply is
        // sent later, on the loop.
        if (data != nullptr) {
          if (length > 0) copy.assign(data, data + length);
          BEKFreeData(data);
        }
        return std::function<void()>(
            [this, id, status, code, copy = std::move(copy)] {
              const auto reply = data_replies_.find(id);
              if (reply == data_replies_.end()) return;
              reply->second.returnResults(status, code, copy);
              data_replies_.erase(reply);
            });
      });
  if (!queued) {
    // A refused job never runs, so nothing has taken the reply out of the table and the lookup
    // finds it.
    const auto reply = data_replies_.find(id);
    reply->second.returnError(
        sdbus::Error(kErrorLimitsExceeded, "too many calls waiting"));
    data_replies_.erase(reply);
  }
}

void BusHost::OnCookieCall(StatusResult&& result, uint32_t cookie,
                           bool release) {
  const std::string sender = Admit();
  // A cookie nobody holds goes on to the engine, whose status becomes the answer; only one held by
  // another client is turned away here.
  const auto owner = cookie_owner_.find(cookie);
  if (owner != cookie_owner_.end() && owner->second != sender) {
    // Another client's request: as if there were none.
    result.returnResults(E_FAIL);
    return;
  }
  const uint64_t id = next_job_++;
  status_replies_.emplace(id, std::move(result));
  // Cancelling a pending asynchronous query calls the server, so this runs
  // off the loop.
  const bool queued = SubmitJob(&control_pool_, [this, id, sender, cookie,
                                                 release] {
    CApplication2 app;
    const int32_t status =
        release ? app.ReleaseReq(cookie) : app.Cancel(cookie);
    return std::function<void()>([this, id, sender, cookie, release, status] {
      CookieCallDone(sender, cookie, release, status);
      const auto reply = status_replies_.find(id);
      if (reply == status_replies_.end()) return;
      reply->second.returnResults(status);
      status_replies_.erase(reply);
    });
  });
  if (!queued) {
    const auto reply = status_replies_.find(id);
    reply->second.returnError(
        sdbus::Error(kErrorLimitsExceeded, "too many calls waiting"));
    status_replies_.erase(reply);
  }
}

// A Cancel that succeeds keeps the count, so the client still has to release the request. A
// successful ReleaseReq takes away one: from 2, the first leaves 1 and results still reach the
// client, and the second frees the cookie for others. E_FAIL drops the whole count at once.
void BusHost::CookieCallDone(const std::string& client, uint32_t cookie,
                             bool release, int32_t status) {
  if (status == E_FAIL) {
    // Nothing with this cookie is listed any more.
    ForgetCookie(client, cookie, /*all=*/true);
  } else if (release && status == S_OK) {
    ForgetCookie(client, cookie, /*all=*/false);
  }
}

// The client may have left, or the cookie may be gone, by the time a job's answer arrives, so both
// lookups end quietly. Ownership is erased only while it still names this client; another client's
// claim must survive.
void BusHost::ForgetCookie(const std::string& client, uint32_t cookie,
                           bool all) {
  const auto found = clients_.find(client);
  if (found == clients_.end()) return;
  auto& cookies = found->second.cookies;
  const auto entry = cookies.find(cookie);
  if (entry == cookies.end()) return;
  if (all || --entry->second <= 0) {
    cookies.erase(entry);
    const auto owner = cookie_owner_.find(cookie);
    if (owner != cookie_owner_.end() && owner->second == client) {
      cookie_owner_.erase(owner);
    }
  }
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
  // The signal also reports names that are gained or change hands; an empty new owner means the
  // name is gone. Clients are keyed by unique name, so losing a well-known name matches no entry.
  if (!new_owner.empty()) return;
  const auto found = clients_.find(name);
  if (found == clients_.end()) return;
  // Taken out of the table before the releases are queued, so a late Cancel or ReleaseReq answer
  // for this client finds nothing to change. ForgetCookie would find nothing either, which is why
  // the ownership is erased directly below.
  Client client = std::move(found->second);
  clients_.erase(found);
  std::size_t released = 0;
  for (const auto& [cookie, count] : client.cookies) {
    const auto owner = cookie_owner_.find(cookie);
    if (owner != cookie_owner_.end() && owner->second == name) {
      cookie_owner_.erase(owner);
    }
    for (int i = 0; i < count; ++i) {
      ++released;
      // One job per counted request: a cookie with count 3 is released three times. The capture
      // makes a named copy because a C++17 lambda cannot capture a structured binding directly.
      // The empty closure means there is no reply to send, but SubmitJob still takes the job off
      // its count.
      const bool queued = SubmitJob(&control_pool_, [cookie = cookie] {
        CApplication2().ReleaseReq(cookie);
        return std::function<void()>();
      });
      // With the pool refusing work, the release is made here and holds up the loop, rather than
      // leaving the request listed for a client that is gone.
      if (!queued) CApplication2().ReleaseReq(cookie);
    }
  }
  if (released > 0) {
    Log("a client left with %zu queued requests; released them", released);
  }
}

void BusHost::DeliverResult(int32_t cmd, uint32_t cookie, int32_t result,
                            std::vector<uint8_t> data) {
  const auto owner = cookie_owner_.find(cookie);
  // No holder: the client left or released the request meanwhile.
  if (owner == cookie_owner_.end() || object_ == nullptr) return;
  try {
    // Setting a destination sends the signal to the holder alone instead of broadcasting it. The
    // values must keep the order declared in ExportObject. Delivery leaves the cookie held, so
    // further results for it still find their client.
    sdbus::Signal signal = object_->createSignal(kInterface, "Result");
    signal.setDestination(owner->second);
    signal << cmd << cookie << result << data;
    signal.send();
  } catch (const sdbus::Error& e) {
    Log("a result could not be sent: %s", e.getName().c_str());
  }
}

// A job has two stages: it runs on a pool thread and returns a closure, which the loop then runs.
// The count changes only on the loop's thread, here and in the posted closure, and so needs no
// lock.
bool BusHost::SubmitJob(WorkerPool* pool,
                        std::function<std::function<void()>()> job) {
  ++outstanding_jobs_;
  LoopQueue* queue = &queue_;
  const bool queued = pool->Submit([this, queue, job = std::move(job)] {
    std::function<void()> done;
    try {
      done = job();
    } catch (...) {
      // The reply, if any, stays unanswered until shut-down; the count is
      // still given back.
    }
    queue->Post([this, done = std::move(done)] {
      // Given back before done runs, so that an exception from done, which RunPosted catches,
      // cannot leave the host counted as busy.
      --outstanding_jobs_;
      if (done) done();
    });
  });
  if (!queued) --outstanding_jobs_;
  return queued;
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
      // Messages are drained before polling, since the library may have read several from the
      // socket already and poll would not report those. Posted answers run in each round whatever
      // woke the poll, so fds[1].revents needs no test.
      while (connection_->processPendingRequest()) {
      }
      queue_.RunPosted();
      if (Idle()) {
        // Kept from the first idle round on, so wake-ups that leave the host idle do not extend
        // the wait. A host that nobody calls runs out in the same way.
        if (!idle_since_) idle_since_ = Clock::now();
      } else {
        idle_since_.reset();
      }
      int timeout_ms = -1;
      if (config_.automation && idle_since_) {
        const auto left = *idle_since_ + config_.idle_time - Clock::now();
        if (left <= Clock::duration::zero()) {
          Log("no client for %lld ms; exiting",
              static_cast<long long>(config_.idle_time.count()));
          return 0;
        }
        // Rounded up: with 0.4 ms left, a truncated 0 would make poll return at once and the loop
        // spin until the time had passed, while 1 waits it out.
        timeout_ms = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      // Asked for afresh in each round, after the messages and answers above, since these can
      // change what the library waits for. A negative bus timeout sets no limit; with 60000 ms of
      // idle time left and a bus timeout of 250, poll waits 250.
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
      // When a hang-up comes with POLLIN, there is still something to read, and another round
      // handles that first.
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
  // Both pools are stopped before the outcomes are combined, so a control call that overruns does
  // not leave the data pool running. The bound applies to each in turn: with the default 5000 ms
  // the two waits can add up to about 10 s.
  const bool control_ended = control_pool_.Stop(config_.stop_bound);
  const bool data_ended = data_pool_.Stop(config_.stop_bound);
  if (sink_registered_) {
    CApplication2().RemoveNotifyInProc(sink_cookie_);
    sink_registered_ = false;
  }
  // Comes after the pools and the sink. A call that outlived the bound may still post, and its
  // closure, which uses this host, is then dropped instead of kept.
  queue_.Close();
  // Unanswered calls are dropped with the connection.
  data_replies_.clear();
  status_replies_.clear();
  object_.reset();
  return control_ended && data_ended;
}

}  // namespace bek::host
