// What the request manager and its command executor reach of the engine.
#ifndef BEKOBJ_REQUEST_ENGINE_SLOTS_H_
#define BEKOBJ_REQUEST_ENGINE_SLOTS_H_

namespace bek {

class CJTThreadPool;
class CNotifyMgr;
class CTDFCacheMgr;
class CTokenPeakMgr;

// Implemented by the application object, which outlives every request
// manager. Each getter reads its manager slot at the moment of the call, so a
// caller sees a slot emptied by teardown as soon as it is emptied; a null
// manager means the engine is stopping (or that part never started) and the
// caller does without it. A caller loads a slot once per operation and works
// with that pointer. Any thread.
class IEngineSlots {
 public:
  // The worker-pool adapter; lives as long as the implementing object.
  virtual CJTThreadPool& PoolAdapter() = 0;
  virtual CNotifyMgr* NotifyMgr() const = 0;
  virtual CTokenPeakMgr* TokenMgr() const = 0;
  virtual CTDFCacheMgr* CacheMgr() const = 0;

 protected:
  ~IEngineSlots() = default;
};

}  // namespace bek

#endif  // BEKOBJ_REQUEST_ENGINE_SLOTS_H_
