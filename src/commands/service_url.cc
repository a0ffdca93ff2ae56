#include "commands/service_url.h"

#include <vector>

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
  std::vector<std::string> fill;
  fill.reserve(values.size() + 2);
  fill.emplace_back(host);
  fill.emplace_back(virtual_dir);
  for (const UrlValue& value : values) {
    if (value.encoded()) {
      fill.emplace_back(value.text());
    } else {
      fill.push_back(PercentEncode(value.text()));
    }
  }

  std::string url;
  url.reserve(url_template.size() + 64);
  size_t next = 0;
  for (size_t i = 0; i < url_template.size(); ++i) {
    if (url_template[i] == '%' && i + 1 < url_template.size() &&
        (url_template[i + 1] == 's' || url_template[i + 1] == 'd')) {
      if (next < fill.size()) url += fill[next];
      ++next;
      ++i;
    } else {
      url.push_back(url_template[i]);
    }
  }
  return url;
}

}  // namespace bek
