// The registry of client callbacks (sinks) and the delivery of results to
// them.
#ifndef BEKOBJ_NOTIFY_NOTIFY_MGR_H_
#define BEKOBJ_NOTIFY_NOTIFY_MGR_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "bekobj/bekobj.h"

namespace bek {

// Owned by CBEKObjApp. Safe to call from any thread: AddSink/RemoveSink on
// the host's calling threads, Fire on worker threads and the poll timer's
// thread, several at once. The owner destroys it only once no call can be in
// progress (the destructor takes no lock); registered sinks are forgotten,
// never told or released.
//
// Deliveries and registration changes. A delivery walks the registry as it
// stood when the delivery began; a change replaces the registry (it never
// edits the one a delivery walks), in the order changes were made, and then
// waits until every delivery that began before it has ended. So a change
// issued during a long delivery returns only after that delivery, a sink
// removed by a change that has returned is never called again, and no
// delivery ever waits for a change: a delivery that begins while a change
// waits already walks the changed registry. (Deliveries must not wait for
// changes: the poll manager delivers under its own lock, which a sink on a
// worker may need to take from its OnResult, and a change waits for that
// worker's delivery.) Changes are not starved by a stream of deliveries, as
// they wait only for earlier ones.
//
// Changes from inside a delivery: a sink that calls AddSink or RemoveSink
// from its OnResult (on the delivering thread) cannot wait for its own
// delivery. Such a change is recorded and applied once the outermost Fire
// of this manager on that thread has called every sink, without waiting for
// deliveries on other threads (the caller of Fire may hold a lock they
// need); the call returns at once (AddSink with the cookie the sink will
// have). Until the change is applied, the registry is as before. It is
// applied before that delivery counts as ended, so a change on another
// thread that waited for the delivery returns with it in effect. A sink
// removed that way may still receive results from deliveries that began
// before the change was applied, on other threads, until they end: it must
// stay alive until then.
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
  // every delivery that began before it has finished, unless called from
  // inside a delivery (see the class comment). Returns 0 and stores nothing
  // for a null sink or when `in_proc` is false.
  uint32_t AddSink(IBEKNotify2* sink, bool in_proc) EXCLUDES(lock_);
  // In process: removes the first registration, in registration order, with
  // this cookie, if any. Blocks like AddSink (also when nothing matched).
  // Does nothing when `in_proc` is false or `cookie` is 0.
  void RemoveSink(uint32_t cookie, bool in_proc);
  // Calls OnResult on every registered sink, in registration order, on the
  // calling thread, with the five values unchanged (each sink gets its own
  // copy of `length`; what a sink writes there is not read back or passed
  // on). Never waits for a registration change. `data` is neither copied nor
  // freed: it stays the caller's, who frees it after Fire returns. An
  // exception from a sink is swallowed and ends this delivery (later sinks
  // miss this one result only).
  void Fire(int32_t cmd, uint32_t cookie, int32_t result, unsigned char* data,
            int32_t& length) EXCLUDES(lock_);

  // True while the calling thread is inside a Fire of this manager (a sink's
  // OnResult runs on it): a registration change made now is deferred (see
  // the class comment), so a removed sink may still be called.
  bool DeliveringOnThisThread() const;

  // For tests: blocks until at least `count` registration changes are
  // waiting for deliveries to end; false on time-out.
  bool WaitForWaitingChangeForTesting(std::chrono::milliseconds timeout,
                                      int32_t count = 1) EXCLUDES(lock_);

 private:
  struct Entry {
    IBEKNotify2* sink;
    uint32_t cookie;
  };
  using SinkList = std::vector<Entry>;
  struct Cookie {
    uint32_t value;
    // Registrations, applied or pending, that hold this cookie.
    int32_t holders;
  };
  struct Change;
  friend struct DeliveryFrame;

  // REQUIRES: lock_ held. Returns the sink's cookie and counts one more
  // holder of it.
  uint32_t HoldCookieLocked(IBEKNotify2* sink) REQUIRES(lock_);
  // REQUIRES: lock_ held. Drops one holder of the sink's cookie.
  void DropCookieLocked(IBEKNotify2* sink) REQUIRES(lock_);
  // Replaces the registry by one with `change` applied; then, when
  // `wait_for_earlier`, waits until every delivery that began before has
  // ended.
  void ApplyChange(const Change& change, bool wait_for_earlier) EXCLUDES(lock_);

  Mutex lock_;
  // Signalled when a delivery ends while a change waits, and when a change
  // starts waiting.
  CondVar state_changed_;
  // Guarded by lock_. The registry in registration order. Never modified
  // once published: a change publishes a new list, and each delivery holds
  // the list it began with.
  std::shared_ptr<const SinkList> sinks_ GUARDED_BY(lock_);
  // Guarded by lock_. Counts changes; a delivery belongs to the generation
  // in which it began.
  uint64_t generation_ GUARDED_BY(lock_) = 0;
  // Guarded by lock_. Deliveries in progress that began in generation_.
  // Kept apart from the earlier ones so that a delivery makes no
  // allocation while the registry stays the same.
  int32_t current_deliveries_ GUARDED_BY(lock_) = 0;
  // Guarded by lock_. Deliveries in progress that began in an earlier
  // generation, by generation (no zero counts): a change moves the count of
  // its generation here as it begins the next one.
  std::map<uint64_t, int32_t> earlier_deliveries_ GUARDED_BY(lock_);
  // Guarded by lock_. Changes waiting for earlier deliveries to end.
  int32_t waiting_changes_ GUARDED_BY(lock_) = 0;
  // Guarded by lock_.
  uint32_t next_cookie_ GUARDED_BY(lock_) = 1;
  std::unordered_map<IBEKNotify2*, Cookie> cookie_by_sink_ GUARDED_BY(lock_);
  std::unordered_map<uint32_t, IBEKNotify2*> sink_by_cookie_ GUARDED_BY(lock_);
};

}  // namespace bek

#endif  // BEKOBJ_NOTIFY_NOTIFY_MGR_H_
