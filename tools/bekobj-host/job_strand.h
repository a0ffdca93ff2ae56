// One client's calls that run off the bus loop (ExecReq, Cancel, ReleaseReq
// and the releases made when it leaves), in arrival order and one at a time,
// on threads shared with every other client.
#ifndef BEK_TOOLS_BEKOBJ_HOST_JOB_STRAND_H_
#define BEK_TOOLS_BEKOBJ_HOST_JOB_STRAND_H_

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "worker_pool.h"

namespace bek::host {

// Made by the bus loop for each client and held by that client's entry and
// by every job queued on it, so that it outlives a client that has left
// while its jobs still run. Post may be called from any thread.
//
// A strand has at most one turn waiting in or running on the pool at a
// time, and a turn runs one job: clients with work take turns job by job, so
// a client with a thousand calls waiting delays another client's call by at
// most one job per pool thread.
class JobStrand : public std::enable_shared_from_this<JobStrand> {
 public:
  // `pool` must outlive every turn it runs (the bus host owns both and stops
  // the pool before it goes).
  explicit JobStrand(WorkerPool* pool) : pool_(pool) {}
  JobStrand(const JobStrand&) = delete;
  JobStrand& operator=(const JobStrand&) = delete;

  // Queues `job` after the jobs already queued here. False, with the job
  // dropped, when the pool no longer takes turns (it is stopping).
  bool Post(std::function<void()> job);

 private:
  // A pool thread: runs the oldest job, then hands the next turn to the pool.
  void RunTurn();

  WorkerPool* const pool_;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;  // a turn waits in the pool or runs
};

}  // namespace bek::host

#endif  // BEK_TOOLS_BEKOBJ_HOST_JOB_STRAND_H_
