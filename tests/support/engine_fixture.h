// A fixture that runs the whole engine through its exported surface against
// the loopback test server, with a recording sink registered.
//
//   class MyTest : public bek::testing::EngineTest {};
//   TEST_F(MyTest, X) {
//     server_.Enqueue(ScriptedResponse::Ok("body"));
//     SyncResult r = Get(RequestXml(1, {"S", "B", "A", "pw", "K"}));
//     EXPECT_EQ(r.result, bek::Ok);
//   }
#ifndef BEKOBJ_TESTS_SUPPORT_ENGINE_FIXTURE_H_
#define BEKOBJ_TESTS_SUPPORT_ENGINE_FIXTURE_H_

#include <bekobj/bekobj.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/recording_sink.h"
#include "support/request_xml.h"
#include "support/test_http_server.h"

namespace bek::testing {

// What GetData handed back.
struct SyncResult {
  int32_t facade = -1;  // GetData's own result (S_OK, S_FALSE)
  int32_t result = -1;  // the command's result code
  bool has_data = false;
  std::string data;  // the block's first `length` bytes
  int32_t length = -1;
  bool terminated = false;  // see Get
};

class EngineTest : public ::testing::Test {
 protected:
  static constexpr const char* kVirtualDir = "vd";

  void SetUp() override;
  void TearDown() override;

  // Whether SetUp connects the engine to server_.
  virtual bool ConnectOnSetUp() const { return true; }
  // The settings file SetUp starts the engine with; "" for none (the
  // engine then looks for one as it always does).
  virtual std::string SettingsToml() const { return std::string(); }

  // With `body_copy`, the block is a copy of a response body, which carries
  // one zero byte after its length; `terminated` reports that byte.
  SyncResult Get(const std::string& request, bool body_copy = false);
  // ExecReq's result.
  int32_t Exec(const std::string& request, uint32_t cookie);
  // The request target the server expects for `page_and_query`.
  static std::string Target(const std::string& page_and_query) {
    return std::string("/") + kVirtualDir + "/" + page_and_query;
  }

  // Lines of the engine's log file that contain `text` ("" for all lines).
  static std::vector<std::string> LogLines(const std::string& text);

  TestHttpServer server_;
  RecordingSink sink_;
  CApplication2 app_;
  uint32_t sink_cookie_ = 0;
};

}  // namespace bek::testing

#endif  // BEKOBJ_TESTS_SUPPORT_ENGINE_FIXTURE_H_
