/*
 * Runs the engine for this process: starts and connects it, sends requests on the calling thread
 * or through the queue, and stops it again. Queued results arrive on engine threads in
 * ResultSink::OnResult, which copies them into a deque; WaitFor takes them out on the waiting
 * side, and one mutex guards the deque. Submit registers the sink before it queues the first
 * request, so that request already has a receiver.
 */
#include "engine_session.h"

#include <utility>

namespace bek::cli {

void ResultSink::OnResult(int32_t cmd, uint32_t cookie, int32_t result,
                          unsigned char* data, int32_t& length) {
  // Nothing may escape into the engine's thread.
  try {
    Delivery delivery;
    delivery.cmd = cmd;
    delivery.cookie = cookie;
    delivery.result = result;
    delivery.at = Clock::now();
    // A non-null block of length 0 still counts as data, which keeps an empty answer apart from no
    // answer.
    if (data != nullptr) {
      delivery.has_data = true;
      if (length > 0) delivery.data.assign(data, data + length);
    }
    {
      // The copy is finished before the lock is taken, so callbacks running at once hold each
      // other up only for the push.
      std::lock_guard lock(mutex_);
      deliveries_.push_back(std::move(delivery));
    }
    // Waiters may want different cookies; waking just one could pick a thread that this delivery
    // does not concern.
    arrived_.notify_all();
  } catch (...) {
  }
}

std::optional<Delivery> ResultSink::WaitFor(std::optional<uint32_t> cookie,
                                            Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Scanning comes before waiting, so a result that is already queued is returned even when the
  // deadline has passed. A wake-up for another cookie leads to a new scan and leaves that delivery
  // queued.
  while (true) {
    for (auto it = deliveries_.begin(); it != deliveries_.end(); ++it) {
      if (!cookie || it->cookie == *cookie) {
        Delivery found = std::move(*it);
        deliveries_.erase(it);
        return found;
      }
    }
    if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look: a delivery may have come with the time-out.
      for (auto it = deliveries_.begin(); it != deliveries_.end(); ++it) {
        if (!cookie || it->cookie == *cookie) {
          Delivery found = std::move(*it);
          deliveries_.erase(it);
          return found;
        }
      }
      return std::nullopt;
    }
  }
}

std::string EngineLogDirectory() {
  std::string dir(256, '\0');
  int length = BEKGetLogDirectory(dir.data(), static_cast<int>(dir.size()));
  // A length that does not fit asks for a second call: 300 gives a buffer of 301, one more for the
  // terminator.
  if (length >= static_cast<int>(dir.size())) {
    dir.assign(static_cast<std::size_t>(length) + 1, '\0');
    length = BEKGetLogDirectory(dir.data(), static_cast<int>(dir.size()));
  }
  if (length <= 0 || length >= static_cast<int>(dir.size())) return {};
  dir.resize(static_cast<std::size_t>(length));
  return dir;
}

std::unique_ptr<EngineSession> EngineSession::Start(const std::string& host,
                                                    const std::string& vdir,
                                                    std::string* error) {
  BEKInit(nullptr, "bek", nullptr, nullptr);
  if (BEKInitData() != 1) {
    BEKFiniData();
    *error = "the engine did not start (BEKInitData returned 0)";
    return nullptr;
  }
  // From here the destructor cleans up: when BEKConnect fails, connected_ is still false and
  // BEKDisConnect is left out.
  std::unique_ptr<EngineSession> session(new EngineSession());
  if (BEKConnect(host.c_str(), vdir.c_str()) != 1) {
    *error =
        "the engine could not connect to " + host + " (BEKConnect returned 0)";
    return nullptr;
  }
  session->connected_ = true;
  return session;
}

EngineSession::~EngineSession() {
  if (sink_registered_) app_.RemoveNotifyInProc(sink_cookie_);
  if (connected_) BEKDisConnect();
  BEKFiniData();
  BEKFini();
}

EngineSession::SyncResult EngineSession::GetData(const std::string& request) {
  SyncResult out;
  unsigned char* data = nullptr;
  int32_t length = 0;
  int32_t result = 0;
  out.facade = app_.GetData(request, &result, &data, length);
  if (out.facade != S_OK) return out;
  out.result = result;
  if (data != nullptr) {
    out.has_data = true;
    if (length > 0) out.data.assign(data, data + length);
    BEKFreeData(data);
  }
  return out;
}

int32_t EngineSession::Submit(const std::string& request, uint32_t* cookie,
                              std::string* refused_by) {
  // The sink is registered with the first queued request; synchronous
  // requests never need it.
  if (!sink_registered_) {
    const int32_t added = app_.AddNotifyInProc(&sink_, &sink_cookie_);
    if (added != S_OK) {
      *refused_by = "AddNotifyInProc";
      return added;
    }
    // Set only on success, so a failed registration is tried again by the next Submit.
    sink_registered_ = true;
  }
  uint32_t fresh = 0;
  const int32_t made = app_.NewCookie(&fresh);
  if (made != S_OK) {
    *refused_by = "NewCookie";
    return made;
  }
  const int32_t queued = app_.ExecReq(request, fresh);
  if (queued != S_OK) {
    *refused_by = "ExecReq";
    return queued;
  }
  *cookie = fresh;
  return S_OK;
}

}  // namespace bek::cli
