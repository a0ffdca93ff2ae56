// The facade class and the error type of the exported surface.
//
// Every method loads the manager slot it needs once and works with that
// pointer; a null slot means a stopped engine and gets the method's fixed
// answer. The facade takes no lock: the managers do their own locking.
#include <optional>
#include <string_view>

#include "bekobj/bekobj.h"
#include "engine/bek_obj_app.h"
#include "engine/guid_text.h"
#include "engine/host_entry.h"
#include "notify/notify_mgr.h"
#include "request/bek_mgr.h"

using bek::E_FAIL;
using bek::S_FALSE;
using bek::S_OK;

BEKError::BEKError(int32_t code, const std::string& what)
    : std::runtime_error(what), code_(code) {}

BEKError::~BEKError() = default;

// All zero until SetCLSID succeeds. Written without a lock: the host sets it
// once at start-up (BEKInit) and may write it itself through GetCLSID.
BEKGuid CApplication2::m_clsID = {};

CApplication2::~CApplication2() = default;

int32_t CApplication2::AddNotifyInProc(IBEKNotify2* sink, uint32_t* cookie) {
  return bek::HostEntry(S_FALSE, [&]() -> int32_t {
    const bek::CBEKObjApp::HostCall call;
    bek::CNotifyMgr* mgr = bek::theApp().NotifyMgr();
    if (mgr == nullptr) return S_FALSE;
    const uint32_t made = mgr->AddSink(sink, true);
    if (cookie != nullptr) *cookie = made;
    return S_OK;
  });
}

int32_t CApplication2::AddNotify(IBEKNotify2* sink, uint32_t* cookie) {
  return bek::HostEntry(S_FALSE, [&]() -> int32_t {
    const bek::CBEKObjApp::HostCall call;
    bek::CNotifyMgr* mgr = bek::theApp().NotifyMgr();
    if (mgr == nullptr) return S_FALSE;
    const uint32_t made = mgr->AddSink(sink, false);
    if (cookie != nullptr) *cookie = made;
    return S_OK;
  });
}

int32_t CApplication2::RemoveNotifyInProc(uint32_t cookie) {
  return bek::HostEntry(S_FALSE, [&]() -> int32_t {
    const bek::CBEKObjApp::HostCall call;
    bek::CNotifyMgr* mgr = bek::theApp().NotifyMgr();
    if (mgr == nullptr) return S_FALSE;
    mgr->RemoveSink(cookie, true);
    return S_OK;
  });
}

int32_t CApplication2::RemoveNotify(uint32_t cookie) {
  return bek::HostEntry(S_FALSE, [&]() -> int32_t {
    const bek::CBEKObjApp::HostCall call;
    bek::CNotifyMgr* mgr = bek::theApp().NotifyMgr();
    if (mgr == nullptr) return S_FALSE;
    mgr->RemoveSink(cookie, false);
    return S_OK;
  });
}

int32_t CApplication2::ExecReq(const std::string& request, uint32_t cookie) {
  return bek::HostEntry(S_FALSE, [&]() -> int32_t {
    const bek::CBEKObjApp::HostCall call;
    bek::CBEKMgr* mgr = bek::theApp().RequestMgr();
    if (mgr == nullptr) return S_FALSE;
    return mgr->ExecReq(request, cookie) ? S_OK : S_FALSE;
  });
}

int32_t CApplication2::GetData(std::string request, int32_t* result,
                               unsigned char** data, int32_t& length) {
  return bek::HostEntry(S_FALSE, [&]() -> int32_t {
    const bek::CBEKObjApp::HostCall call;
    bek::CBEKMgr* mgr = bek::theApp().RequestMgr();
    if (mgr == nullptr) return S_FALSE;
    // Without somewhere to put them there is nothing to run the request for.
    if (result == nullptr || data == nullptr) return S_FALSE;
    std::optional<bek::CommandResult> done = mgr->GetData(request);
    if (!done) return S_FALSE;
    *result = done->code;
    // The block leaves the engine here: the host frees it with BEKFreeData.
    if (done->block.has_data()) {
      length = done->block.length();
      *data = done->block.Release();
    }
    return S_OK;
  });
}

int32_t CApplication2::Cancel(uint32_t cookie) {
  return bek::HostEntry(E_FAIL, [&]() -> int32_t {
    const bek::CBEKObjApp::HostCall call;
    bek::CBEKMgr* mgr = bek::theApp().RequestMgr();
    if (mgr == nullptr) return E_FAIL;
    return mgr->Cancel(cookie) ? S_OK : E_FAIL;
  });
}

int32_t CApplication2::ReleaseReq(uint32_t cookie) {
  return bek::HostEntry(E_FAIL, [&]() -> int32_t {
    const bek::CBEKObjApp::HostCall call;
    bek::CBEKMgr* mgr = bek::theApp().RequestMgr();
    if (mgr == nullptr) return E_FAIL;
    return mgr->ReleaseReq(cookie) ? S_OK : E_FAIL;
  });
}

int32_t CApplication2::NewCookie(uint32_t* cookie) {
  return bek::HostEntry(E_FAIL, [&]() -> int32_t {
    const bek::CBEKObjApp::HostCall call;
    bek::CBEKMgr* mgr = bek::theApp().RequestMgr();
    if (mgr == nullptr) return E_FAIL;
    // A null out pointer takes no cookie: nothing to hand it to.
    if (cookie == nullptr) return E_FAIL;
    *cookie = mgr->NewCookie();
    return S_OK;
  });
}

int32_t CApplication2::IsServerOK(int* flag) {
  if (flag != nullptr) *flag = bek::theApp().ServerOK();
  return S_OK;
}

int32_t CApplication2::Load() { return S_OK; }

int CApplication2::SetCLSID(const char* text) {
  return bek::HostEntry(0, [&]() -> int {
    if (text == nullptr || text[0] == '\0') return 0;
    std::string braced;
    std::string_view candidate(text);
    if (candidate.front() != '{') {
      braced.reserve(candidate.size() + 2);
      braced.append("{").append(candidate).append("}");
      candidate = braced;
    }
    // A failed parse leaves m_clsID as it was.
    return bek::ParseRegistryGuid(candidate, &m_clsID) ? 1 : 0;
  });
}

BEKGuid* CApplication2::GetCLSID() { return &m_clsID; }

const BEKGuid& CApplication2::GetObjectCLSID() { return m_clsID; }
