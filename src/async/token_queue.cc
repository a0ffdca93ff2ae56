/*
 * Passes sole ownership of tokens in and out of a deque: each taking method moves the pointer out
 * first, then erases the emptied slot, so the caller alone holds the token.
 */
#include "async/token_queue.h"

#include <algorithm>
#include <utility>

namespace bek {

CTokenQueue::CTokenQueue() = default;

CTokenQueue::~CTokenQueue() = default;

void CTokenQueue::PushBack(std::unique_ptr<CToken> token) {
  // Keeping null out here lets the searches below dereference every element unchecked.
  if (token) tokens_.push_back(std::move(token));
}

std::unique_ptr<CToken> CTokenQueue::PopFront() {
  if (tokens_.empty()) return nullptr;
  std::unique_ptr<CToken> token = std::move(tokens_.front());
  tokens_.pop_front();
  return token;
}

std::unique_ptr<CToken> CTokenQueue::TakeByTask(const IAsyncTask* task) {
  // The scan runs from the front, so of several tokens for one task the earliest queued goes
  // first; the others keep their order.
  auto it = std::find_if(tokens_.begin(), tokens_.end(),
                         [task](const std::unique_ptr<CToken>& token) {
                           return token->GetTask() == task;
                         });
  if (it == tokens_.end()) return nullptr;
  std::unique_ptr<CToken> token = std::move(*it);
  tokens_.erase(it);
  return token;
}

std::unique_ptr<CToken> CTokenQueue::TakeByQueryId(std::string_view query_id) {
  auto it = std::find_if(tokens_.begin(), tokens_.end(),
                         [query_id](const std::unique_ptr<CToken>& token) {
                           return token->GetResult().query_id() == query_id;
                         });
  if (it == tokens_.end()) return nullptr;
  std::unique_ptr<CToken> token = std::move(*it);
  tokens_.erase(it);
  return token;
}

void CTokenQueue::Clear() { tokens_.clear(); }

}  // namespace bek
