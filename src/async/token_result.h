// The outcome of parsing one asyncquery / asynccheck / asynccancel response.
#ifndef BEKOBJ_ASYNC_TOKEN_RESULT_H_
#define BEKOBJ_ASYNC_TOKEN_RESULT_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace bek {

// Token statuses, as the parsers classify a response (CTokenParser::Classify).
// Only kTokenReady and kTokenReadyMaybe carry data; the token poll manager
// maps them to Ok and every other status to NotPerformed before a delivery.
inline constexpr int32_t kTokenReady = 0;       // data in this response
inline constexpr int32_t kTokenReadyMaybe = 1;  // data, if any, in it
inline constexpr int32_t kTokenPending = 2;     // query still running
inline constexpr int32_t kTokenRefused = 3;     // server gave up / refused
inline constexpr int32_t kTokenCancelled = 4;   // cancellation confirmed
inline constexpr int32_t kTokenWithdrawn = 6;   // check: query was cancelled
inline constexpr int32_t kTokenCancelLate = 7;  // cancel: data already made
inline constexpr int32_t kTokenFailed =
    8;  // no parser, bad response, failed call

// Owned by one CToken (embedded), or by whoever parses into it. No lock: the
// owner guards it (the token poll manager's lock, for tokens).
class CTokenResult {
 public:
  // Bytes of the field identifier kept in front of the data.
  static constexpr int32_t kKeySize = 4;

  CTokenResult();
  virtual ~CTokenResult();
  CTokenResult(const CTokenResult&) = delete;
  CTokenResult& operator=(const CTokenResult&) = delete;

  int32_t status() const { return status_; }
  void set_status(int32_t status) { status_ = status; }

  const std::string& query_id() const { return query_id_; }
  void set_query_id(std::string query_id) { query_id_ = std::move(query_id); }

  // Key followed by payload; null exactly when length() is 0.
  const unsigned char* data() const { return data_.get(); }
  int32_t length() const { return length_; }
  // Takes `data` (a new[] array of `length` bytes; null with 0 for none).
  void SetData(std::unique_ptr<unsigned char[]> data, int32_t length);
  void ClearData() { SetData(nullptr, 0); }

  // The first kKeySize bytes of `field` (fewer when it is shorter), the rest
  // of the key zero-filled. key() always has a terminating zero byte after
  // its kKeySize bytes.
  void SetKey(std::string_view field);
  const unsigned char* key() const { return key_.data(); }

 private:
  int32_t status_ = kTokenFailed;
  std::string query_id_;
  std::unique_ptr<unsigned char[]> data_;
  int32_t length_ = 0;
  std::array<unsigned char, kKeySize + 1> key_{};
};

}  // namespace bek

#endif  // BEKOBJ_ASYNC_TOKEN_RESULT_H_
