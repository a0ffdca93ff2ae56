#include "commands/service_url.h"

#include <cstring>

#include "base/url_encode.h"

namespace bek {

std::string BuildServiceUrl(const ServiceSettings& settings,
                            std::string_view url_template,
                            std::initializer_list<UrlValue> values) {
  return BuildServiceUrl(settings.host, settings.virtual_dir, url_template,
                         values);
}

std::string BuildServiceUrl(std::string_view host, std::string_view virtual_dir,
                            std::string_view url_template,
                            std::initializer_list<UrlValue> values) {
  // Room for the template, the host and directory, and every value at its
  // largest once encoded, so the URL is allocated once.
  size_t room = url_template.size() + host.size() + virtual_dir.size();
  for (const UrlValue& value : values) {
    room += value.encoded() ? value.text().size() : value.text().size() * 3;
  }
  // Written straight into that room and cut to what was written at the end:
  // no capacity check per piece or byte.
  std::string url(room, '\0');
  char* out = url.data();
  const auto put = [&out](std::string_view text) {
    if (text.empty()) return;
    std::memcpy(out, text.data(), text.size());
    out += text.size();
  };
  const UrlValue* const first_value = values.begin();
  const size_t value_count = values.size();
  size_t next = 0;  // placeholders filled so far: host, directory, values
  size_t done = 0;  // template bytes copied
  for (;;) {
    size_t mark = url_template.find('%', done);
    while (mark != std::string_view::npos &&
           (mark + 1 >= url_template.size() ||
            (url_template[mark + 1] != 's' && url_template[mark + 1] != 'd'))) {
      mark = url_template.find('%', mark + 1);
    }
    if (mark == std::string_view::npos) {
      put(url_template.substr(done));
      url.resize(static_cast<size_t>(out - url.data()));
      return url;
    }
    put(url_template.substr(done, mark - done));
    if (next == 0) {
      put(host);
    } else if (next == 1) {
      put(virtual_dir);
    } else if (next - 2 < value_count) {
      const UrlValue& value = first_value[next - 2];
      if (value.encoded()) {
        put(value.text());
      } else {
        out = WritePercentEncoded(out, value.text());
      }
    }
    ++next;
    done = mark + 2;
  }
}

}  // namespace bek
