#include "commands/service_url.h"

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
  std::string url;
  url.reserve(room);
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
      url.append(url_template.substr(done));
      return url;
    }
    url.append(url_template.substr(done, mark - done));
    if (next == 0) {
      url.append(host);
    } else if (next == 1) {
      url.append(virtual_dir);
    } else if (next - 2 < value_count) {
      const UrlValue& value = first_value[next - 2];
      if (value.encoded()) {
        url.append(value.text());
      } else {
        AppendPercentEncoded(url, value.text());
      }
    }
    ++next;
    done = mark + 2;
  }
}

}  // namespace bek
