// The host's own diagnostics: one line per event on standard error. Request
// texts and result data are never written.
#ifndef BEK_TOOLS_BEKOBJ_HOST_HOST_LOG_H_
#define BEK_TOOLS_BEKOBJ_HOST_HOST_LOG_H_

namespace bek::host {

// printf-style; any thread.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace bek::host

#endif  // BEK_TOOLS_BEKOBJ_HOST_HOST_LOG_H_
