// The request manager. (Placeholder: the full manager replaces this file.)
#ifndef BEKOBJ_REQUEST_BEK_MGR_H_
#define BEKOBJ_REQUEST_BEK_MGR_H_

namespace bek {

class CBEKTask;

class CBEKMgr {
 public:
  virtual ~CBEKMgr() = default;
  // Runs a queued task on a worker thread: 1 handled, 0 not.
  int Process(CBEKTask* task);
};

}  // namespace bek

#endif  // BEKOBJ_REQUEST_BEK_MGR_H_
