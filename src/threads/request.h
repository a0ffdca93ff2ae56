// The work-item base held by the worker queue.
#ifndef BEKOBJ_THREADS_REQUEST_H_
#define BEKOBJ_THREADS_REQUEST_H_

namespace bek {

// A unit of work for the worker pool. The queue owns an item from the moment
// it is queued and always destroys it, executed or not. Execute runs once, on
// a worker thread; its result is ignored by the pool.
class CRequest {
 public:
  CRequest() = default;
  CRequest(const CRequest&) = delete;
  CRequest& operator=(const CRequest&) = delete;
  virtual ~CRequest() = default;

  virtual int Execute() { return 0; }
};

}  // namespace bek

#endif  // BEKOBJ_THREADS_REQUEST_H_
