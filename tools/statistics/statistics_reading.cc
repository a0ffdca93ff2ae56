#include "statistics_reading.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>

namespace bek::statistics {
namespace {

// A JSON value, as much of it as the statistics use.
struct Value {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  double number = 0;
  std::string text;
  // Member is defined below Value: a std::pair<std::string, Value> here would
  // need Value complete already.
  struct Member;
  std::vector<Member> members;
  std::vector<Value> items;

  const Value* Get(std::string_view key) const;
};

struct Value::Member {
  std::string first;  // the name
  Value second;
};

const Value* Value::Get(std::string_view key) const {
  if (type != Type::kObject) return nullptr;
  for (const auto& [name, value] : members) {
    if (name == key) return &value;
  }
  return nullptr;
}

// A recursive-descent reader of RFC 8259 text, bounded in depth. Strings
// keep their escapes decoded only as far as the statistics need (\" \\ \/
// and the control escapes); \u escapes are kept as written.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool Document(Value* out) {
    Blanks();
    if (!Read(out, 0)) return false;
    Blanks();
    return pos_ == text_.size();
  }

 private:
  static constexpr int kMaxDepth = 32;

  void Blanks() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
            text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool Read(Value* out, int depth) {
    if (depth > kMaxDepth || pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '{') return Object(out, depth);
    if (c == '[') return Array(out, depth);
    if (c == '"') {
      out->type = Value::Type::kString;
      return String(&out->text);
    }
    if (c == 't' || c == 'f') {
      out->type = Value::Type::kBool;
      return Literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      out->type = Value::Type::kNull;
      return Literal("null");
    }
    out->type = Value::Type::kNumber;
    return Number(&out->number);
  }

  bool Object(Value* out, int depth) {
    out->type = Value::Type::kObject;
    ++pos_;
    Blanks();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      Blanks();
      std::string name;
      if (pos_ >= text_.size() || text_[pos_] != '"' || !String(&name)) {
        return false;
      }
      Blanks();
      if (pos_ >= text_.size() || text_[pos_] != ':') return false;
      ++pos_;
      Blanks();
      Value value;
      if (!Read(&value, depth + 1)) return false;
      out->members.push_back(Value::Member{std::move(name), std::move(value)});
      Blanks();
      if (pos_ >= text_.size()) return false;
      if (text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (text_[pos_] != ',') return false;
      ++pos_;
    }
  }

  bool Array(Value* out, int depth) {
    out->type = Value::Type::kArray;
    ++pos_;
    Blanks();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      Blanks();
      Value item;
      if (!Read(&item, depth + 1)) return false;
      out->items.push_back(std::move(item));
      Blanks();
      if (pos_ >= text_.size()) return false;
      if (text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (text_[pos_] != ',') return false;
      ++pos_;
    }
  }

  bool String(std::string* out) {
    ++pos_;  // the opening quote
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out->push_back(e);
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'u':
          out->append("\\u");
          break;
        default:
          return false;
      }
    }
    return false;
  }

  // from_chars ignores the C locale, unlike strtod.
  bool Number(double* out) {
    const char* first = text_.data() + pos_;
    const char* last = text_.data() + text_.size();
    if (first < last && *first == '+') return false;
    const auto [end, error] =
        std::from_chars(first, last, *out, std::chars_format::general);
    if (error != std::errc() || end == first) return false;
    pos_ += static_cast<size_t>(end - first);
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

bool ToInt(std::string_view text, int* out) {
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), *out);
  return error == std::errc() && end == text.data() + text.size();
}

bool NumberAt(const Value& object, std::string_view key, double* out) {
  const Value* value = object.Get(key);
  if (value == nullptr || value->type != Value::Type::kNumber) return false;
  *out = value->number;
  return true;
}

// A count: a number from 0 up to what `Int` holds. The text comes from
// another process; a number outside that range has no `Int` value (its
// conversion would be undefined), so it is refused rather than converted.
template <typename Int>
bool ToCount(double number, Int* out) {
  static const double kEnd = std::ldexp(1.0, std::numeric_limits<Int>::digits);
  if (!(number >= 0) || !(number < kEnd)) return false;
  *out = static_cast<Int>(number);
  return true;
}

