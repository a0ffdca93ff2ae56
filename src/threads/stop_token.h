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
#include <stop_token>

namespace bek {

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

// How long a Stop waits for an engine thread to end before it abandons
// (detaches) it. kThreadStopBoundMs unless a test shortened it.
std::chrono::milliseconds ThreadStopBound();
void SetThreadStopBoundForTesting(std::chrono::milliseconds bound);

// Counts threads abandoned after the stop bound. Once it is above 0, engine
// teardown leaks the managers instead of destroying them, since an abandoned
// thread may still touch any of them.
int AbandonedThreadCount();
void NoteThreadAbandoned();

}  // namespace bek

#endif  // BEKOBJ_THREADS_STOP_TOKEN_H_
