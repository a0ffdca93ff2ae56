// The observer pattern between the token poll manager and the request manager.
#ifndef BEKOBJ_ASYNC_OBSERVER_H_
#define BEKOBJ_ASYNC_OBSERVER_H_

namespace bek {

// Implemented by the request manager. Update is called by the subject's
// Notify on the delivering thread, with no lock of the subject held; see
// CTokenPeakMgr.
class IObServer {
 public:
  virtual ~IObServer() = default;
  virtual void Update() = 0;
};

class ISubject {
 public:
  virtual ~ISubject() = default;
  virtual void Attach(IObServer* observer) = 0;
  virtual void Detach(IObServer* observer) = 0;
  virtual void Notify() = 0;
};

}  // namespace bek

#endif  // BEKOBJ_ASYNC_OBSERVER_H_
