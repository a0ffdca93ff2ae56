/*
 * Delegates to bek::cli::BuildRequestXml, adding no checks or changes of its own.
 */
#include "support/request_xml.h"

#include "bek/request_xml.h"

namespace bek::testing {

std::string RequestXml(int cmd, const std::vector<std::string>& params) {
  return bek::cli::BuildRequestXml(cmd, params);
}

}  // namespace bek::testing
