// TLS and proxies through CHttpClient and its transport, against the
// loopback test server speaking real TLS with certificates made here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/engine_settings.h"
#include "http/http_client.h"
#include "http/http_transport.h"
#include "support/scoped_env.h"
#include "support/test_http_server.h"
#include "support/test_proxy.h"
#include "support/test_tls.h"

namespace bek {
namespace {

using testing::CertValidity;
using testing::LoopbackIdentity;
using testing::ProgramCa;
using testing::RefusingPort;
using testing::ScopedEnv;
using testing::ScriptedResponse;
using testing::TempDir;
using testing::TestCa;
using testing::TestHttpServer;
using testing::TestProxy;
using testing::TlsIdentity;

constexpr int32_t kTimeoutMs = 5000;


class TlsClientTest : public ::testing::Test {
 protected:
  TlsClientTest() : server_(LoopbackIdentity()) {
    ca_file_ = dir_.Write("ca.pem", ProgramCa().CertPem());
  }

  // A transport with ca_file naming our CA, then `change` applied; its CA
  // store built as ca_store_ says.
  std::shared_ptr<HttpTransport> Transport(
      const std::function<void(EngineSettings&)>& change = nullptr) {
    EngineSettings settings;
    settings.ca_file = ca_file_;
    if (change) change(settings);
    return std::make_shared<HttpTransport>(
        std::make_shared<const EngineSettings>(std::move(settings)), ca_store_);
  }

  static std::unique_ptr<CHttpClient> Opened(
      std::shared_ptr<HttpTransport> transport) {
    auto client = std::make_unique<CHttpClient>(std::move(transport));
    EXPECT_TRUE(client->Open());
    return client;
  }

  static int32_t Get(CHttpClient& client, const std::string& url,
                     int32_t timeout_ms = kTimeoutMs) {
    return client.SendGet(url, "", nullptr, nullptr, timeout_ms);
  }

  // Who builds the CA store of the transports Transport() makes.
  HttpTransport::CaStore ca_store_ = HttpTransport::CaStore::kOwn;
  TempDir dir_;
  std::string ca_file_;
  TestHttpServer server_;
};

// Both ways of building the CA store: the transport's own, and libcurl's
// per client (what a TLS library other than this OpenSSL gets).
constexpr HttpTransport::CaStore kCaStores[] = {
    HttpTransport::CaStore::kOwn, HttpTransport::CaStore::kLibcurl};

const char* Name(HttpTransport::CaStore ca_store) {
  return ca_store == HttpTransport::CaStore::kOwn ? "own CA store"
                                                  : "libcurl's CA store";
}

TEST_F(TlsClientTest, TrustAndIdentityChecks) {
  TlsIdentity other_name = ProgramCa().Issue({"other.invalid"}, {});
  TlsIdentity expired =
      ProgramCa().Issue({"localhost"}, {"127.0.0.1"}, CertValidity::kExpired);
  TestCa stranger("Stranger CA");
  TlsIdentity unknown_ca = stranger.Issue({"localhost"}, {"127.0.0.1"});
  const std::string pin = testing::PublicKeyPin(LoopbackIdentity());
  const std::string other_pin = testing::PublicKeyPin(other_name);
  ASSERT_EQ(pin.rfind("sha256//", 0), 0u);

  struct Case {
    const char* name;
    const TlsIdentity* identity;
    bool system_store;   // no ca_file: the machine's store
    std::string pinned;  // pinned_public_key
    bool accepted;
    const char* reason;  // part of the failure reason
  } cases[] = {
      {"own CA, system store", &LoopbackIdentity(), true, "", false,
       "SSL certificate problem"},
      {"own CA, ca_file", &LoopbackIdentity(), false, "", true, ""},
      {"wrong host name", &other_name, false, "", false,
       "no alternative certificate subject name"},
      {"expired", &expired, false, "", false, "expired"},
      {"another CA", &unknown_ca, false, "", false, "SSL certificate problem"},
      {"pin matches", &LoopbackIdentity(), false, pin, true, ""},
      {"pin does not match", &LoopbackIdentity(), false, other_pin, false,
       "pinned public key"},
      {"pin of several, one matches", &LoopbackIdentity(), false, other_pin + ";" + pin,
       true, ""},
  };
  for (const Case& c : cases)
    for (const auto ca_store : kCaStores) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(Name(ca_store));
      ca_store_ = ca_store;
      TestHttpServer server(*c.identity);
      server.SetDefault(ScriptedResponse::Ok("secret"));
      auto client = Opened(Transport([&](EngineSettings& s) {
        if (c.system_store) s.ca_file.clear();
        s.pinned_public_key = c.pinned;
      }));
      const int32_t status = Get(*client, server.Url("/page.aspx?a=1"));
      EXPECT_TRUE(client->LastRequestSecure());
      if (c.accepted) {
        EXPECT_EQ(status, 200) << client->GetFailureReason();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(client->GetBody()),
                              client->GetBodyLength()),
                  "secret");
        EXPECT_EQ(server.TlsHandshakeCount(), 1);
      } else {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(client->GetFailureReason().rfind("TLS: ", 0), 0u)
            << client->GetFailureReason();
        EXPECT_NE(client->GetFailureReason().find(c.reason), std::string::npos)
            << client->GetFailureReason();
        EXPECT_EQ(server.RequestCount(), 0u);  // nothing sent in the clear
      }
    }
}

