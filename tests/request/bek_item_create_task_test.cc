/*
 * Checks how request XML becomes a task through CBEKItem::CreateTask, and how a task's state flags
 * behave under concurrent access. Accepted text must yield a task bound to its item, with command
 * and parameters filled in, while rejected text must yield false and a null pointer. The threaded
 * tests release their threads together through a latch and judge shared atomics after the joins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "request/bek_item.h"
#include "request/bek_task.h"

namespace bek {
namespace {

TEST(CreateTaskTest, AcceptedTextGivesTaskOfThisItem) {
  CBEKItem item(nullptr);
  std::unique_ptr<CBEKTask> task;
  ASSERT_TRUE(item.CreateTask(
      "<Request Cmd=\"3\"><Parameters Count=\"2\"><P0>first</P0>"
      "<P1>second</P1></Parameters></Request>",
      task));
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->GetItem(), &item);
  EXPECT_EQ(task->GetCmd(), 3);
  // Nothing here sets a cookie, so 1 is the value a new task starts with.
  EXPECT_EQ(task->GetCookie(), 1u);
  EXPECT_EQ(task->GetParams(), (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(task->IsCancelled());
  EXPECT_FALSE(task->IsReleased());
  EXPECT_FALSE(task->IsFinished());
  EXPECT_EQ(task->Run(), 0);  // the item has no manager
}

TEST(CreateTaskTest, RejectedTextLeavesNoTask) {
  CBEKItem item(nullptr);
  // In order: no text, no Cmd, a Cmd that is not a number, a negative parameter count, and an
  // element left unclosed.
  const char* texts[] = {"", "<Request/>", "<Request Cmd=\"abc\"/>",
                         ("<Request Cmd=\"1\"><Parameters Count=\"-1\"/>"
                          "</Request>"),
                         "<Request Cmd=\"1\">"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Whatever the out value held before is gone, and nothing replaces it.
    auto task = std::make_unique<CBEKTask>(&item);
    EXPECT_FALSE(item.CreateTask(text, task));
    EXPECT_EQ(task, nullptr);
  }
}

// Requests are parsed on the host's calling threads, many at once, each with
// its own document. Run under TSan and ASan.
TEST(CreateTaskTest, ParallelParsing) {
  constexpr int kThreads = 8;
  constexpr int kRequestsPerThread = 1250;  // 10,000 in all
  CBEKItem item(nullptr);
  std::latch start(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRequestsPerThread; ++i) {
        // Unique across threads, so a task carrying another thread's command shows up: t=2, i=3
        // gives 2503.
        const int n = t * kRequestsPerThread + i;
        const std::string p0 =
            "thread" + std::to_string(t) + "&amp;" + std::to_string(i);
        std::string text;
        // Every fifth request is malformed, 250 of each thread's 1250, so failing and succeeding
        // parses overlap.
        const bool valid = n % 5 != 0;
        if (valid) {
          // The parameters cover an escaped ampersand, plain text, text inside a child element,
          // CDATA and a two-byte UTF-8 character.
          text = "<Request Cmd=\"" + std::to_string(n) +
                 "\"><Parameters Count=\"5\"><P0>" + p0 +
                 "</P0><P1>b</P1><P2><x>c</x></P2><P3><![CDATA[d]]></P3>"
                 "<P4>\xC3\xA9</P4></Parameters></Request>";
        } else {
          // Digits followed by a letter, such as "5x", must be refused, not read as 5.
          text = "<Request Cmd=\"" + std::to_string(n) + "x\"/>";
        }
        std::unique_ptr<CBEKTask> task;
        const bool ok = item.CreateTask(text, task);
        // The return value and the pointer must agree; the continue also keeps a null task from
        // being dereferenced below.
        if (ok != valid || (task != nullptr) != valid) {
          ++wrong;
          continue;
        }
        if (!valid) continue;
        const std::vector<std::string> expected{
            "thread" + std::to_string(t) + "&" + std::to_string(i), "b", "c",
            "d", "\xC3\xA9"};
        if (task->GetCmd() != n || task->GetParams() != expected ||
            task->GetItem() != &item) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Flags are set and read from several threads at once; each access alone
// takes the flag lock.
TEST(CreateTaskTest, FlagsAcrossThreads) {
  CBEKTask task(nullptr);
  // Counts setter, reader and this thread, so all three must arrive or the others wait forever.
  std::latch start(3);
  std::atomic<bool> saw_unset_after_set{false};
  std::thread setter([&] {
    start.arrive_and_wait();
    task.SetCancelled();
    task.SetReleased();
    task.SetFinished();
  });
  std::thread reader([&] {
    start.arrive_and_wait();
    bool seen = false;
    // The bound ends the loop even if the reader never sees the finished flag.
    for (int i = 0; i < 100000 && !seen; ++i) {
      // Finished is read first because it is set last; reading the others earlier could catch them
      // legitimately unset.
      const bool finished = task.IsFinished();
      if (finished) {
        seen = true;
        // Set before finished on the setter thread, so visible now.
        if (!task.IsCancelled() || !task.IsReleased())
          saw_unset_after_set = true;
      }
    }
  });
  start.arrive_and_wait();
  setter.join();
  reader.join();
  EXPECT_FALSE(saw_unset_after_set.load());
  EXPECT_TRUE(task.IsCancelled());
  EXPECT_TRUE(task.IsReleased());
  EXPECT_TRUE(task.IsFinished());
}

}  // namespace
}  // namespace bek
