#include "engine/c_callbacks.h"

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "base/mutex.h"
#include "notify/notify_mgr.h"

namespace bek {
namespace {

// One registration of a C callback. Constant after construction; called on
// delivering threads, several at once.
class CCallbackSink final : public IBEKNotify2 {
 public:
  CCallbackSink(BEKNotifyCallback callback, void* context)
      : callback_(callback), context_(context) {}
  virtual ~CCallbackSink() = default;

  void OnResult(int32_t cmd, uint32_t cookie, int32_t result,
                unsigned char* data, int32_t& length) override {
    const int32_t size = data == nullptr || length < 0 ? 0 : length;
    callback_(context_, cmd, cookie, result, size == 0 ? nullptr : data, size);
  }

 private:
  const BEKNotifyCallback callback_;
  void* const context_;
};

// Keyed by the manager's address as a number, which orders well-defined.
using SinkKey = std::pair<uintptr_t, uint32_t>;
uintptr_t KeyOf(const CNotifyMgr* mgr) {
  return reinterpret_cast<uintptr_t>(mgr);
}

// Guarded by sinks_lock, a leaf: held only to change the two containers,
// never across a registration change or a delivery (a callback may register
// or remove callbacks itself).
Mutex sinks_lock;
// Registered sinks by manager and cookie. Never destroyed (see theApp()).
auto* const live_sinks PT_GUARDED_BY(sinks_lock) =
    new std::map<SinkKey, std::unique_ptr<CCallbackSink>>();
// Sinks removed from inside a delivery, by manager, kept until their manager
// is forgotten.
auto* const removed_sinks PT_GUARDED_BY(sinks_lock) =
    new std::multimap<uintptr_t, std::unique_ptr<CCallbackSink>>();

}  // namespace

int32_t AddCallbackSink(CNotifyMgr& mgr, BEKNotifyCallback callback,
                        void* context, uint32_t* cookie) {
  auto sink = std::make_unique<CCallbackSink>(callback, context);
  const uint32_t made = mgr.AddSink(sink.get(), /*in_proc=*/true);
  if (made == 0) return S_FALSE;
  try {
    MutexLock lock(sinks_lock);
    live_sinks->emplace(SinkKey(KeyOf(&mgr), made), std::move(sink));
  } catch (...) {
    // Out of memory: withdraw the registration. A delivery may already hold
    // the sink, so it is left to leak rather than freed under it.
    mgr.RemoveSink(made, /*in_proc=*/true);
    static_cast<void>(sink.release());
    return S_FALSE;
  }
  *cookie = made;
  return S_OK;
}

int32_t RemoveCallbackSink(CNotifyMgr& mgr, uint32_t cookie) {
  std::unique_ptr<CCallbackSink> sink;
  {
    MutexLock lock(sinks_lock);
    auto found = live_sinks->find(SinkKey(KeyOf(&mgr), cookie));
    if (found == live_sinks->end()) return S_FALSE;
    sink = std::move(found->second);
    live_sinks->erase(found);
  }
  mgr.RemoveSink(cookie, /*in_proc=*/true);
  if (mgr.DeliveringOnThisThread()) {
    try {
      MutexLock lock(sinks_lock);
      removed_sinks->emplace(KeyOf(&mgr), std::move(sink));
    } catch (...) {
      static_cast<void>(sink.release());  // out of memory: leaked, not freed
    }
  }
  return S_OK;
}

void ForgetCallbackSinks(const CNotifyMgr* mgr) {
  // A sink's destructor does nothing but free it: fine under the leaf lock.
  MutexLock lock(sinks_lock);
  live_sinks->erase(live_sinks->lower_bound(SinkKey(KeyOf(mgr), 0)),
                    live_sinks->upper_bound(SinkKey(KeyOf(mgr), UINT32_MAX)));
  removed_sinks->erase(KeyOf(mgr));
}

}  // namespace bek
