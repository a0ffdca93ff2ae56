/*
 * Builds status and table answers by appending to a string: the Append helpers emit integers low
 * byte first, and the two Body functions chain them in layout order. Sizes are taken as given, so
 * callers must meet the header's REQUIRES lines.
 */
#include "bek-server/wire.h"

namespace bek::server {

void AppendInt32(std::string& out, int32_t value) {
  // Shifting the unsigned copy keeps negative values well defined; 258 (0x102) comes out as 02 01
  // 00 00.
  const auto bits = static_cast<uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((bits >> shift) & 0xFF));
  }
}

void AppendUint16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void AppendInt16(std::string& out, int16_t value) {
  AppendUint16(out, static_cast<uint16_t>(value));
}

std::string StatusBody(std::string_view status, std::string_view payload) {
  std::string body;
  body.reserve(8 + payload.size());
  body.append(status);
  AppendInt32(body, static_cast<int32_t>(payload.size()));
  body.append(payload);
  return body;
}

std::string TableBody(std::string_view status, Expiry expiry,
                      const std::vector<TableRecord>& records) {
  std::size_t total = kTableHeaderSize;
  for (const TableRecord& record : records) {
    total += kRecordHeaderSize + record.data.size();
  }
  std::string body;
  body.reserve(total);
  body.append(status);
  AppendInt32(body, expiry.date);
  AppendUint16(body, expiry.time);
  AppendInt16(body, static_cast<int16_t>(records.size()));
  AppendInt32(body, 0);
  for (const TableRecord& record : records) {
    std::string id = record.field;
    // Pads a short id to the fixed width, so "BAL" becomes "BAL\0" and the following numbers keep
    // their offsets.
    id.resize(kFieldIdSize, '\0');
    body.append(id);
    AppendInt32(body, 0);
    AppendInt32(body, static_cast<int32_t>(record.data.size()));
    body.append(record.data);
  }
  return body;
}

}  // namespace bek::server
