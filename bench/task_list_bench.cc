// Cost of the request manager's task-list operations against the number of
// listed tasks (10, 10k, 1M), side by side with the list it replaced: a
// plain list walked front to back for every cookie and every removal
// (LinearTaskList below, a copy of that code). A host that never releases
// its results keeps every finished task listed, so the list's length is the
// host's to choose.
//
//   BM_Cancel         Cancel of the newest task, still unfinished: finding
//                     it and setting its flag (it stays listed).
//   BM_ReleaseReq     ReleaseReq of the newest task, finished: it leaves the
//                     list; then a task is listed again under that cookie so
//                     that the next round finds the same list.
//   BM_ExecReqListing the list's part of an ExecReq: AddTask, and the
//                     RemoveTask of that task that follows when the pool
//                     refuses the work item.
//   BM_PurgeTick      one purge tick over a list without a released task.
//   BM_GrowList       listing 1M tasks one by one; longest_add_us is the
//                     longest single AddTask.
// The newest task is the last one a front-to-back walk reaches.
//
// bytes_per_task: heap bytes per listed task (glibc's in-use count before
// and after listing), task objects included.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/bek_obj_app.h"
#include "request/bek_mgr.h"
#include "request/bek_task.h"

namespace bek {
namespace {

// The task list as it was: what CBEKMgr did before the index by cookie,
// with the same locking, for the baseline.
class LinearTaskList {
 public:
  // Made like CBEKMgr, from the engine's slots, which it does not use.
  explicit LinearTaskList(IEngineSlots&) {}

  bool AddTask(std::shared_ptr<CBEKTask> task) {
    if (!task) return false;
    std::lock_guard<std::mutex> lock(list_lock_);
    tasks_.push_back(std::move(task));
    return true;
  }

  bool RemoveTask(const CBEKTask* task) {
    std::shared_ptr<CBEKTask> removed;
    std::lock_guard<std::mutex> lock(list_lock_);
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      if (it->get() == task) {
        removed = std::move(*it);
        tasks_.erase(it);
        return true;
      }
    }
    return false;
  }

  std::shared_ptr<CBEKTask> FindTask(uint32_t cookie) const {
    std::lock_guard<std::mutex> lock(list_lock_);
    for (const auto& task : tasks_) {
      if (task->GetCookie() == cookie) return task;
    }
    return nullptr;
  }

  // Withdraw without a token poll manager, as CBEKMgr runs outside an
  // engine.
  bool Withdraw(uint32_t cookie, bool release) {
    std::shared_ptr<CBEKTask> task = FindTask(cookie);
    if (!task) return false;
    const bool finished = task->IsFinished();
    if (!finished) {
      if (release) {
        task->SetReleased();
      } else {
        task->SetCancelled();
      }
    }
    if (finished || task->IsFinished()) RemoveTask(task.get());
    return true;
  }
  bool Cancel(uint32_t cookie) { return Withdraw(cookie, false); }
  bool ReleaseReq(uint32_t cookie) { return Withdraw(cookie, true); }

  int32_t OnTimer() {
    std::shared_ptr<CBEKTask> purged;
    std::lock_guard<std::mutex> lock(list_lock_);
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      if ((*it)->IsReleased()) {
        purged = std::move(*it);
        tasks_.erase(it);
        break;
      }
    }
    return 0;
  }

 private:
  mutable std::mutex list_lock_;
  std::list<std::shared_ptr<CBEKTask>> tasks_;
};

std::shared_ptr<CBEKTask> MakeTask(uint32_t cookie, bool finished) {
  auto task = std::make_shared<CBEKTask>(nullptr);
  task->SetCookie(cookie);
  task->SetParams({"S0001", "B0002"});
  if (finished) task->SetFinished();
  return task;
}

// Lists `count` finished tasks under cookies 1..count, the newest one
// unfinished when `newest_finished` is false, and reports the heap bytes per
// task.
template <typename List>
void Fill(benchmark::State& state, List& list, uint32_t count,
          bool newest_finished) {
  const size_t before = mallinfo2().uordblks;
  for (uint32_t cookie = 1; cookie <= count; ++cookie) {
    list.AddTask(MakeTask(cookie, cookie < count || newest_finished));
  }
  const size_t after = mallinfo2().uordblks;
  state.counters["bytes_per_task"] =
      static_cast<double>(after - before) / count;
}

template <typename List>
void BM_Cancel(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  auto list = std::make_unique<List>(theApp());
  Fill(state, *list, count, /*newest_finished=*/false);
  for (auto _ : state) {
    if (!list->Cancel(count)) state.SkipWithError("newest task not found");
  }
}

template <typename List>
void BM_ReleaseReq(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  auto list = std::make_unique<List>(theApp());
  Fill(state, *list, count, /*newest_finished=*/true);
  for (auto _ : state) {
    if (!list->ReleaseReq(count)) state.SkipWithError("newest task not found");
    list->AddTask(MakeTask(count, /*finished=*/true));
  }
}

template <typename List>
void BM_ExecReqListing(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  auto list = std::make_unique<List>(theApp());
  Fill(state, *list, count, /*newest_finished=*/true);
  auto task = MakeTask(count + 1, /*finished=*/false);
  for (auto _ : state) {
    list->AddTask(task);
    if (!list->RemoveTask(task.get())) state.SkipWithError("not listed");
  }
}

template <typename List>
void BM_PurgeTick(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  auto list = std::make_unique<List>(theApp());
  Fill(state, *list, count, /*newest_finished=*/true);
  for (auto _ : state) list->OnTimer();
}

// Lists `count` tasks one by one into an empty list and reports the longest
// single AddTask: the index grows its table in steps, each one a pause for
// the ExecReq that triggers it.
template <typename List>
void BM_GrowList(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  std::vector<std::shared_ptr<CBEKTask>> tasks;
  tasks.reserve(count);
  for (uint32_t cookie = 1; cookie <= count; ++cookie) {
    tasks.push_back(MakeTask(cookie, true));
  }
  double longest_us = 0;
  for (auto _ : state) {
    auto list = std::make_unique<List>(theApp());
    for (const auto& task : tasks) {
      const auto start = std::chrono::steady_clock::now();
      list->AddTask(task);
      const std::chrono::duration<double, std::micro> took =
          std::chrono::steady_clock::now() - start;
      if (took.count() > longest_us) longest_us = took.count();
    }
    state.PauseTiming();
    list.reset();
    state.ResumeTiming();
  }
  state.counters["longest_add_us"] = longest_us;
}

#define BEK_TASK_LIST_BENCH(name)                                              \
  BENCHMARK_TEMPLATE(name, LinearTaskList)->Arg(10)->Arg(10000)->Arg(1000000); \
  BENCHMARK_TEMPLATE(name, CBEKMgr)->Arg(10)->Arg(10000)->Arg(1000000)

BEK_TASK_LIST_BENCH(BM_Cancel);
BEK_TASK_LIST_BENCH(BM_ReleaseReq);
BEK_TASK_LIST_BENCH(BM_ExecReqListing);
BENCHMARK_TEMPLATE(BM_GrowList, LinearTaskList)
    ->Arg(1000000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_GrowList, CBEKMgr)
    ->Arg(1000000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_PurgeTick, LinearTaskList)
    ->Arg(10)
    ->Arg(10000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_PurgeTick, CBEKMgr)
    ->Arg(10)
    ->Arg(10000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bek

BENCHMARK_MAIN();
