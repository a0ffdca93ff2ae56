// Builds request documents for tests.
//
//   RequestXml(1, {"S", "B", "A1", "secret", "K"})
//   -> <Request Cmd="1"><Parameters
//   Count="5"><P0>S</P0>...</Parameters></Request>
#ifndef BEKOBJ_TESTS_SUPPORT_REQUEST_XML_H_
#define BEKOBJ_TESTS_SUPPORT_REQUEST_XML_H_

#include <string>
#include <vector>

namespace bek::testing {

// A request with command `cmd` and the given positional parameters (Count is
// their number), built and escaped as the command line builds its requests
// (bek::cli::BuildRequestXml).
std::string RequestXml(int cmd, const std::vector<std::string>& params);

}  // namespace bek::testing

#endif  // BEKOBJ_TESTS_SUPPORT_REQUEST_XML_H_
