// Byte arrays into D-Bus messages in one step.
#ifndef BEK_TOOLS_BEKOBJ_HOST_BYTE_ARRAY_H_
#define BEK_TOOLS_BEKOBJ_HOST_BYTE_ARRAY_H_

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <vector>

namespace bek::host {

// Appends `bytes` to `message` as one "ay" argument. sdbus-c++ (1.2) writes
// a vector element by element, about 1 ms per 64 KiB on the bus loop; this
// hands the whole block to sd-bus's own sd_bus_message_append_array (found
// in the libsystemd that sdbus-c++ has loaded), and falls back to the
// element-wise way when that is not there. Throws sdbus::Error as
// Message::operator<< does. The loop's thread, like every message.
void AppendByteArray(sdbus::Message& message, const std::vector<uint8_t>& bytes);

}  // namespace bek::host

#endif  // BEK_TOOLS_BEKOBJ_HOST_BYTE_ARRAY_H_
