// TLS to the back-end and proxies, through the exported surface: the engine
// started with a settings file, connected to the loopback test server
// speaking real TLS with certificates made by the test.
#include <bekobj/bekobj.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/zq_log.h"
#include "support/engine_run.h"
#include "support/process_dir.h"
#include "support/recording_sink.h"
#include "support/request_xml.h"
#include "support/scoped_env.h"
#include "support/settings_file.h"
#include "support/test_http_server.h"
#include "support/test_proxy.h"
#include "support/test_tls.h"

namespace bek {
namespace {

using std::chrono::seconds;
using testing::CertValidity;
using testing::LoopbackIdentity;
using testing::ProgramCa;
using testing::RecordingSink;
using testing::RefusingPort;
using testing::RequestXml;
using testing::ScopedEnv;
using testing::ScopedSettingsFile;
using testing::ScriptedResponse;
using testing::TempDir;
using testing::TestCa;
using testing::TestHttpServer;
using testing::TestProxy;
using testing::TlsIdentity;

// Command 1 (check account): one exchange with checkacc.aspx.
const std::string& CheckAccount() {
  static const std::string request = RequestXml(1, {"S", "B", "A", "pw", "K"});
  return request;
}


std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Lines of the engine's current log file that contain `text`.
std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> lines;
  TheLog().Flush();
  std::ifstream in(TheLog().CurrentFile());
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The engine's log goes into a directory of this process.
std::string LogDir() {
  return testing::ProcessOwnDir("bek-tls-log-");
}

// An engine run with its log in LogDir().
class EngineRun : public testing::EngineRun {
 public:
  EngineRun(const std::string& toml, const std::string& host_port)
      : testing::EngineRun(toml, host_port, LogDir()) {}
};

class TlsFacadeTest : public ::testing::Test {
 protected:
  TlsFacadeTest() : server_(LoopbackIdentity()) {
    ca_file_ = dir_.Write("ca.pem", ProgramCa().CertPem());
    server_.SetDefault(ScriptedResponse::Ok("0000"));
  }

  // The [http] table with `lines`, after tls = "always" and our ca_file.
  std::string Toml(const std::string& lines = "") const {
    return "[http]\ntls = \"always\"\nca_file = " + Quoted(ca_file_) + "\n" +
           lines;
  }

  // The "Request failed" line that follows the last "Get URL" line.
  static std::string LastFailure() {
    const auto lines = LogLines("Request failed: ");
    return lines.empty() ? "" : lines.back();
  }
  static std::string LastGetUrl() {
    const auto lines = LogLines("Get URL: ");
    return lines.empty() ? "" : lines.back();
  }