TEST_F(TlsClientTest, HostNameIsCheckedForNamesToo) {
  // The certificate names localhost and 127.0.0.1: both pass, and the
  // name check is not just an address check.
  server_.SetDefault(ScriptedResponse::Ok("x"));
  auto client = Opened(Transport());
  EXPECT_EQ(Get(*client,
                "https://localhost:" + std::to_string(server_.port()) + "/a"),
            200)
      << client->GetFailureReason();
  TlsIdentity only_localhost = ProgramCa().Issue({"localhost"}, {});
  TestHttpServer server(only_localhost);
  EXPECT_EQ(Get(*client, server.Url("/a")), 0);  // 127.0.0.1 not named
  EXPECT_NE(client->GetFailureReason().find("TLS: "), std::string::npos);
}

TEST_F(TlsClientTest, CaPathIsTrustedInsteadOfTheSystemStore) {
  for (const auto ca_store : kCaStores) {
    SCOPED_TRACE(Name(ca_store));
    ca_store_ = ca_store;
    TempDir ca_dir;
    ca_dir.Write(ProgramCa().HashedFileName(), ProgramCa().CertPem());
    server_.SetDefault(ScriptedResponse::Ok("x"));
    auto client = Opened(Transport([&](EngineSettings& s) {
      s.ca_file.clear();
      s.ca_path = ca_dir.path();
    }));
    EXPECT_EQ(Get(*client, server_.Url("/a")), 200)
        << client->GetFailureReason();

    // An empty directory trusts nothing: the system store is not consulted.
    TempDir empty;
    auto refusing = Opened(Transport([&](EngineSettings& s) {
      s.ca_file.clear();
      s.ca_path = empty.path();
    }));
    EXPECT_EQ(Get(*refusing, server_.Url("/a")), 0);
    EXPECT_NE(refusing->GetFailureReason().find("SSL certificate problem"),
              std::string::npos)
        << refusing->GetFailureReason();
  }
}

TEST_F(TlsClientTest, TlsRuleChoosesTheScheme) {
  server_.SetDefault(ScriptedResponse::Ok("x"));
  TestHttpServer plain;
  plain.SetDefault(ScriptedResponse::Ok("plain"));
  using Tls = EngineSettings::Tls;
  const std::string tls_http = "http://" + server_.HostPort() + "/a";
  const std::string plain_https = "https://" + plain.HostPort() + "/a";
  struct Case {
    const char* name;
    Tls tls;
    std::string url;
    int32_t status;
    bool secure;
  } cases[] = {
      // "auto": an http URL on a port other than 443 is plain, so the TLS
      // server sees no HTTP request it can read.
      {"auto, http URL to a TLS port", Tls::kAuto, tls_http, 0, false},
      {"auto, https URL", Tls::kAuto, server_.Url("/a"), 200, true},
      {"always, http URL on an ephemeral port", Tls::kAlways, tls_http, 200,
       true},
      {"never, https URL", Tls::kNever, plain_https, 200, false},
      {"always, plain server", Tls::kAlways, plain.Url("/a"), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Opened(Transport([&](EngineSettings& s) { s.tls = c.tls; }));
    // A TLS hello to a plain server gets no answer: a short time-out.
    EXPECT_EQ(Get(*client, c.url, c.status == 0 ? 300 : kTimeoutMs), c.status)
        << client->GetFailureReason();
    EXPECT_EQ(client->LastRequestSecure(), c.secure);
  }
}

TEST_F(TlsClientTest, KeepAliveReusesOneTlsConnection) {
  server_.SetDefault(ScriptedResponse::Ok("x"));
  auto client = Opened(Transport());
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Get(*client, server_.Url("/a")), 200)
        << client->GetFailureReason();
  }
  EXPECT_EQ(server_.ConnectionCount(), 1);
  EXPECT_EQ(server_.TlsHandshakeCount(), 1);
}

