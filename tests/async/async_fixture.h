// Shared pieces of the async tests: response bodies, a loopback server with
// a connected request manager, a token poll manager whose timer does not
// tick on its own, a recording observer and the log file.
#ifndef BEKOBJ_TESTS_ASYNC_ASYNC_FIXTURE_H_
#define BEKOBJ_TESTS_ASYNC_ASYNC_FIXTURE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "async/observer.h"
#include "async/token_peak_mgr.h"
#include "base/zq_log.h"
#include "engine/bek_obj_app.h"
#include "request/bek_item.h"
#include "request/bek_mgr.h"
#include "request/bek_task.h"
#include "support/test_http_server.h"

namespace bek::async_testing {

// A response of the async pages: 4-byte status text, little-endian L, then
// the payload.
inline std::string Body(const std::string& status, const std::string& payload) {
  std::string bytes = status;
  const uint32_t l = static_cast<uint32_t>(payload.size());
  for (int shift = 0; shift < 32; shift += 8) {
    bytes.push_back(static_cast<char>((l >> shift) & 0xff));
  }
  return bytes + payload;
}

inline testing::ScriptedResponse Answer(const std::string& status,
                                        const std::string& payload = "") {
  return testing::ScriptedResponse::Ok(Body(status, payload));
}

// The key of field identifier "AB" as it leads delivered data.
inline std::string KeyAB() { return std::string("AB\0\0", 4); }

// One delivery as an observer saw it through the manager's getters.
struct Delivery {
  int32_t cmd = 0;
  uint32_t cookie = 0;
  int32_t result = -1;
  std::string data;
  int32_t length = -1;
};

// Records each Update; the hook runs inside Update (under the manager's
// lock, on the delivering thread).
class RecordingObserver : public IObServer {
 public:
  explicit RecordingObserver(CTokenPeakMgr* mgr) : mgr_(mgr) {}

  void Update() override {
    Delivery d;
    d.cmd = mgr_->GetLastCmd();
    d.cookie = mgr_->GetLastCookie();
    d.result = mgr_->GetLastResult();
    d.length = mgr_->GetLastLength();
    if (mgr_->GetLastData() != nullptr) {
      d.data.assign(reinterpret_cast<const char*>(mgr_->GetLastData()),
                    static_cast<size_t>(d.length));
    }
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(lock_);
      deliveries_.push_back(d);
      hook = hook_;
    }
    changed_.notify_all();
    if (hook) hook();
  }

  // True once at least `count` deliveries have been recorded.
  bool WaitForDeliveries(size_t count, std::chrono::milliseconds timeout =
                                           std::chrono::seconds(20)) const {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, timeout,
                             [&] { return deliveries_.size() >= count; });
  }

  std::vector<Delivery> Deliveries() const {
    std::lock_guard<std::mutex> lock(lock_);
    return deliveries_;
  }

  void SetHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(lock_);
    hook_ = std::move(hook);
  }

 private:
  CTokenPeakMgr* const mgr_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
  std::function<void()> hook_;
};

// A request manager connected to a loopback server with virtual directory
// "vd", its command executor, and a log file of the test's own.
class AsyncFixture : public ::testing::Test {
 protected:
  // Long enough that the timer never ticks during a test: the tests drive
  // OnTimer themselves.
  static constexpr uint32_t kNoTickMs = 3600 * 1000;

  void SetUp() override {
    ASSERT_TRUE(server_.listening());
    log_dir_ =
        std::filesystem::path(::testing::TempDir()) /
        ("bek_async_" + std::to_string(::getpid()) + "_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(
        TheLog().storage(log_dir_.string(), "ZQ", "async", false, true));
    mgr_.Connect(server_.HostPort().c_str(), "vd");
    item_ = std::make_unique<CBEKItem>(&mgr_);
  }

  void TearDown() override {
    item_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(log_dir_, ignored);
  }

  // A task of `cmd` for account "a", field or query id `p3`.
  std::unique_ptr<CBEKTask> MakeTask(int32_t cmd, const std::string& p3 = "AB",
                                     uint32_t cookie = 11) {
    auto task = std::make_unique<CBEKTask>(item_.get());
    task->SetCmd(cmd);
    task->SetParams({"s", "b", "a", p3});
    task->SetCookie(cookie);
    return task;
  }

  // The request targets the server has seen, in order.
  std::vector<std::string> Targets() const {
    std::vector<std::string> targets;
    for (const auto& request : server_.Requests()) {
      targets.push_back(request.target);
    }
    return targets;
  }

  static std::string CheckTarget(const std::string& qid) {
    return "/vd/asynccheck.aspx?SID=s&BID=b&AID=a&QID=" + qid;
  }
  static std::string QueryTarget(const std::string& fid = "AB") {
    return "/vd/asyncquery.aspx?SID=s&BID=b&AID=a&FID=" + fid;
  }
  static std::string CancelTarget(const std::string& qid) {
    return "/vd/asynccancel.aspx?SID=s&BID=b&AID=a&QID=" + qid;
  }

  // Log lines containing `text`.
  int LogLines(const std::string& text) const {
    // Lines written so far, also those still waiting for the log's writer.
    TheLog().Flush();
    std::ifstream in(TheLog().CurrentFile());
    int count = 0;
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(text) != std::string::npos) ++count;
    }
    return count;
  }

  testing::TestHttpServer server_;
  CBEKMgr mgr_{theApp()};
  std::unique_ptr<CBEKItem> item_;
  std::filesystem::path log_dir_;
};

}  // namespace bek::async_testing

#endif  // BEKOBJ_TESTS_ASYNC_ASYNC_FIXTURE_H_
