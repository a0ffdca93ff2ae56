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

CNotifyMgr::CNotifyMgr() : sinks_(std::make_shared<const SinkList>()) {}

CNotifyMgr::~CNotifyMgr() = default;

bool CNotifyMgr::Init() { return true; }

uint32_t CNotifyMgr::AddSink(IBEKNotify2* sink, bool in_proc) {
  if (!in_proc || sink == nullptr) return 0;
  uint32_t cookie = 0;
  {
    MutexLock guard(lock_);
    cookie = HoldCookieLocked(sink);
  }
  const Change change{true, sink, cookie};
  if (DeliveryFrame* frame = ActiveFrameFor(this)) {
    try {
      frame->pending.push_back(change);
    } catch (...) {
      MutexLock guard(lock_);
      DropCookieLocked(sink);
      throw;
    }
    return cookie;
  }
  ApplyChange(change, /*wait_for_earlier=*/true);
  return cookie;
}

void CNotifyMgr::RemoveSink(uint32_t cookie, bool in_proc) {
  if (!in_proc || cookie == 0) return;
  const Change change{false, nullptr, cookie};
  if (DeliveryFrame* frame = ActiveFrameFor(this)) {
    frame->pending.push_back(change);
    return;
  }
  ApplyChange(change, /*wait_for_earlier=*/true);
}

void CNotifyMgr::Fire(int32_t cmd, uint32_t cookie, int32_t result,
                      unsigned char* data, int32_t& length) {
  DeliveryFrame& frame = delivery_frames[this];
  const bool outermost = frame.depth == 0;
  std::shared_ptr<const SinkList> sinks;
  uint64_t generation = 0;
  {
    MutexLock guard(lock_);
    ++deliveries_[generation_];
    generation = generation_;
    sinks = sinks_;
  }
  ++frame.depth;
  try {
    for (const Entry& entry : *sinks) {
      // Each sink gets the length as delivered: one that writes to its
      // reference cannot make the next sink read past the block.
      int32_t sink_length = length;
      entry.sink->OnResult(cmd, cookie, result, data, sink_length);
    }
  } catch (...) {
    // Swallowed; the sinks after the failing one miss this result only.
  }
  --frame.depth;
  {
    MutexLock guard(lock_);
    auto it = deliveries_.find(generation);
    if (--it->second == 0) {
      deliveries_.erase(it);
      if (waiting_changes_ > 0) state_changed_.NotifyAll();
    }
  }
  sinks.reset();
  if (!outermost) return;

  std::vector<Change> pending = std::move(frame.pending);
  delivery_frames.erase(this);
  for (const Change& change : pending) {
    try {
      ApplyChange(change, /*wait_for_earlier=*/false);
    } catch (...) {
      // Out of memory: this change is lost (an add gives its cookie up).
    }
  }
}

bool CNotifyMgr::WaitForWaitingChangeForTesting(
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(lock_);
  while (waiting_changes_ == 0 && state_changed_.WaitUntil(lock_, deadline)) {
  }
  return waiting_changes_ > 0;
}

void CNotifyMgr::ApplyChange(const Change& change, bool wait_for_earlier) {
  MutexLock lock(lock_);
  try {
    auto next = std::make_shared<SinkList>(*sinks_);
    if (change.add) {
      next->push_back(Entry{change.sink, change.cookie});
    } else {
      auto it = std::find_if(
          next->begin(), next->end(),
          [&change](const Entry& e) { return e.cookie == change.cookie; });
      if (it != next->end()) {
        DropCookieLocked(it->sink);
        next->erase(it);
      }
    }
    sinks_ = std::move(next);
  } catch (...) {
    if (change.add) DropCookieLocked(change.sink);
    throw;
  }
  // Deliveries of this generation and earlier may walk the list before the
  // change; later ones walk the new list.
  const uint64_t earlier = generation_++;
  if (!wait_for_earlier) return;
  ++waiting_changes_;
  state_changed_.NotifyAll();
  while (!deliveries_.empty() && deliveries_.begin()->first <= earlier) {
    state_changed_.Wait(lock_);
  }
  --waiting_changes_;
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
