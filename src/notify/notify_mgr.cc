#include "notify/notify_mgr.h"

#include <algorithm>
#include <utility>

namespace bek {

struct CNotifyMgr::Change {
  bool add;
  IBEKNotify2* sink;  // For an add.
  uint32_t cookie;
};

// What the calling thread is doing in one manager: how deep it is in Fire,
// and the registration changes its sinks asked for meanwhile.
struct DeliveryFrame {
  int depth = 0;
  std::vector<CNotifyMgr::Change> pending;
};

namespace {

// Frames of the managers the calling thread is delivering for. Entries are
// made by the outermost Fire and erased when it ends; references into the
// map stay valid while other managers' frames come and go.
thread_local std::unordered_map<const CNotifyMgr*, DeliveryFrame>
    delivery_frames;

DeliveryFrame* ActiveFrameFor(const CNotifyMgr* mgr) {
  auto it = delivery_frames.find(mgr);
  if (it == delivery_frames.end() || it->second.depth == 0) return nullptr;
  return &it->second;
}

}  // namespace

CNotifyMgr::CNotifyMgr() = default;

CNotifyMgr::~CNotifyMgr() = default;

bool CNotifyMgr::Init() { return true; }

uint32_t CNotifyMgr::AddSink(IBEKNotify2* sink, bool in_proc) {
  if (!in_proc || sink == nullptr) return 0;
  uint32_t cookie = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    cookie = HoldCookieLocked(sink);
  }
  const Change change{true, sink, cookie};
  if (DeliveryFrame* frame = ActiveFrameFor(this)) {
    try {
      frame->pending.push_back(change);
    } catch (...) {
      std::lock_guard<std::mutex> guard(lock_);
      DropCookieLocked(sink);
      throw;
    }
    return cookie;
  }
  ApplyChange(change);
  return cookie;
}

void CNotifyMgr::RemoveSink(uint32_t cookie, bool in_proc) {
  if (!in_proc || cookie == 0) return;
  const Change change{false, nullptr, cookie};
  if (DeliveryFrame* frame = ActiveFrameFor(this)) {
    frame->pending.push_back(change);
    return;
  }
  ApplyChange(change);
}

void CNotifyMgr::Fire(int32_t cmd, uint32_t cookie, int32_t result,
                      unsigned char* data, int32_t& length) {
  DeliveryFrame& frame = delivery_frames[this];
  const bool outermost = frame.depth == 0;
  {
    std::unique_lock<std::mutex> lock(lock_);
    // A nested delivery must not wait: its own outer delivery is what a
    // waiting change waits for.
    if (outermost) {
      state_changed_.wait(lock, [this] { return waiting_changes_ == 0; });
    }
    ++deliveries_;
  }
  ++frame.depth;
  try {
    // Indexed, as the list cannot change during a delivery.
    for (size_t i = 0; i < sinks_.size(); ++i) {
      sinks_[i].sink->OnResult(cmd, cookie, result, data, length);
    }
  } catch (...) {
    // Swallowed; the sinks after the failing one miss this result only.
  }
  --frame.depth;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (--deliveries_ == 0) state_changed_.notify_all();
  }
  if (!outermost) return;

  std::vector<Change> pending = std::move(frame.pending);
  delivery_frames.erase(this);
  for (const Change& change : pending) ApplyChange(change);
}

bool CNotifyMgr::WaitForWaitingChangeForTesting(
    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(lock_);
  return state_changed_.wait_for(lock, timeout,
                                 [this] { return waiting_changes_ > 0; });
}

void CNotifyMgr::ApplyChange(const Change& change) {
  std::unique_lock<std::mutex> lock(lock_);
  const uint64_t ticket = next_change_ticket_++;
  ++waiting_changes_;
  state_changed_.notify_all();
  state_changed_.wait(lock, [&] {
    return deliveries_ == 0 && serving_change_ticket_ == ticket;
  });
  --waiting_changes_;
  ++serving_change_ticket_;
  if (change.add) {
    AppendLocked(change.sink, change.cookie);
  } else {
    RemoveLocked(change.cookie);
  }
  // The next change in line, or the deliveries held back by this one once
  // no change waits.
  state_changed_.notify_all();
}

void CNotifyMgr::AppendLocked(IBEKNotify2* sink, uint32_t cookie) {
  try {
    sinks_.push_back(Entry{sink, cookie});
  } catch (...) {
    DropCookieLocked(sink);
    throw;
  }
}

void CNotifyMgr::RemoveLocked(uint32_t cookie) {
  auto it =
      std::find_if(sinks_.begin(), sinks_.end(),
                   [cookie](const Entry& e) { return e.cookie == cookie; });
  if (it == sinks_.end()) return;
  IBEKNotify2* sink = it->sink;
  sinks_.erase(it);
  DropCookieLocked(sink);
}

uint32_t CNotifyMgr::HoldCookieLocked(IBEKNotify2* sink) {
  auto it = cookie_by_sink_.find(sink);
  if (it != cookie_by_sink_.end()) {
    ++it->second.holders;
    return it->second.value;
  }
  uint32_t value = 0;
  do {
    value = next_cookie_++;
  } while (value == 0 || sink_by_cookie_.count(value) != 0);
  sink_by_cookie_.emplace(value, sink);
  try {
    cookie_by_sink_.emplace(sink, Cookie{value, 1});
  } catch (...) {
    sink_by_cookie_.erase(value);
    throw;
  }
  return value;
}

void CNotifyMgr::DropCookieLocked(IBEKNotify2* sink) {
  auto it = cookie_by_sink_.find(sink);
  if (it == cookie_by_sink_.end()) return;
  if (--it->second.holders > 0) return;
  sink_by_cookie_.erase(it->second.value);
  cookie_by_sink_.erase(it);
}

}  // namespace bek