template <typename Int>
bool IntAt(const Value& object, std::string_view key, Int* out) {
  double number = 0;
  return NumberAt(object, key, &number) && ToCount(number, out);
}

bool Counts(const Value* object, std::vector<std::pair<int, uint64_t>>* out) {
  if (object == nullptr || object->type != Value::Type::kObject) return false;
  for (const auto& [name, value] : object->members) {
    int key = 0;
    uint64_t count = 0;
    if (!ToInt(name, &key) || value.type != Value::Type::kNumber ||
        !ToCount(value.number, &count)) {
      return false;
    }
    out->emplace_back(key, count);
  }
  return true;
}

bool ReadCommand(int cmd, const Value& value, CommandReading* out) {
  out->cmd = cmd;
  if (value.type != Value::Type::kObject ||
      !IntAt(value, "count", &out->count)) {
    return false;
  }
  // Per-command results and the histogram are ours beyond the pinned keys;
  // a text without them still reads.
  if (const Value* results = value.Get("results")) {
    if (!Counts(results, &out->results)) return false;
  }
  const Value* latency = value.Get("latency_ms");
  if (latency == nullptr || !NumberAt(*latency, "p50", &out->p50_ms) ||
      !NumberAt(*latency, "p95", &out->p95_ms) ||
      !NumberAt(*latency, "p99", &out->p99_ms) ||
      !NumberAt(*latency, "max", &out->max_ms)) {
    return false;
  }
  IntAt(*latency, "count", &out->exchanges);
  NumberAt(*latency, "sum", &out->sum_ms);
  if (const Value* buckets = latency->Get("buckets")) {
    if (buckets->type != Value::Type::kObject) return false;
    for (const auto& [name, count] : buckets->members) {
      if (name == "+Inf") continue;
      double bound = 0;
      uint64_t cumulative = 0;
      const auto [end, error] =
          std::from_chars(name.data(), name.data() + name.size(), bound);
      if (error != std::errc() || end != name.data() + name.size() ||
          count.type != Value::Type::kNumber ||
          !ToCount(count.number, &cumulative)) {
        return false;
      }
      out->buckets.emplace_back(bound, cumulative);
    }
  }
  return true;
}

}  // namespace

std::optional<StatisticsReading> ReadStatistics(std::string_view json) {
  Value root;
  if (!Reader(json).Document(&root) || root.type != Value::Type::kObject) {
    return std::nullopt;
  }
  StatisticsReading r;
  const Value* requests = root.Get("requests");
  if (requests == nullptr || !IntAt(*requests, "queued", &r.queued) ||
      !IntAt(*requests, "synchronous", &r.synchronous) ||
      !Counts(root.Get("results"), &r.results)) {
    return std::nullopt;
  }
  const Value* commands = root.Get("commands");
  if (commands == nullptr || commands->type != Value::Type::kObject) {
    return std::nullopt;
  }
  for (const auto& [name, value] : commands->members) {
    CommandReading command;
    int cmd = 0;
    if (!ToInt(name, &cmd) || !ReadCommand(cmd, value, &command)) {
      return std::nullopt;
    }
    r.commands.push_back(std::move(command));
  }
  const Value* cache = root.Get("cache");
  const Value* backend = root.Get("backend");
  if (!IntAt(root, "queue_depth", &r.queue_depth) ||
      !IntAt(root, "in_flight", &r.in_flight) ||
      !IntAt(root, "listed_tasks", &r.listed_tasks) ||
      !IntAt(root, "async_queries", &r.async_queries) || cache == nullptr ||
      !IntAt(*cache, "tables", &r.cache_tables) ||
      !IntAt(*cache, "hits", &r.cache_hits) ||
      !IntAt(*cache, "misses", &r.cache_misses) ||
      !IntAt(*cache, "evictions", &r.cache_evictions) || backend == nullptr ||
      !IntAt(*backend, "consecutive_failures", &r.consecutive_failures)) {
    return std::nullopt;
  }
  const Value* state = backend->Get("state");
  if (state == nullptr || state->type != Value::Type::kString) {
    return std::nullopt;
  }
  r.backend_state = state->text;
  return r;
}

}  // namespace bek::statistics
