// Work items for the pool tests that record what happens to them.
#ifndef BEKOBJ_TESTS_THREADS_TEST_ITEMS_H_
#define BEKOBJ_TESTS_THREADS_TEST_ITEMS_H_

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "threads/request.h"
#include "threads/sync_helpers.h"

namespace bek::testing {

// What a set of items did: how many ran and were destroyed, in which order
// they started.
struct Tally {
  Counter executed;
  Counter destroyed;

  void NoteStart(int id) {
    std::lock_guard<std::mutex> guard(lock);
    started.push_back(id);
  }
  std::vector<int> Started() {
    std::lock_guard<std::mutex> guard(lock);
    return started;
  }

  std::mutex lock;
  std::vector<int> started;  // Guarded by lock.
};

class TestItem : public CRequest {
 public:
  TestItem(Tally* tally, int id, std::function<void()> body = {})
      : tally_(tally), id_(id), body_(std::move(body)) {}
  ~TestItem() override { tally_->destroyed.Add(); }

  int Execute() override {
    tally_->NoteStart(id_);
    if (body_) body_();
    tally_->executed.Add();
    return 0;
  }

 private:
  Tally* const tally_;
  const int id_;
  const std::function<void()> body_;
};

inline std::unique_ptr<CRequest> MakeItem(Tally* tally, int id,
                                          std::function<void()> body = {}) {
  return std::make_unique<TestItem>(tally, id, std::move(body));
}

}  // namespace bek::testing

#endif  // BEKOBJ_TESTS_THREADS_TEST_ITEMS_H_