TEST_F(TlsClientTest, ClientsOfOneTransportResumeEachOthersSessions) {
  server_.SetDefault(ScriptedResponse::Ok("x"));
  auto shared = Transport();
  ASSERT_TRUE(shared->has_share());
  auto first = Opened(shared);
  auto second = Opened(shared);
  ASSERT_EQ(Get(*first, server_.Url("/a")), 200) << first->GetFailureReason();
  ASSERT_EQ(Get(*second, server_.Url("/a")), 200) << second->GetFailureReason();
  EXPECT_EQ(server_.TlsHandshakeCount(), 2);
  EXPECT_EQ(server_.TlsResumedCount(), 1);

  // A client of another transport has none of those sessions.
  auto stranger = Opened(Transport());
  ASSERT_EQ(Get(*stranger, server_.Url("/a")), 200);
  EXPECT_EQ(server_.TlsHandshakeCount(), 3);
  EXPECT_EQ(server_.TlsResumedCount(), 1);
}

TEST_F(TlsClientTest, OneCaStoreForEveryClientOfATransport) {
  auto shared = Transport();
  if (!shared->owns_ca_store()) {
    GTEST_SKIP() << "libcurl's TLS library is not this OpenSSL";
  }
  // Built on the first TLS connection, not before.
  EXPECT_EQ(shared->ca_store_loads(), 0);
  // Every answer closes its connection: each request connects anew.
  server_.SetDefault(ScriptedResponse::Ok("x").Close());
  auto first = Opened(shared);
  auto second = Opened(shared);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Get(*first, server_.Url("/a")), 200) << first->GetFailureReason();
    ASSERT_EQ(Get(*second, server_.Url("/a")), 200)
        << second->GetFailureReason();
  }
  // A renewed client (after an answer that never came) keeps using it.
  server_.Enqueue(ScriptedResponse::NoAnswer());
  EXPECT_EQ(Get(*first, server_.Url("/a"), 300), 0);
  ASSERT_EQ(Get(*first, server_.Url("/a")), 200);
  EXPECT_EQ(server_.TlsHandshakeCount(), 8);
  EXPECT_EQ(shared->ca_store_loads(), 1);

  // The system store is built once too, and trusts no CA of ours.
  auto system = Transport([](EngineSettings& s) { s.ca_file.clear(); });
  auto third = Opened(system);
  auto fourth = Opened(system);
  EXPECT_EQ(Get(*third, server_.Url("/a")), 0);
  EXPECT_EQ(Get(*fourth, server_.Url("/a")), 0);
  EXPECT_NE(fourth->GetFailureReason().find("SSL certificate problem"),
            std::string::npos)
      << fourth->GetFailureReason();
  EXPECT_EQ(system->ca_store_loads(), 1);
}

TEST_F(TlsClientTest, RenewedClientResumes) {
  // The first answer never comes: the idle time-out fails the request
  // before any status, which renews the client. The next request, on a new
  // connection, resumes the session.
  server_.Enqueue(ScriptedResponse::NoAnswer());
  server_.SetDefault(ScriptedResponse::Ok("x"));
  auto client = Opened(Transport());
  EXPECT_EQ(Get(*client, server_.Url("/a"), 300), 0);
  ASSERT_EQ(Get(*client, server_.Url("/a")), 200) << client->GetFailureReason();
  EXPECT_EQ(server_.ConnectionCount(), 2);
  EXPECT_EQ(server_.TlsHandshakeCount(), 2);
  EXPECT_EQ(server_.TlsResumedCount(), 1);
}

TEST_F(TlsClientTest, BrokenTrustRefusesEveryTlsRequestUnsent) {
  TestHttpServer plain;
  plain.SetDefault(ScriptedResponse::Ok("plain"));
  auto client = Opened(Transport([](EngineSettings& s) {
    s.ca_file = "/nonexistent/ca.pem";
    s.tls_trust_broken = true;
  }));
  const std::string tls_http = "http://" + server_.HostPort() + "/a";
  // A TLS request, twice: the second one's URL is the client's last, which
  // takes another path through the client.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Get(*client, server_.Url("/a")), 0);
    EXPECT_TRUE(client->LastRequestSecure());
    EXPECT_NE(client->GetFailureReason().find("request refused"),
              std::string::npos)
        << client->GetFailureReason();
  }
  EXPECT_EQ(server_.ConnectionCount(), 0);
  // Plain HTTP involves no trust and goes on.
  EXPECT_EQ(Get(*client, plain.Url("/a")), 200);
  // tls = "always" makes the same http URL a TLS request: refused.
  auto always = Opened(Transport([](EngineSettings& s) {
    s.ca_file = "/nonexistent/ca.pem";
    s.tls_trust_broken = true;
    s.tls = EngineSettings::Tls::kAlways;
  }));
  EXPECT_EQ(Get(*always, plain.Url("/a")), 0);
  EXPECT_EQ(plain.ConnectionCount(), 1);
  EXPECT_EQ(server_.ConnectionCount(), 0);
}

