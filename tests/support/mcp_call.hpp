#pragma once
// mcp-call (tests/support/mcp_call/mcp-call.cjs), the tests' MCP client on
// the pinned SDK, run with node: `args` are its own (--url, --header, "--"
// and a command), `input` its request lines. scripts/install-deps.sh
// installs the SDK beside it.

#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "support/process.hpp"

namespace test_support {

ProcessResult mcp_call(const std::vector<std::string>& args, const std::string& input);

// The answer lines of a run, each parsed.
std::vector<brindlecoast::core::Json> answers(const ProcessResult& run);

}  // namespace test_support
