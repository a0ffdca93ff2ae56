// Parsers of the responses of the asyncquery, asynccheck and asynccancel
// pages.
//
// A response is laid out as (integers little-endian):
//   offset 0, 4 bytes: status text
//   offset 4, 4 bytes: payload length L, signed
//   offset 8, L bytes: payload (the data, or a pending query's identifier)
// A body of fewer than 4 bytes has an empty status text; one of fewer than 8
// bytes has L = 0.
//
// Malformed length: a parser reads nothing outside [body, body + length).
// When the body has its 8 header bytes but L is negative or larger than the
// bytes that follow offset 8, the response is treated as broken: Parse sets
// the status to kTokenFailed, makes no data and no query id, and returns
// false, exactly as for a response that could not be parsed at all. Bytes
// after the L payload bytes are ignored.
//
// Parsers hold no data; they are made per response by CreateParser and may be
// used from any thread.
#ifndef BEKOBJ_ASYNC_TOKEN_PARSER_H_
#define BEKOBJ_ASYNC_TOKEN_PARSER_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "async/token_result.h"

namespace bek {

class CTokenParser {
 public:
  CTokenParser() = default;
  virtual ~CTokenParser();
  CTokenParser(const CTokenParser&) = delete;
  CTokenParser& operator=(const CTokenParser&) = delete;

  // Parses `length` bytes at `body` (null is taken as an empty body) into
  // `result`, whose key must already be set. False when the response is
  // broken (see above) or an array could not be allocated; `result` then
  // holds no new data. The base parser accepts anything and does nothing.
  virtual bool Parse(const unsigned char* body, int32_t length,
                     CTokenResult& result) const;

  // The token status for a 4-character status text, compared exactly. The
  // base parser knows no text and answers kTokenFailed.
  virtual int32_t Classify(std::string_view status_text) const;
};

// asyncquery: data at once ("0000", "0001") or a query id ("0010").
class CTokenParserQuery : public CTokenParser {
 public:
  bool Parse(const unsigned char* body, int32_t length,
             CTokenResult& result) const override;
  int32_t Classify(std::string_view status_text) const override;
};

// asynccheck: data ready ("0000") or still pending ("0010"); a pending
// answer leaves the query id as it is.
class CTokenParserCheck : public CTokenParser {
 public:
  bool Parse(const unsigned char* body, int32_t length,
             CTokenResult& result) const override;
  int32_t Classify(std::string_view status_text) const override;
};

// asynccancel: only a status; a payload makes the answer broken.
class CTokenParserCancel : public CTokenParser {
 public:
  bool Parse(const unsigned char* body, int32_t length,
             CTokenResult& result) const override;
  int32_t Classify(std::string_view status_text) const override;
};

// The parser for a command: kCmdAsyncQuery, kCmdAsyncCheck or
// kCmdAsyncCancel; null for any other
// command or when it cannot be allocated.
std::unique_ptr<CTokenParser> CreateParser(int32_t cmd);

}  // namespace bek

#endif  // BEKOBJ_ASYNC_TOKEN_PARSER_H_
