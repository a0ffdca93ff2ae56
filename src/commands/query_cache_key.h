// The result cache key of a table query.
#ifndef BEKOBJ_COMMANDS_QUERY_CACHE_KEY_H_
#define BEKOBJ_COMMANDS_QUERY_CACHE_KEY_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace bek {

// The key under which the table query keeps the records of one identity
// (session id, broker id, account id) in CTDFCacheMgr. Each value is written
// as its length in decimal, a ':' and then its bytes as they are, so the key
// reads back into exactly one triple: two different identities never share a
// table, whatever bytes ('-', ':', digits, zero bytes) their values hold. A
// plain join of the values with a separator would let "a", "b-c" and "a-b",
// "c" meet in one table and hand one account's records to another.
//
// The key never leaves the process. Never empty. Pure; throws std::bad_alloc.
std::string QueryCacheKey(std::string_view sid, std::string_view bid,
                          std::string_view aid);

// The same key (byte for byte), written into storage of its own: inside the
// object for the usual short identities, so that a lookup by key allocates
// nothing, and on the heap only for longer ones. Not copyable or movable:
// view() points into the object. Throws std::bad_alloc (long keys only).
class QueryCacheKeyText {
 public:
  QueryCacheKeyText(std::string_view sid, std::string_view bid,
                    std::string_view aid);
  QueryCacheKeyText(const QueryCacheKeyText&) = delete;
  QueryCacheKeyText& operator=(const QueryCacheKeyText&) = delete;

  // Valid while this object lives.
  std::string_view view() const { return view_; }

 private:
  // Room for three values of about 40 bytes with their lengths.
  static constexpr size_t kInlineSize = 192;

  char inline_[kInlineSize];
  // The key when it does not fit inline_; null otherwise.
  std::unique_ptr<char[]> heap_;
  std::string_view view_;
};

}  // namespace bek

#endif  // BEKOBJ_COMMANDS_QUERY_CACHE_KEY_H_
