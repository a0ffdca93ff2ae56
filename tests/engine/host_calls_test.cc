// Host calls that overlap BEKFiniData: teardown destroys nothing under them
// and does not wait for their server exchanges.
#include <bekobj/bekobj.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/bek_obj_app.h"
#include "support/engine_fixture.h"
#include "support/wait.h"

namespace bek {
namespace {

using std::chrono::milliseconds;
using testing::EngineTest;
using testing::RequestXml;
using testing::ScriptedResponse;

class HostCallsTest : public EngineTest {};

// GetData blocks in the host thread on a reply that never comes, and BEKFiniData has to break that
// wait. The call still answers S_OK because the manager accepted it; the aborted exchange shows
// only in the result code, as NoResponse.
TEST_F(HostCallsTest, FiniDataAbortsAGetDataWaitingForTheServer) {
  server_.SetDefault(ScriptedResponse::NoAnswer());
  std::atomic<int32_t> facade{-1};
  std::atomic<int32_t> result{-1};
  std::thread host([&] {
    CApplication2 app;
    int32_t code = -1;
    unsigned char* data = nullptr;
    int32_t length = 0;
    facade = app.GetData(RequestXml(10, {"S", "B"}), &code, &data, length);
    result = code;
    BEKFreeData(data);
  });
  // The request must have reached the server before teardown starts. Otherwise BEKFiniData could
  // win the race and GetData would answer S_FALSE, as on a stopped engine.
  ASSERT_TRUE(server_.WaitForRequests(1));
  const auto start = std::chrono::steady_clock::now();
  BEKFiniData();
  const auto took = std::chrono::steady_clock::now() - start;
  host.join();
  EXPECT_LT(took, milliseconds(3000));
  EXPECT_EQ(facade.load(), S_OK);
  EXPECT_EQ(result.load(), NoResponse);
  EXPECT_EQ(AbandonedThreadCount(), 0);
}

// Four host threads cycle through five kinds of call while the main thread restarts the engine ten
// times. The hosts do not check most answers, since a call may meet a running or a stopped engine.
TEST_F(HostCallsTest, FacadeCallsDuringRestartsStaySound) {
  server_.SetDefault(ScriptedResponse::Ok("ok"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 4; ++t) {
    hosts.emplace_back([&, t] {
      CApplication2 app;
      testing::RecordingSink sink;
      uint32_t n = 0;
      while (!stop.load()) {
        ++n;
        // Adding t staggers the threads: with n = 1, threads 0 to 3 begin at cases 1, 2, 3 and 4.
        switch ((t + n) % 5) {
          case 0: {
            int32_t code = -1;
            unsigned char* data = nullptr;
            int32_t length = 0;
            app.GetData(RequestXml(10, {"S", "B"}), &code, &data, length);
            // On a stopped engine GetData leaves data null, which BEKFreeData accepts.
            BEKFreeData(data);
            break;
          }
          case 1:
            app.ExecReq(RequestXml(10, {"S", "B"}), n);
            break;
          case 2:
            // Case 2 follows case 1 in the same thread, so n - 1 is the id just passed to ExecReq.
            app.ReleaseReq(n - 1);
            break;
          case 3: {
            uint32_t cookie = 0;
            if (app.AddNotifyInProc(&sink, &cookie) == S_OK) {
              app.RemoveNotifyInProc(cookie);
            }
            break;
          }
          case 4:
            BEKConnect(server_.HostPort().c_str(), kVirtualDir);
            break;
        }
      }
      // Nothing may still deliver to this sink once it goes out of scope.
      uint32_t cookie = 0;
      if (app.AddNotifyInProc(&sink, &cookie) == S_OK) {
        app.RemoveNotifyInProc(cookie);
      }
    });
  }
  for (int cycle = 0; cycle < 10; ++cycle) {
    BEKFiniData();
    ASSERT_EQ(BEKInitData(), 1);
    ASSERT_EQ(BEKConnect(server_.HostPort().c_str(), kVirtualDir), 1);
    // Keeps the restarts from outrunning the hosts: cycle 0 waits for at least one request and
    // cycle 9 for at least ten.
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return server_.RequestCount() > static_cast<size_t>(cycle); }));
  }
  stop.store(true);
  for (auto& host : hosts) host.join();
  EXPECT_EQ(AbandonedThreadCount(), 0);
}

}  // namespace
}  // namespace bek
