// The engine's process-wide state.
#ifndef BEKOBJ_ENGINE_BEK_OBJ_APP_H_
#define BEKOBJ_ENGINE_BEK_OBJ_APP_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace bek {

class CBEKMgr;
class CJTThreadPool;
class CNotifyMgr;
class CTDFCacheMgr;
class CTokenPeakMgr;

// The one application object, a static of the library (theApp()).
//
// Slots: each filled slot owns its manager. They are written only by
// BEKInitData and BEKFiniData (host thread) and read at the moment of use by
// any thread, hence atomic pointers; the teardown order keeps readers away
// from a manager that is destroyed. A reader that finds a slot empty treats
// the engine as stopped.
class CBEKObjApp {
 public:
  CBEKObjApp();
  virtual ~CBEKObjApp();
  CBEKObjApp(const CBEKObjApp&) = delete;
  CBEKObjApp& operator=(const CBEKObjApp&) = delete;

  // The worker-pool adapter. Lives as long as this object; holds no pool
  // until BEKInitData creates one.
  CJTThreadPool& PoolAdapter() { return *pool_adapter_; }

  CBEKMgr* RequestMgr() const { return request_mgr_.load(); }
  CNotifyMgr* NotifyMgr() const { return notify_mgr_.load(); }
  CTokenPeakMgr* TokenMgr() const { return token_mgr_.load(); }
  CTDFCacheMgr* CacheMgr() const { return cache_mgr_.load(); }

  // Server time now: local clock in seconds since 1970 minus the server clock
  // offset.
  int64_t ServerTimeNow() const;
  int32_t ServerClockOffset() const { return server_offset_.load(); }
  void SetServerClockOffset(int32_t offset) { server_offset_.store(offset); }

  int ServerOK() const { return server_ok_.load(); }
  void SetServerOK() { server_ok_.store(1); }

  void SetKeptText(const char* text);
  std::string KeptText() const;

  // Start-up and teardown (BEKInitData / BEKFiniData). Host thread only.
  int InitData();
  void FiniData();

 private:
  // Guarded by kept_text_lock_.
  mutable std::mutex kept_text_lock_;
  std::string kept_text_;

  std::atomic<int> server_ok_{0};
  std::unique_ptr<CJTThreadPool> pool_adapter_;

  // Owned; see the class comment.
  std::atomic<CBEKMgr*> request_mgr_{nullptr};
  std::atomic<CNotifyMgr*> notify_mgr_{nullptr};
  std::atomic<CTokenPeakMgr*> token_mgr_{nullptr};
  std::atomic<CTDFCacheMgr*> cache_mgr_{nullptr};

  std::atomic<int32_t> server_offset_{0};
};

// The application object.
CBEKObjApp& theApp();

}  // namespace bek

#endif  // BEKOBJ_ENGINE_BEK_OBJ_APP_H_
