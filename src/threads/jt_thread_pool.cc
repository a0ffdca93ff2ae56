#include "threads/jt_thread_pool.h"

namespace bek {

bool CJTThreadPool::CreatePool(int) { return false; }
bool CJTThreadPool::StartPool() { return false; }
void CJTThreadPool::StopPool() {}
bool CJTThreadPool::QueueRequest(std::unique_ptr<CRequest>&) { return false; }

}  // namespace bek
