// The plain C entry points: CApplication2's requests with C types only.
// Each answers as the facade method it names; the callbacks are kept by
// engine/c_callbacks.h.
#include <string>

#include "bekobj/bekobj.h"
#include "engine/bek_obj_app.h"
#include "engine/c_callbacks.h"
#include "engine/host_entry.h"
#include "notify/notify_mgr.h"

using bek::S_FALSE;
using bek::S_OK;

extern "C" {

int32_t BEKExecReq(const char* request, uint32_t cookie) {
  if (request == nullptr) return S_FALSE;
  // The std::string is built inside the body, so running out of memory while copying the request
  // gives S_FALSE like any other throw.
  return bek::HostEntry(S_FALSE, [&] {
    return CApplication2().ExecReq(std::string(request), cookie);
  });
}

int32_t BEKGetData(const char* request, int32_t* result, unsigned char** data,
                   int32_t* length) {
  if (request == nullptr || result == nullptr || data == nullptr ||
      length == nullptr) {
    return S_FALSE;
  }
  return bek::HostEntry(S_FALSE, [&] {
    // Results land in locals first: when GetData answers anything but S_OK, or throws, the
    // caller's three variables keep their old values. On success a null block is reported with
    // length 0.
    int32_t code = 0;
    unsigned char* block = nullptr;
    int32_t size = 0;
    const int32_t done =
        CApplication2().GetData(std::string(request), &code, &block, size);
    if (done != S_OK) return done;
    *result = code;
    *data = block;
    *length = block == nullptr ? 0 : size;
    return S_OK;
  });
}

int32_t BEKCancel(uint32_t cookie) { return CApplication2().Cancel(cookie); }

int32_t BEKReleaseReq(uint32_t cookie) {
  return CApplication2().ReleaseReq(cookie);
}

int32_t BEKNewCookie(uint32_t* cookie) {
  return CApplication2().NewCookie(cookie);
}

int32_t BEKAddNotifyCallback(BEKNotifyCallback callback, void* context,
                             uint32_t* cookie) {
  if (callback == nullptr || cookie == nullptr) return S_FALSE;
  return bek::HostEntry(S_FALSE, [&]() -> int32_t {
    // Constructed before the manager is looked up and destroyed after the registration has
    // returned, so the pointer is fetched and used within one HostCall.
    const bek::CBEKObjApp::HostCall call;
    bek::CNotifyMgr* mgr = bek::theApp().NotifyMgr();
    if (mgr == nullptr) return S_FALSE;
    return bek::AddCallbackSink(*mgr, callback, context, cookie);
  });
}

// Only cookies that BEKAddNotifyCallback handed out for the current manager are found. Removing
// one twice in a row gives S_FALSE the second time, because the first removal erased its entry.
int32_t BEKRemoveNotifyCallback(uint32_t cookie) {
  return bek::HostEntry(S_FALSE, [&]() -> int32_t {
    const bek::CBEKObjApp::HostCall call;
    bek::CNotifyMgr* mgr = bek::theApp().NotifyMgr();
    if (mgr == nullptr) return S_FALSE;
    return bek::RemoveCallbackSink(*mgr, cookie);
  });
}

}  // extern "C"
