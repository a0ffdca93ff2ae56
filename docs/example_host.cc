// A host that checks one account twice: queued (the result arrives at a
// sink on an engine thread) and synchronously (GetData on this thread).
//
//   example_host [HOST[:PORT] [VDIR]]     default 127.0.0.1:8080 bek
#include <bekobj/bekobj.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

// Called on an engine thread. `data` belongs to the engine and is freed once
// every sink has returned: copy what you keep.
class WaitingSink : public IBEKNotify2 {
 public:
  void OnResult(int32_t cmd, uint32_t cookie, int32_t result,
                unsigned char* data, int32_t& length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cookie != wanted_) return;
    std::printf("queued: cmd %d cookie %u result %d, %d bytes", cmd, cookie,
                result, length);
    // Commands 1, 2 and 10 hand back the server's body: a 4-byte status
    // ("0000" for success), a little-endian int32 length, the payload.
    if (data != nullptr && length >= 8) {
      std::printf(", server status %.4s", reinterpret_cast<char*>(data));
    }
    std::printf("\n");
    done_ = true;
    arrived_.notify_all();
  }

  void Expect(uint32_t cookie) {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted_ = cookie;
    done_ = false;
  }

  // True when the result came within `limit`.
  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, limit, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  uint32_t wanted_ = 0;  // guarded by mutex_
  bool done_ = false;    // guarded by mutex_
};

int main(int argc, char** argv) {
  const char* host = argc > 1 ? argv[1] : "127.0.0.1:8080";
  const char* vdir = argc > 2 ? argv[2] : "bek";
  if (BEKInitData() != 1) return 1;  // managers, workers, log
  if (BEKConnect(host, vdir) != 1) {
    BEKFiniData();
    return 1;
  }

  CApplication2 app;
  WaitingSink sink;
  uint32_t sink_cookie = 0;
  app.AddNotifyInProc(&sink, &sink_cookie);

  // Command 1, account check: P0 sid, P1 bid, P2 account, P3 password,
  // P4 kpid.
  const std::string request =
      "<Request Cmd=\"1\"><Parameters Count=\"5\">"
      "<P0>S1</P0><P1>B1</P1><P2>A1</P2><P3>secret</P3><P4>K1</P4>"
      "</Parameters></Request>";

  // Queued: ExecReq returns at once; wait for the sink before going on. The
  // engine gives up on a silent server after 120 s, so 130 s is enough.
  uint32_t request_cookie = 0;
  app.NewCookie(&request_cookie);
  sink.Expect(request_cookie);
  bool queued_ok = app.ExecReq(request, request_cookie) == bek::S_OK &&
                   sink.Wait(std::chrono::seconds(130));
  if (!queued_ok) std::printf("queued: no result\n");
  app.ReleaseReq(request_cookie);  // the engine may now drop the request

  // Synchronous: the result comes back to the caller; the block is ours.
  int32_t result = 0;
  unsigned char* data = nullptr;
  int32_t length = 0;
  const bool sync_ok =
      app.GetData(request, &result, &data, length) == bek::S_OK;
  if (sync_ok) {
    std::printf("sync: result %d, %d bytes\n", result, length);
    BEKFreeData(data);
  }

  app.RemoveNotifyInProc(sink_cookie);
  BEKDisConnect();
  BEKFiniData();  // stops and destroys it all
  return queued_ok && sync_ok ? 0 : 1;
}
