// A thread-safe sink for tests: records every result it receives (copying the
// data, since the engine frees the block after delivery) and lets a test wait
// for a number of results.
//
//   bek::testing::RecordingSink sink;
//   uint32_t cookie = 0;
//   app.AddNotifyInProc(&sink, &cookie);
//   app.ExecReq(xml, 7);
//   ASSERT_TRUE(sink.WaitForResults(1));
//   EXPECT_EQ(sink.Results()[0].cookie, 7u);
#ifndef BEKOBJ_TESTS_SUPPORT_RECORDING_SINK_H_
#define BEKOBJ_TESTS_SUPPORT_RECORDING_SINK_H_

#include <bekobj/bekobj.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace bek::testing {

struct DeliveredResult {
  int32_t cmd = 0;
  uint32_t cookie = 0;
  int32_t result = 0;
  bool has_data = false;
  std::string data;  // The delivered bytes (length bytes).
  int32_t length = 0;
};

class RecordingSink : public IBEKNotify2 {
 public:
  RecordingSink() = default;
  ~RecordingSink() = default;

  void OnResult(int32_t cmd, uint32_t cookie, int32_t result,
                unsigned char* data, int32_t& length) override;

  // Waits until at least `count` results have arrived.
  bool WaitForResults(size_t count, std::chrono::milliseconds timeout =
                                        std::chrono::milliseconds(20000)) const;
  std::vector<DeliveredResult> Results() const;
  size_t Count() const;

  // Called inside OnResult (after recording), on the delivering thread.
  void SetOnResult(std::function<void(const DeliveredResult&)> hook);

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<DeliveredResult> results_;
  std::function<void(const DeliveredResult&)> hook_;
};

}  // namespace bek::testing

#endif  // BEKOBJ_TESTS_SUPPORT_RECORDING_SINK_H_