TEST_F(TlsClientTest, UnreadableCaFileFailsClosed) {
  // Even when nothing flagged it, a ca_file libcurl cannot read refuses the
  // server rather than falling back to another store.
  auto client = Opened(
      Transport([](EngineSettings& s) { s.ca_file = "/nonexistent/ca.pem"; }));
  EXPECT_EQ(Get(*client, server_.Url("/a")), 0);
  EXPECT_EQ(client->GetFailureReason().rfind("TLS: ", 0), 0u)
      << client->GetFailureReason();
  EXPECT_EQ(server_.RequestCount(), 0u);
}

class ProxyTest : public TlsClientTest {};

TEST_F(ProxyTest, ProxySettingDecidesWhoCarriesTheRequest) {
  RefusingPort dead;
  TestProxy proxy;
  TestHttpServer plain;
  plain.SetDefault(ScriptedResponse::Ok("plain"));
  server_.SetDefault(ScriptedResponse::Ok("tls"));
  // A dead proxy in the environment, and no exceptions (the test support
  // turns every proxy off with no_proxy=*).
  const std::string dead_url = "http://" + dead.HostPort();
  // The tests run one per process, and these are set before any client
  // thread runs.
  ScopedEnv http_proxy("http_proxy", dead_url);
  ScopedEnv https_proxy("https_proxy", dead_url);
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  const std::string proxy_url = "http://" + proxy.HostPort();

  struct Case {
    const char* name;
    std::string proxy;
    std::string no_proxy;
    std::string url;
    int32_t status;
    std::string proxy_saw;  // the proxy's new request line, "" for none
  } cases[] = {
      {"environment: the dead proxy", "environment", "", plain.Url("/a"), 0,
       ""},
      {"environment with exceptions", "environment", "127.0.0.1",
       plain.Url("/a"), 200, ""},
      {"none", "none", "", plain.Url("/a"), 200, ""},
      {"none, TLS", "none", "", server_.Url("/a"), 200, ""},
      {"URL, plain", proxy_url, "", plain.Url("/a"), 200,
       "GET " + plain.Url("/a") + " HTTP/1.1"},
      {"URL, TLS tunnelled", proxy_url, "", server_.Url("/a"), 200,
       "CONNECT " + server_.HostPort() + " HTTP/1.1"},
      {"URL with an exception", proxy_url, "127.0.0.1", plain.Url("/a"), 200,
       ""},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Opened(Transport([&](EngineSettings& s) {
      s.proxy = c.proxy;
      s.no_proxy = c.no_proxy;
    }));
    EXPECT_EQ(Get(*client, c.url, 2000), c.status)
        << client->GetFailureReason();
    const auto lines = proxy.RequestLines();
    if (c.proxy_saw.empty()) {
      EXPECT_EQ(lines.size(), seen);
    } else {
      ASSERT_EQ(lines.size(), seen + 1);
      EXPECT_EQ(lines.back(), c.proxy_saw);
    }
    seen = lines.size();
  }
}

std::string Describe(const EngineSettings& settings) {
  return HttpTransport(std::make_shared<const EngineSettings>(settings))
      .DescribeProxy();
}

TEST(HttpTransportTest, DescribesProxyWithoutCredentials) {
  EngineSettings settings;
  settings.proxy = "http://user:secret@proxy.example:3128";
  settings.no_proxy = "localhost";
  const std::string line = Describe(settings);
  EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  EXPECT_EQ(line,
            "HTTP proxy: http://***@proxy.example:3128, not for: localhost");

  settings.proxy = "none";
  EXPECT_EQ(Describe(settings), "HTTP proxy: none");

  ScopedEnv env("https_proxy", "http://u:p@env.example:8080");
  settings.proxy = "environment";
  settings.no_proxy.clear();
  const std::string from_env = Describe(settings);
  EXPECT_NE(from_env.find("https_proxy=http://***@env.example:8080"),
            std::string::npos)
      << from_env;
  EXPECT_EQ(from_env.find(":p@"), std::string::npos);
}

TEST(HttpTransportTest, WithoutCredentials) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://u:p@proxy:3128", "http://***@proxy:3128"},
      {"u:p@proxy:3128", "***@proxy:3128"},
      {"http://proxy:3128/a@b", "http://***@b"},
      {"http://u:pa/ss@proxy:3128", "http://***@proxy:3128"},
      {"http://u:p?a#ss@proxy:3128", "http://***@proxy:3128"},
      {"socks5h://a@b@proxy", "socks5h://***@proxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(WithoutCredentials(c.url), c.shown);
  }
}

}  // namespace
}  // namespace bek
