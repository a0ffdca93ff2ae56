// A host linked against libBEKObj.so: uses the facade class and catches the
// engine's error type across the library boundary. Exit status 0 when every
// answer was right.
#include <cstdio>
#include <cstring>
#include <string>

#include "bekobj/bekobj.h"

namespace {

int failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

struct Sink : IBEKNotify2 {
  void OnResult(int32_t, uint32_t, int32_t, unsigned char*, int32_t&) override {
  }
};

}  // namespace

int main() {
  CApplication2 app;
  Sink sink;
  // 99 is a marker: a refused call must leave the cookie as it was.
  uint32_t cookie = 99;
  Check(app.AddNotifyInProc(&sink, &cookie) == bek::S_FALSE && cookie == 99,
        "AddNotifyInProc on a stopped engine");
  Check(app.NewCookie(&cookie) == bek::E_FAIL && cookie == 99,
        "NewCookie on a stopped engine");
  int32_t result = 7;
  unsigned char* data = nullptr;
  int32_t length = 3;
  // Result, data and length each start at a recognisable value, so a refusal that clears even one
  // of them fails the check.
  Check(app.GetData("<Request Cmd=\"1\"/>", &result, &data, length) ==
                bek::S_FALSE &&
            result == 7 && data == nullptr && length == 3,
        "GetData on a stopped engine");

  Check(CApplication2::SetCLSID("15051d6e-e4bf-477a-a3cb-08c2b8a0c973") == 1,
        "SetCLSID");
  // The text was in lower case, yet its first group must read as 0x15051D6E. The address
  // comparison also shows that host and library share one m_clsID.
  Check(CApplication2::GetObjectCLSID().Data1 == 0x15051D6Eu &&
            CApplication2::GetCLSID() == &CApplication2::m_clsID,
        "class identifier accessors");

  // Stays 0 if nothing is thrown, which then fails the check below. The date has the year 1960,
  // which must be refused, and catching BEKError by type needs its type information to match
  // across the library boundary.
  int32_t code = 0;
  try {
    BEKSetServerTime(19600101, 0);
  } catch (const BEKError& error) {
    code = error.code();
  }
  Check(code == bek::E_INVALIDARG, "BEKError carries E_INVALIDARG");

  Check(BEKInitData() == 1, "BEKInitData");
  int flag = -1;
  BEKServerOK();
  Check(app.IsServerOK(&flag) == bek::S_OK && flag == 1, "IsServerOK");
  BEKFiniData();
  // After teardown Cancel answers as it does on an engine that was never started.
  Check(app.Cancel(1) == bek::E_FAIL, "Cancel after BEKFiniData");
  if (failures == 0) std::printf("linked host: all answers right\n");
  return failures == 0 ? 0 : 1;
}
