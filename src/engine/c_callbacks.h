// The C callbacks of BEKAddNotifyCallback, as sinks of the notification
// manager.
#ifndef BEKOBJ_ENGINE_C_CALLBACKS_H_
#define BEKOBJ_ENGINE_C_CALLBACKS_H_

#include <cstdint>

#include "bekobj/bekobj.h"

namespace bek {

class CNotifyMgr;

// Registers `callback` with `context` in `mgr` as an in-process sink and
// writes its cookie. The sink is owned here, per manager, until it is
// removed or its manager is forgotten. S_OK, or S_FALSE when no sink could
// be made. Host threads (and callbacks), never under a lock.
int32_t AddCallbackSink(CNotifyMgr& mgr, BEKNotifyCallback callback,
                        void* context, uint32_t* cookie);

// Removes the sink registered in `mgr` under `cookie` by AddCallbackSink.
// Removed from outside a delivery, the sink is freed at once (RemoveSink has
// waited for every delivery that could call it); from inside one it is kept
// until ForgetCallbackSinks, as a delivery on another thread may still call
// it. S_OK, or S_FALSE when `mgr` holds no such callback.
int32_t RemoveCallbackSink(CNotifyMgr& mgr, uint32_t cookie);

// Frees every sink made for `mgr`. Called by teardown once `mgr` is
// destroyed (never for a manager it parks: an abandoned thread may still
// deliver through it).
void ForgetCallbackSinks(const CNotifyMgr* mgr);

}  // namespace bek

#endif  // BEKOBJ_ENGINE_C_CALLBACKS_H_
