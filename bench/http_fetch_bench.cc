// Requests per second of HttpFetch next to a bare libcurl easy-handle loop,
// both against the same loopback test server and both on one kept-alive
// connection, so the difference is the client's own overhead (header list,
// URL splitting, the transfer loop, the body copy handed to the caller).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

#include "http/http_fetch.h"
#include "support/test_http_server.h"

namespace {

using bek::testing::ScriptedResponse;
using bek::testing::TestHttpServer;

TestHttpServer& ServerWithBody(size_t size) {
  static TestHttpServer* server = new TestHttpServer();  // lives to exit
  server->SetDefault(ScriptedResponse::Ok(std::string(size, 'r')));
  return *server;
}

void BM_HttpFetch(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  TestHttpServer& server = ServerWithBody(size);
  const std::string url = server.Url("/vd/checkacc.aspx?acc=a%26b&pwd=x");
  bek::CHttpClient client;
  if (!client.Open()) {
    state.SkipWithError("Open failed");
    return;
  }
  for (auto _ : state) {
    bek::HttpFetchResult fetched = bek::HttpFetch(&client, url, "", 120000);
    if (!fetched.ok || static_cast<size_t>(fetched.length) != size) {
      state.SkipWithError("fetch failed");
      return;
    }
    benchmark::DoNotOptimize(fetched.body.get());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void BM_BareCurl(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  TestHttpServer& server = ServerWithBody(size);
  const std::string url = server.Url("/vd/checkacc.aspx?acc=a%26b&pwd=x");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(
      headers, "Content-Type: application/x-www-form-urlencoded");
  headers = curl_slist_append(headers, "Content-Length: 0");
  headers = curl_slist_append(headers, "Accept:");
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    long status = 0;
    if (curl_easy_perform(easy) != CURLE_OK ||
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        status != 200 || body.size() != size) {
      state.SkipWithError("perform failed");
      break;
    }
    benchmark::DoNotOptimize(body.data());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

}  // namespace

int main(int argc, char** argv) {
  // Registered pairwise so that both clients of one body size stand next to
  // each other in the report. Sizes: a short answer, one past the initial
  // 2048-byte array, and a large table.
  for (int64_t size : {int64_t{64}, int64_t{10000}, int64_t{1} << 20}) {
    benchmark::RegisterBenchmark("HttpFetch", BM_HttpFetch)
        ->Arg(size)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BareCurl", BM_BareCurl)
        ->Arg(size)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
