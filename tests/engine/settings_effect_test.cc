// Each setting of the settings file, through the exported surface against
// the loopback server: the setting and what it visibly changes.
#include <bekobj/bekobj.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/zq_log.h"
#include "commands/tdf_cache_mgr.h"
#include "engine/bek_obj_app.h"
#include "request/bek_mgr.h"
#include "support/engine_run.h"
#include "support/recording_sink.h"
#include "support/request_xml.h"
#include "support/scoped_env.h"
#include "support/settings_file.h"
#include "support/test_http_server.h"
#include "support/wait.h"
#include "threads/thread_record.h"

namespace bek {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::EngineRun;
using testing::Gate;
using testing::RecordedRequest;
using testing::RecordingSink;
using testing::RequestXml;
using testing::ScopedEnv;
using testing::ScopedSettingsFile;
using testing::ScriptedResponse;
using testing::TestHttpServer;
using testing::WaitUntil;

std::string SalesAuth(const std::string& sid) {
  return RequestXml(10, {sid, "B"});
}

fs::path TempRoot(const char* what) {
  return fs::temp_directory_path() /
         ("bek_" + std::string(what) + "_" + std::to_string(::getpid()) + "_" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

void PutLE(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
}

// A query2 answer with one record of field `field`, expiring in 2099.
std::string Query2Answer(const std::string& field) {
  std::string body = "0000";
  PutLE(body, 20991231, 4);
  PutLE(body, 2359, 2);
  PutLE(body, 1, 2);
  body += "????";
  std::string record = field.substr(0, 4);
  record.resize(8, '\0');
  PutLE(record, 4, 4);
  return body + record + "data";
}

// An answer of the async pages: status, little-endian length, payload.
std::string AsyncAnswer(const std::string& status, const std::string& payload) {
  std::string body = status;
  PutLE(body, static_cast<uint32_t>(payload.size()), 4);
  return body + payload;
}

size_t Seen(const TestHttpServer& server, const std::string& page) {
  size_t count = 0;
  for (const RecordedRequest& request : server.Requests()) {
    if (request.target.find(page) != std::string::npos) ++count;
  }
  return count;
}

struct Case {
  const char* name;
  std::string toml;
  // Runs against the started engine and checks what the setting changes.
  std::function<void(EngineRun& engine, TestHttpServer& server)> check;
  // Where the engine connects instead of the server ("" for the server).
  std::function<std::string()> host_port = nullptr;
};

TEST(SettingsEffectTest, EachSettingChangesWhatItShould) {
  testing::SilentPort silent;
  const fs::path logs = TempRoot("effect_logs");
  const Case cases[] = {
      {"workers = 6: six exchanges at once", "[engine]\nworkers = 6\n",
       [](EngineRun& engine, TestHttpServer& server) {
         // Each answer waits until all six requests have reached the
         // server, which only six workers at once can do.
         for (int i = 0; i < 6; ++i) {
           server.Enqueue(ScriptedResponse::Ok("x").HoldUntilRequests(6));
         }
         for (uint32_t cookie = 1; cookie <= 6; ++cookie) {
           ASSERT_EQ(engine.app().ExecReq(SalesAuth("w"), cookie), S_OK);
         }
         ASSERT_TRUE(engine.sink().WaitForResults(6));
         for (const auto& result : engine.sink().Results()) {
           EXPECT_EQ(result.result, Ok);
         }
       }},
      {"workers = 3: a fourth request waits for a worker",
       "[engine]\nworkers = 3\n",
       [](EngineRun& engine, TestHttpServer& server) {
         auto gate = std::make_shared<Gate>();
         server.SetDefault(ScriptedResponse::Ok("x").HoldUntil(gate));
         for (uint32_t cookie = 1; cookie <= 4; ++cookie) {
           ASSERT_EQ(engine.app().ExecReq(SalesAuth("w"), cookie), S_OK);
         }
         ASSERT_TRUE(server.WaitForRequests(3));
         EXPECT_FALSE(server.WaitForRequests(4, milliseconds(300)));
         gate->Open();
         ASSERT_TRUE(engine.sink().WaitForResults(4));
       }},
      {"request_timeout_ms = 300: a silent server is given up in 300 ms",
       "[http]\nrequest_timeout_ms = 300\n",
       [](EngineRun& engine, TestHttpServer& server) {
         server.Enqueue(ScriptedResponse::NoAnswer());
         milliseconds took{};
         EXPECT_EQ(engine.Get(SalesAuth("t"), &took), NoResponse);
         EXPECT_GE(took.count(), 250);
         EXPECT_LT(took.count(), 5000);
       }},
      {"connect_timeout_ms = 300: a host that drops SYNs is given up in "
       "300 ms",
       "[http]\nconnect_timeout_ms = 300\n",
       [](EngineRun& engine, TestHttpServer&) {
         milliseconds took{};
         EXPECT_EQ(engine.Get(SalesAuth("t"), &took), NoResponse);
         EXPECT_GE(took.count(), 250);
         EXPECT_LT(took.count(), 5000);
       },
       [&silent] { return silent.HostPort(); }},
      {"poll_interval_ms = 40: a pending query is polled every 40 ms",
       "[async]\npoll_interval_ms = 40\n",
       [](EngineRun& engine, TestHttpServer& server) {
         server.SetDefault(ScriptedResponse::Ok(AsyncAnswer("0010", "Q1")));
         const auto start = steady_clock::now();
         ASSERT_EQ(
             engine.app().ExecReq(RequestXml(4, {"s", "b", "a", "AB"}), 1),
             S_OK);
         ASSERT_TRUE(WaitUntil([&] { return Seen(server, "asynccheck") >= 5; },
                               milliseconds(4000)));
         // Five polls after the submission, each 40 ms after the last.
         EXPECT_GE(steady_clock::now() - start, milliseconds(5 * 40 - 20));
       }},
      {"tables = 2: a third table evicts the least recently used",
       "[cache]\ntables = 2\n",
       [](EngineRun& engine, TestHttpServer& server) {
         server.SetDefault(ScriptedResponse::Ok(Query2Answer("f")));
         for (const char* account : {"A1", "A2", "A3"}) {
           ASSERT_EQ(engine.Get(RequestXml(3, {"S", "B", account, "f", "0"})),
                     Ok);
         }
         ASSERT_NE(theApp().CacheMgr(), nullptr);
         EXPECT_EQ(theApp().CacheMgr()->Count(), 2);
         // A1 went: asking again goes to the server; A3 is served cached.
         const size_t before = server.RequestCount();
         ASSERT_EQ(engine.Get(RequestXml(3, {"S", "B", "A3", "f", "0"})), Ok);
         EXPECT_EQ(server.RequestCount(), before);
         ASSERT_EQ(engine.Get(RequestXml(3, {"S", "B", "A1", "f", "0"})), Ok);
         EXPECT_EQ(server.RequestCount(), before + 1);
       }},
      {"purge_interval_ms = 40: a released request leaves within a tick",
       "[engine]\npurge_interval_ms = 40\n",
       [](EngineRun& engine, TestHttpServer& server) {
         auto gate = std::make_shared<Gate>();
         server.Enqueue(ScriptedResponse::Ok("x").HoldUntil(gate));
         ASSERT_EQ(engine.app().ExecReq(SalesAuth("p"), 9), S_OK);
         ASSERT_TRUE(server.WaitForRequests(1));
         // Released while it runs: it stays listed until a purge tick.
         ASSERT_EQ(engine.app().ReleaseReq(9), S_OK);
         gate->Open();
         CBEKMgr* mgr = theApp().RequestMgr();
         ASSERT_NE(mgr, nullptr);
         EXPECT_TRUE(WaitUntil([&] { return mgr->TaskCount() == 0; },
                               milliseconds(4000)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    EngineRun engine(c.toml, c.host_port ? c.host_port() : server.HostPort(),
                     logs.string());
    ASSERT_TRUE(engine.ok());
    c.check(engine, server);
  }
  fs::remove_all(logs);
}

size_t ThreadsOfProcess() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// workers = 16 keeps the teardown guarantees of two: with every worker
// blocked on a server that never answers, BEKFiniData returns promptly,
// abandons nothing and leaves no engine thread behind.
TEST(SettingsEffectTest, SixteenBlockedWorkersStopPromptly) {
  const fs::path logs = TempRoot("workers_logs");
  TestHttpServer server;
  server.SetDefault(ScriptedResponse::NoAnswer());
  const size_t threads_before = ThreadsOfProcess();
  const int abandoned = AbandonedThreadCount();
  auto engine = std::make_unique<EngineRun>("[engine]\nworkers = 16\n",
                                            server.HostPort(), logs.string());
  ASSERT_TRUE(engine->ok());
  for (uint32_t cookie = 1; cookie <= 20; ++cookie) {
    ASSERT_EQ(engine->app().ExecReq(SalesAuth("b"), cookie), S_OK);
  }
  ASSERT_TRUE(server.WaitForRequests(16));
  const auto start = steady_clock::now();
  engine.reset();  // BEKFiniData
  EXPECT_LT(steady_clock::now() - start, milliseconds(3000));
  EXPECT_EQ(AbandonedThreadCount(), abandoned);
  // The server's own connection threads end once it stops.
  server.Stop();
  EXPECT_TRUE(WaitUntil([&] { return ThreadsOfProcess() <= threads_before; },
                        milliseconds(5000)))
      << ThreadsOfProcess() << " threads, " << threads_before << " before";
  fs::remove_all(logs);
}

std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// [log]: the directory, the size of a file, the files kept per day and the
// days kept.
TEST(SettingsEffectTest, LogSettings) {
  const fs::path root = TempRoot("log_settings");
  fs::remove_all(root);
  const fs::path dir = root / "logs";
  TestHttpServer server;
  // The file's name, from a first run into the directory.
  std::string stem;
  {
    EngineRun engine("[log]\ndir = \"" + dir.string() + "\"\n",
                     server.HostPort(), std::nullopt);
    ASSERT_TRUE(engine.ok());
    const fs::path file = TheLog().CurrentFile();
    ASSERT_EQ(file.parent_path(), dir);
    const std::string name = file.filename().string();
    const size_t day = name.find("_" + Today());
    ASSERT_NE(day, std::string::npos) << name;
    stem = name.substr(0, day);
  }
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char* old_day : {"2001-01-05", "2001-01-10", "2001-01-20"}) {
    std::ofstream(dir / (stem + "_" + old_day + ".log")) << "old\n";
  }
  std::ofstream(dir / (stem + "_" + Today() + ".log.7")) << "old part\n";

  {
    EngineRun engine("[log]\ndir = \"" + dir.string() +
                         "\"\nmax_file_mib = 1\nfiles_per_day = 2\ndays = 2\n",
                     server.HostPort(), std::nullopt);
    ASSERT_TRUE(engine.ok());
    // days = 2: today and the latest earlier day stay.
    EXPECT_TRUE(fs::exists(dir / (stem + "_2001-01-20.log")));
    EXPECT_FALSE(fs::exists(dir / (stem + "_2001-01-10.log")));
    EXPECT_FALSE(fs::exists(dir / (stem + "_2001-01-05.log")));
    EXPECT_FALSE(fs::exists(dir / (stem + "_" + Today() + ".log.7")));
    // About 2 KiB of log per call (a URL too long to send): over 2 MiB.
    const std::string request = SalesAuth(std::string(3000, 's'));
    for (int i = 0; i < 1100; ++i) ASSERT_EQ(engine.Get(request), NoResponse);
  }
  const fs::path current = dir / (stem + "_" + Today() + ".log");
  ASSERT_TRUE(fs::exists(current));
  EXPECT_LE(fs::file_size(current), 1u << 20);
  // files_per_day = 2: the current file and one rolled part.
  EXPECT_TRUE(fs::exists(current.string() + ".1"));
  EXPECT_FALSE(fs::exists(current.string() + ".2"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace bek
