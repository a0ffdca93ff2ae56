// The ordered set of tokens the token poll manager follows.
#ifndef BEKOBJ_ASYNC_TOKEN_QUEUE_H_
#define BEKOBJ_ASYNC_TOKEN_QUEUE_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <string_view>

#include "async/token.h"

namespace bek {

class IAsyncTask;

// Owns its tokens; destroying the queue destroys every token still in it.
// No lock: its owner (CTokenPeakMgr) guards it with its own lock.
class CTokenQueue {
 public:
  CTokenQueue();
  virtual ~CTokenQueue();
  CTokenQueue(const CTokenQueue&) = delete;
  CTokenQueue& operator=(const CTokenQueue&) = delete;

  // Appends at the end; a null token is ignored.
  void PushBack(std::unique_ptr<CToken> token);
  // The first token, or null when the queue is empty.
  std::unique_ptr<CToken> PopFront();
  // The first token bound to `task` (by identity), or null.
  std::unique_ptr<CToken> TakeByTask(const IAsyncTask* task);
  // The first token whose query id equals `query_id` exactly, or null.
  std::unique_ptr<CToken> TakeByQueryId(std::string_view query_id);
  // Destroys every token.
  void Clear();
  // Exchanges the tokens of the two queues.
  void Swap(CTokenQueue& other) noexcept { tokens_.swap(other.tokens_); }

  size_t size() const { return tokens_.size(); }
  bool empty() const { return tokens_.empty(); }

 private:
  std::deque<std::unique_ptr<CToken>> tokens_;
};

}  // namespace bek

#endif  // BEKOBJ_ASYNC_TOKEN_QUEUE_H_
