/*
 * Checks the queue that keeps tokens in arrival order and owns them until they are taken out.
 * Follow builds a task with a token bound to it and lets the token parse a pending answer, so that
 * it carries a query id. A test then moves the token in and compares what comes out with the raw
 * address it kept. Tokens leave from the front, by task or by query id, or are destroyed along
 * with the queue.
 */
#include "async/token_queue.h"

// Needs the command dispatcher (CBEKItem::Dispatch, CallService and
// commands/url_encode.h); until it is part of the tree this file is left out
// of the build.
#if __has_include("commands/url_encode.h")

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "async/token.h"
#include "async_fixture.h"
#include "request/bek_task.h"

namespace bek {
namespace {

// Counts its destructions, so a test sees which tokens the queue destroyed.
class CountedToken : public CToken {
 public:
  explicit CountedToken(int* destroyed)
      : CToken(nullptr), destroyed_(destroyed) {}
  // Reached through unique_ptr<CToken>, so the count depends on a virtual base destructor;
  // override makes the compiler insist on one.
  ~CountedToken() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

// A query task whose token has taken the pending answer with `query_id`.
struct Followed {
  // Declared before token so that on destruction the token goes first, while the task it is bound
  // to still exists.
  std::unique_ptr<CBEKTask> task;
  std::unique_ptr<CToken> token;
  // Owns nothing; it keeps the address for comparison after the token has been moved away.
  CToken* raw = nullptr;
};

Followed Follow(const std::string& query_id, int* destroyed = nullptr) {
  Followed f;
  f.task = std::make_unique<CBEKTask>(nullptr);
  f.task->SetCmd(4);
  // The parameters must be set before Bind, which takes the key from the fourth one. The pending
  // answer later replaces that parameter with the query id and moves the command from 4 to 5.
  f.task->SetParams({"s", "b", "a", "AB"});
  if (destroyed != nullptr) {
    f.token = std::make_unique<CountedToken>(destroyed);
  } else {
    f.token = std::make_unique<CToken>(nullptr);
  }
  f.token->Bind(f.task.get());
  if (!query_id.empty()) {
    const std::string body = async_testing::Body("0010", query_id);
    f.token->ParseResponse(reinterpret_cast<const unsigned char*>(body.data()),
                           static_cast<int32_t>(body.size()));
  }
  f.raw = f.token.get();
  return f;
}

TEST(TokenQueueTest, PushBackAndPopFrontKeepOrder) {
  CTokenQueue queue;
  EXPECT_EQ(queue.PopFront(), nullptr);
  Followed a = Follow("A");
  Followed b = Follow("B");
  Followed c = Follow("C");
  queue.PushBack(std::move(a.token));
  queue.PushBack(std::move(b.token));
  // A null token is not stored: four pushes leave a size of 3.
  queue.PushBack(nullptr);
  queue.PushBack(std::move(c.token));
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.PopFront().get(), a.raw);
  EXPECT_EQ(queue.PopFront().get(), b.raw);
  EXPECT_EQ(queue.PopFront().get(), c.raw);
  EXPECT_EQ(queue.PopFront(), nullptr);
  EXPECT_TRUE(queue.empty());
}

TEST(TokenQueueTest, TakeByTaskComparesIdentity) {
  CTokenQueue queue;
  Followed a = Follow("A");
  Followed b = Follow("B");
  CBEKTask* b_task = b.task.get();
  queue.PushBack(std::move(a.token));
  queue.PushBack(std::move(b.token));

  // A task equal in every field but another object matches nothing.
  CBEKTask look_alike(nullptr);
  look_alike.SetCmd(b_task->GetCmd());
  look_alike.SetParams(b_task->GetParams());
  EXPECT_EQ(queue.TakeByTask(&look_alike), nullptr);
  EXPECT_EQ(queue.TakeByTask(nullptr), nullptr);

  EXPECT_EQ(queue.TakeByTask(b_task).get(), b.raw);
  EXPECT_EQ(queue.TakeByTask(b_task), nullptr);
  EXPECT_EQ(queue.size(), 1u);
}

TEST(TokenQueueTest, TakeByTaskTakesTheFirstOfTwo) {
  CTokenQueue queue;
  Followed a = Follow("A");
  auto second = std::make_unique<CToken>(nullptr);
  second->Bind(a.task.get());
  CToken* second_raw = second.get();
  queue.PushBack(std::move(a.token));
  queue.PushBack(std::move(second));
  EXPECT_EQ(queue.TakeByTask(a.task.get()).get(), a.raw);
  EXPECT_EQ(queue.TakeByTask(a.task.get()).get(), second_raw);
}

TEST(TokenQueueTest, TakeByQueryIdIsExact) {
  CTokenQueue queue;
  Followed q7 = Follow("Q7");
  Followed q70 = Follow("Q70");
  Followed q7_again = Follow("Q7");
  // Q70 goes in first, so a match by prefix would return it for "Q7". Of two equal ids, the one
  // nearer the front comes out first.
  queue.PushBack(std::move(q70.token));
  queue.PushBack(std::move(q7.token));
  queue.PushBack(std::move(q7_again.token));
  for (const char* miss : {"q7", "Q", "Q7 ", "", "Q700"}) {
    SCOPED_TRACE(miss);
    EXPECT_EQ(queue.TakeByQueryId(miss), nullptr);
  }
  EXPECT_EQ(queue.TakeByQueryId("Q7").get(), q7.raw);
  EXPECT_EQ(queue.TakeByQueryId("Q7").get(), q7_again.raw);
  EXPECT_EQ(queue.TakeByQueryId("Q7"), nullptr);
  EXPECT_EQ(queue.TakeByQueryId("Q70").get(), q70.raw);
}

TEST(TokenQueueTest, DestroyingTheQueueDestroysItsTokens) {
  int destroyed = 0;
  Followed a = Follow("A", &destroyed);
  Followed b = Follow("B", &destroyed);
  Followed c = Follow("C", &destroyed);
  {
    CTokenQueue queue;
    queue.PushBack(std::move(a.token));
    queue.PushBack(std::move(b.token));
    queue.PushBack(std::move(c.token));
    // Popping hands over ownership, so reset() destroys one token at once. Leaving the scope
    // destroys the other two, which makes 3.
    queue.PopFront().reset();
    EXPECT_EQ(destroyed, 1);
  }
  EXPECT_EQ(destroyed, 3);
}

TEST(TokenQueueTest, ClearDestroysEveryToken) {
  int destroyed = 0;
  Followed a = Follow("A", &destroyed);
  Followed b = Follow("B", &destroyed);
  CTokenQueue queue;
  queue.PushBack(std::move(a.token));
  queue.PushBack(std::move(b.token));
  queue.Clear();
  EXPECT_EQ(destroyed, 2);
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace bek

#endif  // __has_include("commands/url_encode.h")
