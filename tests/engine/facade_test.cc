/*
 * Pins the answers of the facade class and the exported functions while no manager is running.
 * ExpectStoppedEngineAnswers holds the table of calls and expected codes, and the tests run it
 * before BEKInitData and again after BEKFiniData, so both stopped states must look alike. The
 * server-OK flag is separate process-wide state that teardown leaves alone, which is why its
 * starting value is captured at load time.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "bekobj/bekobj.h"

namespace {

using bek::E_FAIL;
using bek::S_FALSE;
using bek::S_OK;

// Provides a valid sink address for registration; nothing is expected to be delivered to it.
struct NullSink : IBEKNotify2 {
  void OnResult(int32_t, uint32_t, int32_t, unsigned char*, int32_t&) override {
  }
};

constexpr uint32_t kCookieSentinel = 0xC0FFEEu;
constexpr int32_t kResultSentinel = 0x5A5A;
constexpr int32_t kLengthSentinel = 77;

// Runs every facade method and entry point that needs a manager and checks
// the answers of a stopped engine, including untouched out values.
void ExpectStoppedEngineAnswers() {
  CApplication2 app;
  NullSink sink;
  unsigned char block[4] = {};
  uint32_t cookie = kCookieSentinel;
  int32_t result = kResultSentinel;
  // Points at a real block, so a GetData that stores null on refusal is noticed as well.
  unsigned char* data = block;
  int32_t length = kLengthSentinel;

  // The refusal code depends on the call: registrations and requests give S_FALSE, Cancel,
  // ReleaseReq and NewCookie give E_FAIL, and the exported connection calls give 0. Load and
  // BEKRegisterClassFactory succeed even without a manager.
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    int32_t expected;
  } cases[] = {
      {"AddNotify", [&] { return app.AddNotify(&sink, &cookie); }, S_FALSE},
      {"AddNotifyInProc", [&] { return app.AddNotifyInProc(&sink, &cookie); },
       S_FALSE},
      {"RemoveNotify", [&] { return app.RemoveNotify(1); }, S_FALSE},
      {"RemoveNotifyInProc", [&] { return app.RemoveNotifyInProc(1); },
       S_FALSE},
      {"ExecReq",
       [&] {
         return app.ExecReq(
             "<Request Cmd=\"1\"><Parameters Count=\"0\"/></Request>", 5);
       },
       S_FALSE},
      {"GetData",
       [&] {
         return app.GetData(
             "<Request Cmd=\"1\"><Parameters Count=\"0\"/></Request>", &result,
             &data, length);
       },
       S_FALSE},
      {"Cancel", [&] { return app.Cancel(5); }, E_FAIL},
      {"ReleaseReq", [&] { return app.ReleaseReq(5); }, E_FAIL},
      {"NewCookie", [&] { return app.NewCookie(&cookie); }, E_FAIL},
      {"BEKConnect", [] { return BEKConnect("127.0.0.1", "svc"); }, 0},
      {"BEKDisConnect", [] { return BEKDisConnect(); }, 0},
      {"Load", [&] { return app.Load(); }, S_OK},
      {"BEKGetLockCount", [] { return BEKGetLockCount(); }, 0},
      {"BEKRegisterClassFactory", [] { return BEKRegisterClassFactory(); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.expected);
    // The lambdas capture the locals by reference, so checking all four after each row also pins
    // down which call changed one.
    EXPECT_EQ(cookie, kCookieSentinel);
    EXPECT_EQ(result, kResultSentinel);
    EXPECT_EQ(data, block);
    EXPECT_EQ(length, kLengthSentinel);
  }
}

int ServerOkFlag() {
  // Stays -1 if IsServerOK answers without writing, which matches neither expected flag value.
  int flag = -1;
  EXPECT_EQ(CApplication2().IsServerOK(&flag), S_OK);
  return flag;
}

// Read during static initialisation, before any test can call BEKServerOK.
const int server_ok_at_load = ServerOkFlag();

TEST(FacadeTest, StoppedEngineBeforeInitData) { ExpectStoppedEngineAnswers(); }

TEST(FacadeTest, StoppedEngineAfterFiniData) {
  ASSERT_EQ(BEKInitData(), 1);
  BEKFiniData();
  ExpectStoppedEngineAnswers();
  // Stopping an engine that is already stopped must change none of the answers.
  BEKFiniData();
  ExpectStoppedEngineAnswers();
}

TEST(FacadeTest, ServerOkFlagIsSetOnceAndSurvivesFiniData) {
  EXPECT_EQ(server_ok_at_load, 0);
  BEKServerOK();
  EXPECT_EQ(ServerOkFlag(), 1);
  ASSERT_EQ(BEKInitData(), 1);
  EXPECT_EQ(ServerOkFlag(), 1);
  BEKFiniData();
  EXPECT_EQ(ServerOkFlag(), 1);
  BEKServerOK();
  EXPECT_EQ(ServerOkFlag(), 1);
  // A null out pointer is accepted and still answers S_OK.
  EXPECT_EQ(CApplication2().IsServerOK(nullptr), S_OK);
}

// A copied or assigned object answers like a fresh one, so hosts may create and copy instances
// freely.
TEST(FacadeTest, InstancesAreInterchangeable) {
  CApplication2 first;
  CApplication2 copy(first);
  CApplication2 assigned;
  assigned = copy;
  uint32_t cookie = kCookieSentinel;
  EXPECT_EQ(copy.NewCookie(&cookie), E_FAIL);
  EXPECT_EQ(assigned.Cancel(1), E_FAIL);
  EXPECT_EQ(cookie, kCookieSentinel);
}

TEST(FacadeTest, FreeDataTakesNullAndBlocks) {
  BEKFreeData(nullptr);
  // The block is allocated with array new, and BEKFreeData takes over its ownership.
  BEKFreeData(new unsigned char[16]);
  BEKFini();
}

}  // namespace
