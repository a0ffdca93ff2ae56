/*
 * Keeps a shared task alive while running it.
 */
#include "request/bek_request.h"

#include <utility>

#include "request/bek_task.h"

namespace bek {

CBEKRequest::CBEKRequest(std::shared_ptr<CBEKTask> task)
    : task_(std::move(task)) {}

CBEKRequest::~CBEKRequest() = default;

// Run also returns 0 without an item or owner.
int CBEKRequest::Execute() { return task_ ? task_->Run() : 0; }

}  // namespace bek
