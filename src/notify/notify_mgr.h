// The registry of client callbacks (sinks) and the delivery of results to
// them.
#ifndef BEKOBJ_NOTIFY_NOTIFY_MGR_H_
#define BEKOBJ_NOTIFY_NOTIFY_MGR_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "bekobj/bekobj.h"

namespace bek {

// Owned by CBEKObjApp. Safe to call from any thread: AddSink/RemoveSink on
// the host's calling threads, Fire on worker threads and the poll timer's
// thread, several at once. The owner destroys it only once no call can be in
// progress (the destructor takes no lock); registered sinks are forgotten,
// never told or released.
//
// The registry behaves as a readers-writer lock: deliveries (Fire) share it
// and run in parallel; a registration change takes it alone, waits for every
// delivery in progress to end, and while it waits or works, deliveries that
// start meanwhile wait for it (so changes are not starved by a stream of
// deliveries). Changes are applied one at a time, in the order they were
// made (a change made inside a delivery counts from the end of that
// delivery).
//
// Changes from inside a delivery: a sink that calls AddSink or RemoveSink
// from its OnResult (on the delivering thread) would wait for its own
// delivery. Instead such a change is recorded and applied once the
// outermost Fire of this manager on that thread has called every sink; the
// call returns at once (AddSink with the cookie the sink will have). Until
// the change is applied, the registry is as before: a sink removed that way
// may still receive results, from this delivery and from deliveries on other
// threads, and must stay alive until the change has been applied (at the
// latest when the Fire that made it returns). A Fire called from inside a
// delivery on the same thread does not wait for waiting changes either.
//
// Cookies: a sink's cookie is the same for all its registrations and
// different from every other registered sink's, never 0. It is kept while
// the sink has at least one registration (pending ones included); a sink
// registered again after its last removal may get a new one.
class CNotifyMgr {
 public:
  CNotifyMgr();
  virtual ~CNotifyMgr();
  CNotifyMgr(const CNotifyMgr&) = delete;
  CNotifyMgr& operator=(const CNotifyMgr&) = delete;

  // Always true.
  bool Init();

  // In process: appends `sink` (not owned; it must stay valid until it is
  // removed) at the end of the registry and returns its cookie. Blocks until
  // every delivery in progress has finished, unless called from inside a
  // delivery (see the class comment). Returns 0 and stores nothing for a
  // null sink or when `in_proc` is false.
  uint32_t AddSink(IBEKNotify2* sink, bool in_proc);
  // In process: removes the first registration, in registration order, with
  // this cookie, if any. Blocks like AddSink. Does nothing when `in_proc` is
  // false.
  void RemoveSink(uint32_t cookie, bool in_proc);
  // Calls OnResult on every registered sink, in registration order, on the
  // calling thread, with the five values unchanged. `data` is neither copied
  // nor freed: it stays the caller's, who frees it after Fire returns. An
  // exception from a sink is swallowed and ends this delivery (later sinks
  // miss this one result only).
  void Fire(int32_t cmd, uint32_t cookie, int32_t result, unsigned char* data,
            int32_t& length);

  // For tests: blocks until a registration change is waiting for
  // deliveries to end; false on time-out.
  bool WaitForWaitingChangeForTesting(std::chrono::milliseconds timeout);

 private:
  struct Entry {
    IBEKNotify2* sink;
    uint32_t cookie;
  };
  struct Cookie {
    uint32_t value;
    // Registrations, applied or pending, that hold this cookie.
    int32_t holders;
  };
  struct Change;
  friend struct DeliveryFrame;

  // REQUIRES: lock_ held. Returns the sink's cookie and counts one more
  // holder of it.
  uint32_t HoldCookieLocked(IBEKNotify2* sink);
  // REQUIRES: lock_ held. Drops one holder of the sink's cookie.
  void DropCookieLocked(IBEKNotify2* sink);
  // Applies one change with the registry taken alone.
  void ApplyChange(const Change& change);
  // REQUIRES: lock_ held, no delivery in progress.
  void AppendLocked(IBEKNotify2* sink, uint32_t cookie);
  void RemoveLocked(uint32_t cookie);

  std::mutex lock_;
  // Signalled when deliveries_ drops to 0, when a change stops waiting and
  // when one starts waiting.
  std::condition_variable state_changed_;
  // Guarded by lock_.
  int32_t deliveries_ = 0;
  int32_t waiting_changes_ = 0;
  // Changes are applied in the order they start waiting: each draws a
  // ticket and goes when it is served.
  uint64_t next_change_ticket_ = 0;
  uint64_t serving_change_ticket_ = 0;
  uint32_t next_cookie_ = 1;
  std::unordered_map<IBEKNotify2*, Cookie> cookie_by_sink_;
  std::unordered_map<uint32_t, IBEKNotify2*> sink_by_cookie_;

  // Written under lock_ only while deliveries_ is 0; read by deliveries,
  // which hold deliveries_ above 0, without lock_.
  std::vector<Entry> sinks_;
};

}  // namespace bek

#endif  // BEKOBJ_NOTIFY_NOTIFY_MGR_H_
