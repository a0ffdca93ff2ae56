#include "request/bek_mgr.h"

namespace bek {

int CBEKMgr::Process(CBEKTask*) { return 0; }

}  // namespace bek
