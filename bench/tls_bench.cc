// What a new TLS connection to the back-end costs, by trust and session
// choice: a new connection per iteration, on one easy handle (so one libcurl
// multi handle and the CA store it keeps), against the loopback test server
// with certificates of its own CA.
//
//   SystemStoreDefaults  libcurl's defaults on Debian: the bundle and the
//                        CA directory; the server's CA is not in them, so
//                        each attempt ends at verification (the cost of
//                        building the store and the full handshake).
//   SystemBundleOnly     the bundle without the directory, as CHttpClient
//                        sets it: libcurl keeps the store it built.
//   OwnCaFile            ca_file naming the server's CA: full handshakes.
//   OwnCaFileResumed     the same with TLS sessions resumed.
//
// And through CHttpClient, with the engine's transport:
//   ClientFailingBackend  a TLS back-end the system store does not trust:
//                         every request fails and renews the client, which
//                         keeps its CA store, so a failure costs a
//                         handshake and no bundle read.
//   ClientReconnects      the server closes every connection: each request
//                         connects again and resumes the session.
//   NewClientSystemStore  a new client of one transport per request, to a
//                         back-end the system store does not trust: the
//                         engine's one store is built once, not per client.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>

#include "base/engine_settings.h"
#include "http/http_client.h"
#include "http/http_transport.h"
#include "support/test_http_server.h"
#include "support/test_tls.h"

namespace {

using bek::testing::ScriptedResponse;
using bek::testing::TempDir;
using bek::testing::TestCa;
using bek::testing::TestHttpServer;

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

enum class Trust { kSystemDefaults, kSystemBundleOnly, kOwnCa, kOwnCaResumed };

void NewConnection(benchmark::State& state, Trust trust) {
  TestCa ca;
  TestHttpServer server(ca.Issue({"localhost"}, {"127.0.0.1"}));
  server.SetDefault(ScriptedResponse::Ok("x"));
  TempDir dir;
  const std::string ca_file = dir.Write("ca.pem", ca.CertPem());
  const std::string url = server.Url("/a");
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  switch (trust) {
    case Trust::kSystemDefaults:
      break;
    case Trust::kSystemBundleOnly:
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
      break;
    case Trust::kOwnCa:
    case Trust::kOwnCaResumed:
      curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
      break;
  }
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE,
                   trust == Trust::kOwnCaResumed ? 1L : 0L);
  const bool expect_ok =
      trust == Trust::kOwnCa || trust == Trust::kOwnCaResumed;
  for (auto _ : state) {
    const CURLcode result = curl_easy_perform(easy);
    if ((result == CURLE_OK) != expect_ok) {
      state.SkipWithError(curl_easy_strerror(result));
      break;
    }
  }
  curl_easy_cleanup(easy);
  state.counters["handshakes"] = server.TlsHandshakeCount();
  state.counters["resumed"] = server.TlsResumedCount();
}

void BM_SystemStoreDefaults(benchmark::State& state) {
  NewConnection(state, Trust::kSystemDefaults);
}
void BM_SystemBundleOnly(benchmark::State& state) {
  NewConnection(state, Trust::kSystemBundleOnly);
}
void BM_OwnCaFile(benchmark::State& state) {
  NewConnection(state, Trust::kOwnCa);
}
void BM_OwnCaFileResumed(benchmark::State& state) {
  NewConnection(state, Trust::kOwnCaResumed);
}
BENCHMARK(BM_SystemStoreDefaults)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SystemBundleOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnCaFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnCaFileResumed)->Unit(benchmark::kMillisecond);

void ClientRequests(benchmark::State& state, bool trusted) {
  TestCa ca;
  TestHttpServer server(ca.Issue({"localhost"}, {"127.0.0.1"}));
  server.SetDefault(ScriptedResponse::Ok("x").Close());
  TempDir dir;
  auto settings = std::make_shared<bek::EngineSettings>();
  settings->proxy = "none";
  if (trusted) settings->ca_file = dir.Write("ca.pem", ca.CertPem());
  auto transport = std::make_shared<bek::HttpTransport>(settings);
  bek::CHttpClient client(transport);
  if (!client.Open()) {
    state.SkipWithError("client did not open");
    return;
  }
  const std::string url = server.Url("/a");
  for (auto _ : state) {
    const int32_t status = client.SendGet(url, "", nullptr, nullptr, 5000);
    client.ResetResponse();
    if ((status == 200) != trusted) {
      state.SkipWithError(client.GetFailureReason().c_str());
      break;
    }
  }
  state.counters["handshakes"] = server.TlsHandshakeCount();
  state.counters["resumed"] = server.TlsResumedCount();
}

void BM_ClientFailingBackend(benchmark::State& state) {
  ClientRequests(state, /*trusted=*/false);
}
void BM_ClientReconnects(benchmark::State& state) {
  ClientRequests(state, /*trusted=*/true);
}
void BM_NewClientSystemStore(benchmark::State& state) {
  TestCa ca;
  TestHttpServer server(ca.Issue({"localhost"}, {"127.0.0.1"}));
  auto settings = std::make_shared<bek::EngineSettings>();
  settings->proxy = "none";
  auto transport = std::make_shared<bek::HttpTransport>(settings);
  const std::string url = server.Url("/a");
  for (auto _ : state) {
    bek::CHttpClient client(transport);
    if (!client.Open() ||
        client.SendGet(url, "", nullptr, nullptr, 5000) != 0) {
      state.SkipWithError("expected a refused certificate");
      break;
    }
  }
  state.counters["store_loads"] =
      static_cast<double>(transport->ca_store_loads());
}
BENCHMARK(BM_NewClientSystemStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientFailingBackend)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientReconnects)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
