// Building the URL of one web-service call from its template.
#ifndef BEKOBJ_COMMANDS_SERVICE_URL_H_
#define BEKOBJ_COMMANDS_SERVICE_URL_H_

#include <initializer_list>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace bek {

class CBackendHealth;

// The connection settings given with BEKConnect. Immutable once made; a
// Connect publishes a new one, so a reader holding one sees both old or both
// new values.
struct ServiceSettings {
  std::string host;
  std::string virtual_dir;
  // The health record of this connection's back-end, shared by every
  // command run under these settings (the record locks on its own). Null:
  // none is kept, and every exchange goes ahead.
  std::shared_ptr<CBackendHealth> health = nullptr;
  // Signalled when this connection is replaced or ended (Connect,
  // Disconnect): exchanges begun under it are abandoned.
  std::stop_token ended = {};
};

// One value for a placeholder: percent-encoded as a query value, unless made
// with Encoded (a text that is encoded already, such as a list of encoded
// fields joined by commas). Made implicitly from a text; refers to it, so it
// lives for one call.
class UrlValue {
 public:
  UrlValue(std::string_view text) : text_(text) {}
  UrlValue(const std::string& text) : text_(text) {}
  UrlValue(const char* text) : text_(text) {}
  static UrlValue Encoded(std::string_view text) {
    UrlValue value(text);
    value.encoded_ = true;
    return value;
  }
  std::string_view text() const { return text_; }
  bool encoded() const { return encoded_; }

 private:
  std::string_view text_;
  bool encoded_ = false;
};

// Fills the placeholders ("%s" or "%d") of `url_template` in order: first the
// server host and the virtual directory of `settings` as they were given,
// then each of `values`, percent-encoded as a query value (see UrlValue).
// Placeholders without a value are left empty; extra values are ignored.
std::string BuildServiceUrl(const ServiceSettings& settings,
                            std::string_view url_template,
                            std::initializer_list<UrlValue> values);

// The same with the host and the virtual directory given.
std::string BuildServiceUrl(std::string_view host, std::string_view virtual_dir,
                            std::string_view url_template,
                            std::initializer_list<UrlValue> values);

}  // namespace bek

#endif  // BEKOBJ_COMMANDS_SERVICE_URL_H_
