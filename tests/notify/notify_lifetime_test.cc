// The notification manager in the engine's life: BEKFiniData takes it out of
// the engine before it stops the workers, so nothing finished during the
// shut-down reaches a sink.
#include <bekobj/bekobj.h>
#include <gtest/gtest.h>

#include "support/engine_fixture.h"

namespace bek {
namespace {

using testing::EngineTest;
using testing::RequestXml;
using testing::ScriptedResponse;

class NotifyLifetimeTest : public EngineTest {};

// The worker's stop aborts the transfer, so the command ends (without a
// response) while BEKFiniData runs; by then there is no manager to deliver
// through.
TEST_F(NotifyLifetimeTest, ResultFinishedDuringFiniDataIsNotDelivered) {
  server_.SetDefault(ScriptedResponse::NoAnswer());
  ASSERT_EQ(Exec(RequestXml(10, {"S", "B"}), 5), S_OK);
  ASSERT_TRUE(server_.WaitForRequests(1));
  BEKFiniData();
  EXPECT_EQ(sink_.Count(), 0u);
  uint32_t cookie = 0;
  EXPECT_EQ(app_.AddNotifyInProc(&sink_, &cookie), S_FALSE);
}

}  // namespace
}  // namespace bek
