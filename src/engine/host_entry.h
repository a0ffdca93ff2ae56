// The last line of defence of the exported entry points: nothing the engine
// throws (in practice, memory running out) reaches the host.
#ifndef BEKOBJ_ENGINE_HOST_ENTRY_H_
#define BEKOBJ_ENGINE_HOST_ENTRY_H_

namespace bek {

// Runs `body` on the calling (host) thread and returns its answer, or
// `failed` when it throws: the answer the entry point gives for a request it
// could not carry out. The layers below catch only where a failure has an
// answer of its own (a result code, a log line, an undo step).
template <typename R, typename Body>
R HostEntry(R failed, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return failed;
  }
}

}  // namespace bek

#endif  // BEKOBJ_ENGINE_HOST_ENTRY_H_
