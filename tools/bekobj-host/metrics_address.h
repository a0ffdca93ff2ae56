// The address of bekobj-host's --metrics switch.
#ifndef BEK_TOOLS_BEKOBJ_HOST_METRICS_ADDRESS_H_
#define BEK_TOOLS_BEKOBJ_HOST_METRICS_ADDRESS_H_

#include <optional>
#include <string>
#include <string_view>

namespace bek::host {

// Where --metrics serves: "HOST:PORT", "[IPV6]:PORT", or ":PORT" for the
// loopback address. Nothing when `text` is none of these (a port from 0 to
// 65535 is required; 0 takes any free port). The result is the listening
// address in the form the exposer takes.
std::optional<std::string> MetricsListenAddress(std::string_view text);

}  // namespace bek::host

#endif  // BEK_TOOLS_BEKOBJ_HOST_METRICS_ADDRESS_H_
