// Cost of turning a request text into a task on the caller's thread.
#include <benchmark/benchmark.h>

#include <memory>
#include <pugixml.hpp>
#include <string>

#include "request/bek_item.h"
#include "request/bek_task.h"

namespace bek {
namespace {

// The shape of a table query (command 3): five short parameters.
const char kTypicalRequest[] =
    "<Request Cmd=\"3\"><Parameters Count=\"5\">"
    "<P0>S0001</P0><P1>B0002</P1><P2>A12345678</P2>"
    "<P3>F01,F02,F03,F04</P3><P4>0</P4>"
    "</Parameters></Request>";

// CreateTask of `text`, over and over.
void RunCreateTask(benchmark::State& state, const std::string& text) {
  CBEKItem item(nullptr);
  for (auto _ : state) {
    std::unique_ptr<CBEKTask> task;
    const bool ok = item.CreateTask(text, task);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(task.get());
  }
}

void BM_CreateTaskTypical(benchmark::State& state) {
  RunCreateTask(state, kTypicalRequest);
}
BENCHMARK(BM_CreateTaskTypical);

// The same request with one escape in a parameter: no longer a plain
// document, so it is loaded with pugixml and walked.
void BM_CreateTaskTypicalNotPlain(benchmark::State& state) {
  std::string text = kTypicalRequest;
  text.replace(text.find("S0001"), 5, "S&amp;1");
  RunCreateTask(state, text);
}
BENCHMARK(BM_CreateTaskTypicalNotPlain);

// A request with `count` parameters of the typical length.
std::string RequestWithParams(int count) {
  std::string text =
      "<Request Cmd=\"3\"><Parameters Count=\"" + std::to_string(count) + "\">";
  for (int i = 0; i < count; ++i) {
    const std::string name = "P" + std::to_string(i);
    text += "<" + name + ">A1234567</" + name + ">";
  }
  return text + "</Parameters></Request>";
}

// The floor under CreateTask: pugixml's load of the same text into a
// document on the stack, with the parse options the engine uses, and nothing
// read from it. Argument: the number of parameters; -1 for the typical
// request.
void BM_LoadOnly(benchmark::State& state) {
  const std::string text = state.range(0) < 0
                               ? std::string(kTypicalRequest)
                               : RequestWithParams(state.range(0));
  for (auto _ : state) {
    pugi::xml_document doc;
    const pugi::xml_parse_result result = doc.load_buffer(
        text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata,
        pugi::encoding_utf8);
    benchmark::DoNotOptimize(result.status);
  }
}
BENCHMARK(BM_LoadOnly)->Arg(-1)->Arg(0)->Arg(2)->Arg(5)->Arg(10)->Arg(20);

// The cost of each parameter: a request with that many parameters.
void BM_CreateTaskParams(benchmark::State& state) {
  RunCreateTask(state, RequestWithParams(state.range(0)));
}
BENCHMARK(BM_CreateTaskParams)->Arg(0)->Arg(2)->Arg(5)->Arg(10)->Arg(20);

// The most work one accepted request can cause: the largest text, the
// largest Count and no P element to find, so that the walk that reads the
// parameters visits every child of Parameters.
void BM_CreateTaskWorstCase(benchmark::State& state) {
  std::string text = "<Request Cmd=\"3\"><Parameters Count=\"" +
                     std::to_string(kMaxRequestParams) + "\">";
  const std::string tail = "</Parameters></Request>";
  while (text.size() + 4 + tail.size() <= kMaxRequestBytes) text += "<a/>";
  text += tail;
  CBEKItem item(nullptr);
  for (auto _ : state) {
    std::unique_ptr<CBEKTask> task;
    const bool ok = item.CreateTask(text, task);
    if (!ok) state.SkipWithError("worst-case request rejected");
    benchmark::DoNotOptimize(task.get());
  }
}
BENCHMARK(BM_CreateTaskWorstCase)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bek

BENCHMARK_MAIN();
