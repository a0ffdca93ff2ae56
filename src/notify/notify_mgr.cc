#include "notify/notify_mgr.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace bek {

struct CNotifyMgr::Change {
  bool add;
  IBEKNotify2* sink;  // For an add.
  uint32_t cookie;
};

// What the calling thread is doing in one manager: how deep it is in Fire,
// and the registration changes its sinks asked for meanwhile. Lives on the
// stack of the outermost Fire of that manager on this thread, linked into
// the thread's chain of frames for as long as that Fire runs.
struct DeliveryFrame {
  const CNotifyMgr* mgr = nullptr;
  int depth = 0;
  std::vector<CNotifyMgr::Change> pending;
  // The frame of the manager this thread was delivering for when this one
  // began (a sink of one manager may fire another), or null.
  DeliveryFrame* outer = nullptr;
};

namespace {

// The calling thread's frames, innermost first. Fires nest, so frames
// leave in the reverse order they came: the outermost Fire of a manager
// unlinks its frame, which is then the innermost one.
thread_local DeliveryFrame* delivery_frames = nullptr;

// Links a frame as the calling thread's innermost one until Unlink or
// destruction, so that no exception leaves a frame of a finished Fire
// linked.
class FrameLink {
 public:
  explicit FrameLink(DeliveryFrame* frame) : frame_(frame) {
    frame_->outer = delivery_frames;
    delivery_frames = frame_;
  }
  ~FrameLink() { Unlink(); }
  FrameLink(const FrameLink&) = delete;
  FrameLink& operator=(const FrameLink&) = delete;
  void Unlink() {
    if (frame_ == nullptr) return;
    delivery_frames = frame_->outer;
    frame_ = nullptr;
  }

 private:
  DeliveryFrame* frame_;
};

DeliveryFrame* ActiveFrameFor(const CNotifyMgr* mgr) {
  for (DeliveryFrame* frame = delivery_frames; frame != nullptr;
       frame = frame->outer) {
    if (frame->mgr == mgr) return frame;
  }
  return nullptr;
}

}  // namespace

CNotifyMgr::CNotifyMgr() : sinks_(std::make_shared<const SinkList>()) {}

CNotifyMgr::~CNotifyMgr() = default;

bool CNotifyMgr::Init() { return true; }

bool CNotifyMgr::DeliveringOnThisThread() const {
  return ActiveFrameFor(this) != nullptr;
}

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
  // The outermost Fire of this manager on this thread makes the frame.
  DeliveryFrame own;
  std::optional<FrameLink> link;
  DeliveryFrame* frame = ActiveFrameFor(this);
  const bool outermost = frame == nullptr;
  if (outermost) {
    own.mgr = this;
    link.emplace(&own);
    frame = &own;
  }
  std::shared_ptr<const SinkList> sinks;
  uint64_t generation = 0;
  {
    MutexLock guard(lock_);
    ++current_deliveries_;
    generation = generation_;
    sinks = sinks_;
  }
  ++frame->depth;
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
  --frame->depth;
  if (outermost) {
    // Frames nested inside this one have gone with their Fires, so this one
    // is the innermost. The changes its sinks made are applied while this
    // delivery still counts as under way: a change on another thread that
    // waits for it returns only once they are in effect, so a sink removed
    // from inside its delivery is never called by a delivery that begins
    // after that wait.
    link->Unlink();
    for (const Change& change : own.pending) {
      try {
        ApplyChange(change, /*wait_for_earlier=*/false);
      } catch (...) {
        // Out of memory: this change is lost (an add gives its cookie up).
      }
    }
  }
  {
    MutexLock guard(lock_);
    if (generation == generation_) {
      // No change began meanwhile, so none waits for this delivery.
      --current_deliveries_;
    } else {
      auto it = earlier_deliveries_.find(generation);
      if (--it->second == 0) {
        earlier_deliveries_.erase(it);
        if (waiting_changes_ > 0) state_changed_.NotifyAll();
      }
    }
  }
  sinks.reset();
}

bool CNotifyMgr::WaitForWaitingChangeForTesting(
    std::chrono::milliseconds timeout, int32_t count) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(lock_);
  while (waiting_changes_ < count &&
         state_changed_.WaitUntil(lock_, deadline)) {
  }
  return waiting_changes_ >= count && waiting_changes_ > 0;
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
    // The deliveries of the generation that ends here are counted apart
    // from now on; made before anything changes, so that a failure leaves
    // the registry as it was.
    if (current_deliveries_ > 0) {
      earlier_deliveries_.emplace(generation_, current_deliveries_);
    }
    sinks_ = std::move(next);
  } catch (...) {
    if (change.add) DropCookieLocked(change.sink);
    throw;
  }
  current_deliveries_ = 0;
  // Deliveries of this generation and earlier may walk the list before the
  // change; later ones walk the new list.
  const uint64_t earlier = generation_++;
  if (!wait_for_earlier) return;
  ++waiting_changes_;
  state_changed_.NotifyAll();
  while (!earlier_deliveries_.empty() &&
         earlier_deliveries_.begin()->first <= earlier) {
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