  TempDir dir_;
  std::string ca_file_;
  TestHttpServer server_;
};

TEST_F(TlsFacadeTest, TrustNameExpiryAndPin) {
  const TlsIdentity other_name = ProgramCa().Issue({"other.invalid"}, {});
  const TlsIdentity expired =
      ProgramCa().Issue({"localhost"}, {"127.0.0.1"}, CertValidity::kExpired);
  const std::string ca_line = "ca_file = " + Quoted(ca_file_) + "\n";
  struct Case {
    const char* name;
    const TlsIdentity* identity;
    std::string http;  // the [http] table after tls = "always"
    int32_t result;
    const char* reason;  // in the "Request failed" line
  } cases[] = {
      {"no ca_file: the system store", &LoopbackIdentity(), "", NoResponse,
       "Request failed: TLS: SSL certificate problem"},
      {"ca_file", &LoopbackIdentity(), ca_line, Ok, ""},
      {"wrong host name", &other_name, ca_line, NoResponse,
       "Request failed: TLS: SSL: no alternative certificate subject name"},
      {"expired", &expired, ca_line, NoResponse,
       "Request failed: TLS: SSL certificate problem: certificate has "
       "expired"},
      {"pin matches", &LoopbackIdentity(),
       ca_line + "pinned_public_key = " +
           Quoted(testing::PublicKeyPin(LoopbackIdentity())) + "\n",
       Ok, ""},
      {"pin does not match", &LoopbackIdentity(),
       ca_line + "pinned_public_key = " +
           Quoted(testing::PublicKeyPin(other_name)) + "\n",
       NoResponse,
       "Request failed: TLS: SSL: public key does not match pinned public "
       "key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server(*c.identity);
    server.SetDefault(ScriptedResponse::Ok("0000"));
    // "always" on the server's ephemeral port.
    EngineRun engine("[http]\ntls = \"always\"\n" + c.http, server.HostPort());
    ASSERT_TRUE(engine.ok());
    const size_t failures = LogLines("Request failed: ").size();
    EXPECT_EQ(engine.Get(CheckAccount()), c.result);
    // The log names the scheme spoken, whatever the URL template says.
    EXPECT_NE(LastGetUrl().find("URL=https://" + server.HostPort() +
                                "/vd/checkacc.aspx?"),
              std::string::npos)
        << LastGetUrl();
    if (c.result == Ok) {
      ASSERT_EQ(server.RequestCount(), 1u);
      EXPECT_EQ(server.Requests()[0].target.rfind("/vd/checkacc.aspx?", 0), 0u);
      EXPECT_EQ(LogLines("Request failed: ").size(), failures);
    } else {
      EXPECT_EQ(server.RequestCount(), 0u);  // nothing sent in the clear
      EXPECT_NE(LastFailure().find(c.reason), std::string::npos)
          << LastFailure();
    }
  }
}

TEST_F(TlsFacadeTest, AutoSpeaksPlainHttpOnAnotherPort) {
  // Today's rule: only port 443 means TLS. The TLS server gets a plain
  // request it cannot read, and the log says http.
  EngineRun engine("[http]\ntls = \"auto\"\nrequest_timeout_ms = 500\n",
                   server_.HostPort());
  ASSERT_TRUE(engine.ok());
  EXPECT_EQ(engine.Get(CheckAccount()), NoResponse);
  EXPECT_NE(LastGetUrl().find("URL=http://" + server_.HostPort()),
            std::string::npos)
      << LastGetUrl();
  EXPECT_EQ(server_.TlsHandshakeCount(), 0);
}

TEST_F(TlsFacadeTest, UnreadableCaFileFailsClosed) {
  const std::string missing = dir_.path() + "/missing.pem";
  EngineRun engine(
      "[http]\ntls = \"always\"\nca_file = " + Quoted(missing) + "\n",
      server_.HostPort());
  ASSERT_TRUE(engine.ok());
  EXPECT_EQ(engine.Get(CheckAccount()), NoResponse);
  EXPECT_EQ(server_.ConnectionCount(), 0);
  EXPECT_NE(LastFailure().find("Request failed: TLS: a trust setting"),
            std::string::npos)
      << LastFailure();
  // Named at start-up: the settings error, and the TLS line.
  EXPECT_FALSE(LogLines(missing).empty());
  EXPECT_FALSE(LogLines("every TLS request is refused").empty());
}

TEST_F(TlsFacadeTest, WorkersShareSessionsAndKeepConnectionsAlive) {
  EngineRun engine(Toml() + "[engine]\nworkers = 2\n", server_.HostPort());
  ASSERT_TRUE(engine.ok());
  // A first exchange makes the session (its ticket comes before the answer,
  // so it is in the engine's session cache once the answer is).
  ASSERT_EQ(engine.Get(CheckAccount()), Ok);
  // The next answer waits for the request after it, so that both workers
  // hold a client of their own at once: the one that made the session, on
  // its kept-alive connection, and a new one.
  server_.Enqueue(ScriptedResponse::Ok("0000").HoldUntilRequests(3));
  server_.Enqueue(ScriptedResponse::Ok("0000"));
  ASSERT_EQ(engine.app().ExecReq(CheckAccount(), 1), S_OK);
  ASSERT_TRUE(server_.WaitForRequests(2));
  ASSERT_EQ(engine.app().ExecReq(CheckAccount(), 2), S_OK);
  ASSERT_TRUE(engine.sink().WaitForResults(2, seconds(10)));
  for (const auto& result : engine.sink().Results()) {
    EXPECT_EQ(result.result, Ok);
  }
  EXPECT_EQ(server_.ConnectionCount(), 2);
  EXPECT_EQ(server_.TlsHandshakeCount(), 2);
  // The second worker's new client resumed the first one's session.
  EXPECT_EQ(server_.TlsResumedCount(), 1);

  // Later requests use the kept-alive TLS connections.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(engine.Get(CheckAccount()), Ok);
  EXPECT_EQ(server_.ConnectionCount(), 2);
  EXPECT_EQ(server_.TlsHandshakeCount(), 2);
}

TEST_F(TlsFacadeTest, StartUpLogNamesTlsAndProxy) {
  EngineRun engine(Toml("proxy = \"http://me:secret@127.0.0.1:9\"\n"
                        "no_proxy = \"127.0.0.1\"\n"),
                   server_.HostPort());
  ASSERT_TRUE(engine.ok());
  EXPECT_FALSE(LogLines("TLS: always, ca_file " + ca_file_).empty());
  EXPECT_FALSE(
      LogLines("HTTP proxy: http://***@127.0.0.1:9, not for: 127.0.0.1")
          .empty());
  EXPECT_TRUE(LogLines("secret").empty());
  // no_proxy names the server: the dead proxy is not used.
  EXPECT_EQ(engine.Get(CheckAccount()), Ok);
}

// A dead proxy in the environment for the whole test, set before the engine
// starts its threads.
class ProxyFacadeTest : public TlsFacadeTest {
 protected:
  ProxyFacadeTest()
      : dead_url_("http://" + dead_.HostPort()),
        http_proxy_("http_proxy", dead_url_),
        https_proxy_("https_proxy", dead_url_),
        no_proxy_("no_proxy", std::nullopt),
        no_proxy_upper_("NO_PROXY", std::nullopt) {}

  RefusingPort dead_;
  std::string dead_url_;
  ScopedEnv http_proxy_;
  ScopedEnv https_proxy_;
  ScopedEnv no_proxy_;
  ScopedEnv no_proxy_upper_;
};

TEST_F(ProxyFacadeTest, ProxySetting) {
  TestProxy proxy;
  TestHttpServer plain;
  plain.SetDefault(ScriptedResponse::Ok("0000"));
  const std::string proxy_url = Quoted("http://" + proxy.HostPort());
  struct Case {
    const char* name;
    std::string toml;
    const TestHttpServer* server;
    int32_t result;
    std::string proxy_saw;  // the proxy's new request line, "" for none
  } cases[] = {
      {"environment: the dead proxy", "", &plain, NoResponse, ""},
      {"none, plain", "[http]\nproxy = \"none\"\n", &plain, Ok, ""},
      {"none, TLS", Toml("proxy = \"none\"\n"), &server_, Ok, ""},
      {"URL, plain", "[http]\nproxy = " + proxy_url + "\n", &plain, Ok,
       "GET http://" + plain.HostPort() + "/vd/checkacc.aspx?"},
      {"URL, TLS through CONNECT", Toml("proxy = " + proxy_url + "\n"),
       &server_, Ok, "CONNECT " + server_.HostPort() + " HTTP/1.1"},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRun engine(c.toml, c.server->HostPort());
    ASSERT_TRUE(engine.ok());
    EXPECT_EQ(engine.Get(CheckAccount()), c.result);
    const auto lines = proxy.RequestLines();
    if (c.proxy_saw.empty()) {
      EXPECT_EQ(lines.size(), seen);
    } else {
      ASSERT_EQ(lines.size(), seen + 1);
      EXPECT_EQ(lines.back().rfind(c.proxy_saw, 0), 0u) << lines.back();
    }
    seen = lines.size();
  }
  EXPECT_FALSE(
      LogLines("HTTP proxy: from the environment (http_proxy=" + dead_url_)
          .empty());
}

}  // namespace
}  // namespace bek
