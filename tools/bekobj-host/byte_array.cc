#include "byte_array.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

namespace bek::host {
namespace {

// sd-bus's message behind an sdbus-c++ message: the base keeps it in a
// protected member, reached here through a pointer to member formed in a
// derived class (no object of it is ever made).
struct RawMessage : sdbus::Message {
  static void* Of(sdbus::Message& message) {
    return message.*(&RawMessage::msg_);
  }
};

// int sd_bus_message_append_array(sd_bus_message*, char type,
//                                 const void* ptr, size_t size)
using AppendArray = int (*)(void*, char, const void*, std::size_t);

AppendArray FindAppendArray() {
  void* symbol = ::dlsym(RTLD_DEFAULT, "sd_bus_message_append_array");
  AppendArray function = nullptr;
  static_assert(sizeof symbol == sizeof function);
  std::memcpy(&function, &symbol, sizeof function);
  return function;
}

}  // namespace

void AppendByteArray(sdbus::Message& message,
                     const std::vector<uint8_t>& bytes) {
  static const AppendArray append = FindAppendArray();
  if (append == nullptr) {
    message << bytes;
    return;
  }
  const int status =
      append(RawMessage::Of(message), 'y', bytes.data(), bytes.size());
  if (status < 0) {
    throw sdbus::Error("org.freedesktop.DBus.Error.Failed",
                       std::string("cannot append a byte array: ") +
                           std::strerror(-status));
  }
}

}  // namespace bek::host
