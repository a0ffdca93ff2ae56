// A small fixed pool of threads for the host's calls that parse or may block
// (GetData, ExecReq, Cancel, ReleaseReq), so that they never hold up the bus
// loop.
#ifndef BEK_TOOLS_BEKOBJ_HOST_WORKER_POOL_H_
#define BEK_TOOLS_BEKOBJ_HOST_WORKER_POOL_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace bek::host {

// Owned by the bus host. Submit may be called from any thread (a strand
// hands its next turn over from a pool thread); Stop from the bus loop's
// thread only. Jobs run on the pool's threads, in submission order when the
// pool has one thread.
class WorkerPool {
 public:
  WorkerPool(std::size_t threads, std::size_t max_waiting);
  ~WorkerPool();  // Stop(no bound) when not stopped yet
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`. False (and the job is dropped) when max_waiting jobs are
  // already waiting for a thread or the pool is stopping.
  bool Submit(std::function<void()> job);

  // Drops the jobs that have not started and waits up to `bound` for the
  // running ones to end. True when every thread ended and was joined; false
  // when some job was still running at the bound: those threads are detached
  // and keep only the pool's shared state alive, so the caller must not
  // free anything a running job still touches (the host exits at once).
  bool Stop(std::chrono::milliseconds bound);

 public:
  struct State;

 private:
  // Constant after construction.
  std::size_t max_waiting_ = 0;
  // Shared with the threads, so that a detached thread never outlives it.
  std::shared_ptr<State> state_;
  // Touched by the owning thread only.
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace bek::host

#endif  // BEK_TOOLS_BEKOBJ_HOST_WORKER_POOL_H_
