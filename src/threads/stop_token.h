// The stop token of the engine thread running on the calling thread.
//
// Every thread the engine starts (workers, timers) owns a std::stop_source and
// publishes its token here for as long as it runs, with ScopedStopToken.
// Blocking work (the HTTP client's transfer) watches CurrentStopToken() and
// gives up once it is signalled, so that a stopping thread ends within the stop
// bound. Host threads publish nothing and get a token that never stops.
#ifndef BEKOBJ_THREADS_STOP_TOKEN_H_
#define BEKOBJ_THREADS_STOP_TOKEN_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>

namespace bek {

// How long Stop waits for an engine thread before abandoning it.
inline constexpr uint32_t kThreadStopBoundMs = 5000;

// The token published on this thread, or a token that never stops.
std::stop_token CurrentStopToken();

// Publishes `token` on the constructing thread until destruction; restores the
// token published before. Not movable; lives on the publishing thread's stack.
class ScopedStopToken {
 public:
  explicit ScopedStopToken(std::stop_token token);
  ~ScopedStopToken();
  ScopedStopToken(const ScopedStopToken&) = delete;
  ScopedStopToken& operator=(const ScopedStopToken&) = delete;

 private:
  std::stop_token previous_;
};

// A further reason to abandon the exchange in progress on the constructing
// thread: a request withdrawn by its client, a connection replaced by a new
// one. Published until destruction, innermost last, beside the thread's own
// token; `reason` (a static text) is what the abandoned exchange reports.
// Nested at most kMaxExchangeStops deep (deeper ones are not published). Lives
// on the publishing thread's stack.
class ScopedExchangeStop {
 public:
  ScopedExchangeStop(std::stop_token token, const char* reason);
  ~ScopedExchangeStop();
  ScopedExchangeStop(const ScopedExchangeStop&) = delete;
  ScopedExchangeStop& operator=(const ScopedExchangeStop&) = delete;

 private:
  bool published_ = false;
};

inline constexpr size_t kMaxExchangeStops = 4;

struct ExchangeStop {
  std::stop_token token;
  const char* reason = nullptr;
};

// Copies the exchange stops published on this thread into `out`, outermost
// first, and returns their number (at most kMaxExchangeStops).
size_t CurrentExchangeStops(ExchangeStop (&out)[kMaxExchangeStops]);

// The token published on this thread (as CurrentStopToken) with
// `thread_reason`, then the exchange stops (as CurrentExchangeStops), into
// `out`, in one look at the thread's state; returns their number (1 to
// kMaxExchangeStops + 1).
size_t CurrentStops(ExchangeStop (&out)[kMaxExchangeStops + 1],
                    const char* thread_reason);

// How long a Stop waits for an engine thread to end before it abandons
// (detaches) it. kThreadStopBoundMs unless a test shortened it.
std::chrono::milliseconds ThreadStopBound();
void SetThreadStopBoundForTesting(std::chrono::milliseconds bound);

// Counts threads abandoned after the stop bound. Once it is above 0, engine
// teardown leaks the managers instead of destroying them, since an abandoned
// thread may still touch any of them.
int AbandonedThreadCount();
void NoteThreadAbandoned();

// Marks the constructing thread as a running engine thread until
// destruction. Every thread the engine starts holds one for the whole of its
// procedure, as its outermost local, so that the count below drops only once
// the thread touches nothing of the engine's any more. Lives on the marked
// thread's stack.
class EngineThreadMark {
 public:
  EngineThreadMark();
  ~EngineThreadMark();
  EngineThreadMark(const EngineThreadMark&) = delete;
  EngineThreadMark& operator=(const EngineThreadMark&) = delete;
};

// Engine threads whose procedure has not returned yet, abandoned ones
// included.
int RunningEngineThreadCount();
// Blocks until at most `count` engine threads run; false on time-out. Lets a
// test that released an abandoned thread see it end before the process exits.
bool WaitForRunningEngineThreads(int count, std::chrono::milliseconds timeout);

}  // namespace bek

#endif  // BEKOBJ_THREADS_STOP_TOKEN_H_
