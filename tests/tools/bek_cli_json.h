// The strict JSON reader, under the names the command-line host's tests
// use: a test that parses bek's --json output with it also proves that the
// output is well-formed.
#ifndef BEK_TESTS_TOOLS_BEK_CLI_JSON_H_
#define BEK_TESTS_TOOLS_BEK_CLI_JSON_H_

#include "json/json_reader.h"

namespace bek::cli::testing {

using json::Json;
using json::JsonReader;
using json::ParseJson;

}  // namespace bek::cli::testing

#endif  // BEK_TESTS_TOOLS_BEK_CLI_JSON_H_
