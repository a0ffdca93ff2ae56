/*
 * Turns the raw bytes of a server answer into a token status, and where the answer has them, data
 * or a query id in a CTokenResult. CreateParser picks the parser by command; its Parse has
 * ReadFrame check the header against the body, then Classify map the status text, and only then
 * touches the payload. Parse's return value and the status are separate: an unknown status text
 * gives kTokenFailed but still returns true.
 */
#include "async/token_parser.h"

#include <bekobj/bekobj.h>

#include <cstring>
#include <new>

#include "base/little_endian.h"

namespace bek {
namespace {

constexpr int32_t kStatusSize = 4;
constexpr int32_t kHeaderSize = 8;

// The parts of a response that the header describes, all inside the body.
struct Frame {
  std::string_view status_text;  // empty for a body under 4 bytes
  const unsigned char* payload = nullptr;
  int32_t payload_length = 0;  // L; 0 for a body under 8 bytes
  bool length_ok = true;       // false when L does not fit the body
};

Frame ReadFrame(const unsigned char* body, int32_t length) {
  Frame frame;
  // A null body is read as length 0, so the pointer is never followed. The empty status text that
  // results matches no known text and is classified as kTokenFailed.
  if (body == nullptr || length < 0) length = 0;
  if (length >= kStatusSize) {
    frame.status_text =
        std::string_view(reinterpret_cast<const char*>(body), kStatusSize);
  }
  if (length < kHeaderSize) return frame;
  const int32_t l = static_cast<int32_t>(ReadLE32(body + 4));
  // Subtracting from length, which is at least 8 here, cannot overflow, whereas adding 8 to a huge
  // L could. With a 20-byte body, L = 12 just fits and L = 13 is rejected; length bytes of FF FF
  // FF FF read as -1 and are rejected by the first test.
  if (l < 0 || l > length - kHeaderSize) {
    frame.length_ok = false;
    return frame;
  }
  frame.payload = body + kHeaderSize;
  frame.payload_length = l;
  return frame;
}

// Key followed by the payload, into result. False when out of memory.
bool StoreData(const Frame& frame, CTokenResult& result) {
  const int32_t total = frame.payload_length + CTokenResult::kKeySize;
  std::unique_ptr<unsigned char[]> data(
      new (std::nothrow) unsigned char[total]);
  // The status set by the caller stays ready here, so only the false return tells that the data is
  // absent; CToken::ParseResponse turns it into kTokenFailed.
  if (!data) return false;
  std::memcpy(data.get(), result.key(), CTokenResult::kKeySize);
  std::memcpy(data.get() + CTokenResult::kKeySize, frame.payload,
              frame.payload_length);
  result.SetData(std::move(data), total);
  return true;
}

// Overwrites the status as well as returning false, because the result may still hold the status
// of the token's previous answer.
bool FailBrokenFrame(CTokenResult& result) {
  result.set_status(kTokenFailed);
  return false;
}

}  // namespace

CTokenParser::~CTokenParser() = default;

bool CTokenParser::Parse(const unsigned char*, int32_t, CTokenResult&) const {
  return true;
}

int32_t CTokenParser::Classify(std::string_view) const { return kTokenFailed; }

int32_t CTokenParserQuery::Classify(std::string_view status_text) const {
  if (status_text == "0000") return kTokenReady;
  if (status_text == "0001") return kTokenReadyMaybe;
  if (status_text == "0010") return kTokenPending;
  return kTokenFailed;
}

bool CTokenParserQuery::Parse(const unsigned char* body, int32_t length,
                              CTokenResult& result) const {
  const Frame frame = ReadFrame(body, length);
  if (!frame.length_ok) return FailBrokenFrame(result);
  result.set_status(Classify(frame.status_text));
  switch (result.status()) {
    case kTokenReady:
    case kTokenReadyMaybe:
      // With L = 0 nothing is stored, not even the key, so the token is ready with an empty
      // result.
      if (frame.payload_length != 0) return StoreData(frame, result);
      return true;
    case kTokenPending:
      result.set_query_id(std::string(
          reinterpret_cast<const char*>(frame.payload), frame.payload_length));
      return true;
    default:
      return true;
  }
}

int32_t CTokenParserCheck::Classify(std::string_view status_text) const {
  if (status_text == "0000") return kTokenReady;
  // The same text has another meaning on each page: "0001" is kTokenReadyMaybe for a query,
  // kTokenRefused for a check and kTokenCancelLate for a cancellation. Parsing an answer with the
  // wrong command's parser would therefore misread it without any error.
  if (status_text == "0001") return kTokenRefused;
  if (status_text == "0010") return kTokenPending;
  if (status_text == "0020") return kTokenWithdrawn;
  return kTokenFailed;
}

bool CTokenParserCheck::Parse(const unsigned char* body, int32_t length,
                              CTokenResult& result) const {
  const Frame frame = ReadFrame(body, length);
  if (!frame.length_ok) return FailBrokenFrame(result);
  result.set_status(Classify(frame.status_text));
  // A payload that comes with any other status is ignored, though its length must still fit the
  // body.
  if (result.status() == kTokenReady && frame.payload_length != 0) {
    return StoreData(frame, result);
  }
  return true;
}

int32_t CTokenParserCancel::Classify(std::string_view status_text) const {
  if (status_text == "0001") return kTokenCancelLate;
  if (status_text == "0020") return kTokenCancelled;
  if (status_text == "9999") return kTokenRefused;
  return kTokenFailed;
}

bool CTokenParserCancel::Parse(const unsigned char* body, int32_t length,
                               CTokenResult& result) const {
  const Frame frame = ReadFrame(body, length);
  // A cancellation answer carries no payload: any L other than 0, whether or
  // not it fits the body, makes the answer broken.
  if (!frame.length_ok || frame.payload_length != 0) {
    return FailBrokenFrame(result);
  }
  result.set_status(Classify(frame.status_text));
  return true;
}

// Null stands for both an unknown command and a failed allocation; CToken::ParseResponse answers
// kTokenFailed to either.
std::unique_ptr<CTokenParser> CreateParser(int32_t cmd) {
  switch (cmd) {
    case kCmdAsyncQuery:
      return std::unique_ptr<CTokenParser>(new (std::nothrow)
                                               CTokenParserQuery());
    case kCmdAsyncCheck:
      return std::unique_ptr<CTokenParser>(new (std::nothrow)
                                               CTokenParserCheck());
    case kCmdAsyncCancel:
      return std::unique_ptr<CTokenParser>(new (std::nothrow)
                                               CTokenParserCancel());
    default:
      return nullptr;
  }
}

}  // namespace bek
