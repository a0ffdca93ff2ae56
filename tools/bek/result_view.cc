/*
 * Decodes the engine's result blocks and renders bytes as text, hex or JSON. The decoders check
 * the length before they read, compare a declared size with the bytes present, and return nothing
 * when the two disagree. The text side rests on Utf8SequenceLength: LooksLikeText uses it to tell
 * text from binary, JsonString to replace invalid bytes, and Preview to cut between characters.
 */
#include "result_view.h"

#include <bekobj/bekobj.h>

#include <cstdio>

namespace bek::cli {
namespace {

// Assembled byte by byte from little-endian order, so host byte order and alignment do not matter:
// 2c 01 00 00 gives 300. The casts come before the shifts so that the top byte is not shifted into
// the sign bit of an int.
int32_t ReadInt32(const uint8_t* p) {
  const uint32_t value =
      static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
      static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  return static_cast<int32_t>(value);
}

uint16_t ReadUint16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// A fixed-size text field up to its first zero byte.
std::string FixedText(const uint8_t* p, std::size_t size) {
  // A field that fills its whole width has no zero byte, so size has to bound the scan as well.
  std::size_t n = 0;
  while (n < size && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

// The lead byte gives the length and the top bits, and each later byte adds six more. For e2 82
// ac, cp goes 0x2, 0x82, 0x20ac, and the result is 3.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t n;
  uint32_t cp;
  if ((b0 & 0xe0) == 0xc0) {
    n = 2;
    cp = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3;
    cp = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end of a sequence that is cut
  // short.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3f);
  }
  // Indexed by n: the smallest code point that needs that many bytes. c0 80 decodes to 0 with n =
  // 2, which is below 0x80, so it is refused as overlong.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return n;
}

std::string_view ResultCodeName(int32_t result) {
  switch (result) {
    case bek::Ok:
      return "Ok";
    case bek::NoResponse:
      return "NoResponse";
    case bek::BadParameters:
      return "BadParameters";
    case bek::HttpError:
      return "HttpError";
    case bek::NotConnected:
      return "NotConnected";
    case bek::NotPerformed:
      return "NotPerformed";
    case bek::AccountDenied:
      return "AccountDenied";
    default:
      return "Unknown";
  }
}

int ExitCodeForResult(int32_t result) {
  if (result == bek::Ok) return kExitOk;
  // Code 4 exits as 14, and code 19 as 29, just below kExitOtherResult.
  if (result >= 1 && result <= 19) return kExitResultBase + result;
  return kExitOtherResult;
}

std::optional<StatusBody> DecodeStatusBody(const uint8_t* data,
                                           std::size_t length) {
  if (data == nullptr || length < 8) return std::nullopt;
  const int32_t declared = ReadInt32(data + 4);
  // The sign is tested before the cast, which would turn a negative length into a huge one. A
  // block of 13 bytes has to declare exactly 5.
  if (declared < 0 || static_cast<std::size_t>(declared) != length - 8) {
    return std::nullopt;
  }
  StatusBody body;
  // All four bytes are kept, zeros included, unlike the table status, which FixedText ends at its
  // first zero.
  body.status.assign(reinterpret_cast<const char*>(data), 4);
  body.payload.assign(data + 8, data + length);
  return body;
}

std::optional<TableResult> DecodeTableResult(const uint8_t* data,
                                             std::size_t length,
                                             std::string* error) {
  auto fail = [error](std::string why) -> std::optional<TableResult> {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
  };
  constexpr std::size_t kHeader = 16;
  constexpr std::size_t kRecordHeader = 12;
  if (data == nullptr || length < kHeader) {
    return fail("block of " + std::to_string(length) +
                " bytes is shorter than the 16-byte header");
  }
  TableResult table;
  table.status = FixedText(data, 4);
  table.expiry_date = ReadInt32(data + 4);
  table.expiry_time = ReadUint16(data + 8);
  table.piece_count = ReadUint16(data + 10);
  table.total_length = ReadInt32(data + 12);
  if (table.total_length < 0 ||
      static_cast<std::size_t>(table.total_length) != length - kHeader) {
    return fail("header gives " + std::to_string(table.total_length) +
                " bytes of pieces, the block holds " +
                std::to_string(length - kHeader));
  }
  std::size_t at = kHeader;
  while (at < length) {
    if (length - at < kRecordHeader) {
      return fail("record at offset " + std::to_string(at) +
                  " is cut off inside its 12-byte header");
    }
    const int32_t size = ReadInt32(data + at + 8);
    // The size is compared with what is left rather than added to the offset, so a large value
    // cannot wrap around. The check above ensures that at least 12 bytes are left, which keeps the
    // subtraction from wrapping too.
    if (size < 0 ||
        static_cast<std::size_t>(size) > length - at - kRecordHeader) {
      return fail("record at offset " + std::to_string(at) + " declares " +
                  std::to_string(size) +
                  " data bytes, past the end of the block");
    }
    TableRecord record;
    record.field = FixedText(data + at, 4);
    record.reserved = static_cast<uint32_t>(ReadInt32(data + at + 4));
    record.data.assign(data + at + kRecordHeader,
                       data + at + kRecordHeader + size);
    table.records.push_back(std::move(record));
    // Records follow each other without padding: one at offset 16 with 3 data bytes puts the next
    // at 31. Even a size of 0 advances by 12, so the loop ends.
    at += kRecordHeader + static_cast<std::size_t>(size);
  }
  // Fewer records than pieces is normal, more is not. The check also keeps the subtraction below
  // from wrapping: 5 pieces with 3 records leave 2 empty ones.
  if (table.records.size() > table.piece_count) {
    return fail("header counts " + std::to_string(table.piece_count) +
                " pieces, the block holds " +
                std::to_string(table.records.size()) + " records");
  }
  table.empty_pieces = table.piece_count - table.records.size();
  return table;
}

std::optional<AsyncData> DecodeAsyncData(const uint8_t* data,
                                         std::size_t length) {
  // A block of exactly 4 bytes is accepted and has an empty payload.
  if (data == nullptr || length < 4) return std::nullopt;
  AsyncData out;
  out.key = FixedText(data, 4);
  out.payload.assign(data + 4, data + length);
  return out;
}

// Empty input counts as text, so Preview shows it as a pair of quotes.
bool LooksLikeText(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
    if (b == 0x7f) return false;
    const std::size_t n = Utf8SequenceLength(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string HexString(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

std::string HexPreview(std::string_view bytes, std::size_t max_bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  const std::size_t shown = bytes.size() < max_bytes ? bytes.size() : max_bytes;
  for (std::size_t i = 0; i < shown; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (i > 0) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  // Five bytes starting 61 62 with a limit of 2 read "61 62 ... (3 more)".
  if (shown < bytes.size()) {
    out += " ... (" + std::to_string(bytes.size() - shown) + " more)";
  }
  return out;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      const std::size_t n = Utf8SequenceLength(text, i);
      if (n == 0) {
        out += "\\ufffd";
        // Only one byte is skipped, so that a valid character right after a bad byte survives: c3
        // 41 becomes U+FFFD followed by A.
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20 || b == 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", b);
          out += escape;
        } else {
          out += static_cast<char>(b);
        }
    }
    ++i;
  }
  out += "\"";
  return out;
}

std::string Preview(std::string_view bytes, std::size_t max_chars) {
  // A byte takes about three characters in hex with its space, so a max_chars of 40 shows up to 14
  // bytes.
  if (!LooksLikeText(bytes)) return HexPreview(bytes, max_chars / 3 + 1);
  // Text holds no byte that JsonString would write as \uXXXX or U+FFFD, so
  // its quoting is the plain C-style one. The cut keeps the character that
  // reaches `max_chars` whole.
  std::size_t cut = 0;
  // LooksLikeText has accepted the bytes, so each step is at least 1 and the loop ends. With a
  // limit of 3, two-byte characters stop at 4.
  while (cut < bytes.size() && cut < max_chars) {
    cut += Utf8SequenceLength(bytes, cut);
  }
  std::string out = JsonString(bytes.substr(0, cut));
  if (cut < bytes.size()) out += "...";
  return out;
}

std::string FormatExpiry(int32_t date, uint16_t time) {
  if (date == 0 || time == 0) return "none";
  // The numbers are split by decimal digits: 20250131 gives 2025, 1 and 31, and 1230 gives 12 and
  // 30. A time of 1275 has minute 75, so both numbers are printed raw.
  const int year = date / 10000;
  const int month = date / 100 % 100;
  const int day = date % 100;
  const int hour = time / 100;
  const int minute = time % 100;
  if (date < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59) {
    return std::to_string(date) + " " + std::to_string(time);
  }
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", year, month, day,
                hour, minute);
  return text;
}

}  // namespace bek::cli
