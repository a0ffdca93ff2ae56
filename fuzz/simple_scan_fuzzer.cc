// Arbitrary bytes as a document: whatever the plain-document scan reads, a
// pugixml load with the engine's options and its unambiguous walk must
// accept and read as the same nodes, attributes and texts, in the same order
// and at the same depths. A text the scan declines is left to the load.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "support/xml_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<bek::testing::XmlEvents> scanned =
      bek::testing::ScannedEvents(text);
  if (!scanned) return 0;
  const std::optional<bek::testing::XmlEvents> loaded =
      bek::testing::LoadedEvents(text);
  if (!loaded || *loaded != *scanned) std::abort();
  return 0;
}
