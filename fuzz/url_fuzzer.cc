// Arbitrary connect values and parameters through URL building, the
// percent-encoding of values, the password mask of the log line, URL
// splitting and the request header list. For every input:
//  - an encoded value holds only unreserved bytes and %XX, and decodes back;
//  - the masked URL does not depend on the password values at all, so no
//    password (nor its length) can reach the log;
//  - no byte at or below 0x20 or at or above 0x7F reaches the request target
//    or the host, for built URLs and for the raw input taken as a URL;
//  - no CR, LF or zero byte reaches a request header line.
//
// Input: one byte choosing the template, then fields separated by zero
// bytes (which no request parameter and no connect value can hold): host,
// virtual directory, the template's values, then a header name and value.
// Missing fields are empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/url_encode.h"
#include "commands/service_url.h"
#include "http/crack_url.h"
#include "http/http_client.h"

namespace {

struct Template {
  std::string_view text;
  // Indexes of the values that go under password keys; -1 for none.
  int password_a;
  int password_b;
};

// The engine's templates, with every key the mask must cover.
constexpr Template kTemplates[] = {
    {"http://%s/%s/checkacc.aspx?sid=%s&bid=%s&aid=%s&pwd=%s&kpid=%s", 3, -1},
    {"http://%s/%s/changepwd.aspx?SID=%s&BID=%s&AID=%s&oldpwd=%s&newpwd=%s", 3,
     4},
    {"http://%s/%s/openpage.aspx?sid=%s&bid=%s&aid=%s&pc=%d&kpid=%s", -1, -1},
    {"http://%s/%s/salesauth.aspx?bid=%s&sid=%s", -1, -1},
    {"http://%s/%s/asyncquery.aspx?SID=%s&BID=%s&AID=%s&FID=%s", -1, -1},
};
constexpr size_t kValues = 5;  // the most any template takes

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is not what the encoder writes
}

void CheckEncoding(std::string_view value) {
  const std::string encoded = bek::PercentEncode(value);
  std::string decoded;
  for (size_t i = 0; i < encoded.size(); ++i) {
    const auto c = static_cast<unsigned char>(encoded[i]);
    if (IsUnreserved(c)) {
      decoded.push_back(static_cast<char>(c));
      continue;
    }
    if (c != '%' || i + 2 >= encoded.size() || HexValue(encoded[i + 1]) < 0 ||
        HexValue(encoded[i + 2]) < 0) {
      std::abort();
    }
    const int byte = HexValue(encoded[i + 1]) * 16 + HexValue(encoded[i + 2]);
    // An unreserved byte is never escaped.
    if (IsUnreserved(static_cast<unsigned char>(byte))) std::abort();
    decoded.push_back(static_cast<char>(byte));
    i += 2;
  }
  if (decoded != value) std::abort();
}

bool IsRequestLineByte(unsigned char c) { return c > 0x20 && c < 0x7F; }

void CheckSplit(std::string_view url) {
  bek::CrackedUrl cracked;
  if (bek::CrackUrl(url, cracked) != bek::kCrackHttp) return;
  if (cracked.path.empty() || cracked.path.front() != '/' ||
      cracked.path.size() >= bek::kUrlPathBufferSize) {
    std::abort();
  }
  if (cracked.host.empty() || cracked.host.size() >= bek::kHostNameBufferSize ||
      cracked.port == 0) {
    std::abort();
  }
  for (unsigned char c : cracked.path) {
    if (!IsRequestLineByte(c)) std::abort();
  }
  for (unsigned char c : cracked.host) {
    if (!IsRequestLineByte(c)) std::abort();
  }
  for (unsigned char c : bek::TransportUrl(cracked)) {
    if (!IsRequestLineByte(c)) std::abort();
  }
}

void CheckHeader(const std::string& name, const std::string& value) {
  bek::CHttpClient client;  // never opened: the header list needs no handle
  client.SetRequestHeader(name, value);
  client.SetRequestHeader("Content-Type", value);
  for (const auto& [n, v] : client.GetRequestHeaders()) {
    if (n.empty() ||
        n.find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos) {
      std::abort();
    }
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      std::abort();
    }
  }
}

std::string Build(const Template& t, std::string_view host,
                  std::string_view virtual_dir,
                  const std::vector<std::string>& v) {
  return bek::BuildServiceUrl(host, virtual_dir, t.text,
                              {v[0], v[1], v[2], v[3], v[4]});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckSplit(input);
  if (size == 0) return 0;
  const Template& t = kTemplates[data[0] % std::size(kTemplates)];

  std::vector<std::string> fields;
  std::string_view rest = input.substr(1);
  for (;;) {
    const size_t zero = rest.find('\0');
    fields.emplace_back(rest.substr(0, zero));
    if (zero == std::string_view::npos) break;
    rest.remove_prefix(zero + 1);
  }
  fields.resize(2 + kValues + 2);
  const std::string& host = fields[0];
  const std::string& virtual_dir = fields[1];
  std::vector<std::string> values(fields.begin() + 2,
                                  fields.begin() + 2 + kValues);

  for (const std::string& value : values) CheckEncoding(value);

  const std::string url = Build(t, host, virtual_dir, values);
  CheckSplit(url);

  // The mask must not depend on the passwords: the same URL with other
  // password values (empty, so also of another length) masks alike.
  std::vector<std::string> other = values;
  for (int index : {t.password_a, t.password_b}) {
    if (index >= 0) other[static_cast<size_t>(index)] = "";
  }
  const std::string masked = bek::MaskPasswords(url);
  if (masked != bek::MaskPasswords(Build(t, host, virtual_dir, other))) {
    std::abort();
  }
  if (t.password_a >= 0 &&
      masked.find("pwd=" + std::string(bek::kPasswordMask)) ==
          std::string::npos) {
    std::abort();
  }

  CheckHeader(fields[2 + kValues], fields[3 + kValues]);
  return 0;
}
