#pragma once
// The developer tool behind the end-to-end checks: `devtool COMMAND ARGS...`
// reads its input from standard input and writes one JSON value to standard
// output. A failure prints {"error": {"kind": ..., "message": ...}} (with
// the position of a syntax error) and exits with status 1; a wrong command
// line exits with status 2.
//
// Each command is a file of its own that registers itself:
//
//   DEVTOOL_COMMAND("parse", "parse [--no-positions]", run_parse);
//
// where run_parse(const Args& args, std::string_view input) returns the
// JSON to print and throws on failure. A name of two words ("compaction
// apply") is a sub-command: it takes the first two arguments and wins over
// a command registered under its first word. Test-only: built with the tests,
// never installed.

#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"

namespace devtool {

using Args = std::vector<std::string>;
using Command = brindlecoast::core::Json (*)(const Args& args, std::string_view input);

struct Registration {
  // With `raw`, the command returns a text that is written as it is (no
  // JSON quoting, no line feed), for output that is compared with a file.
  Registration(const char* name, const char* usage, Command run, bool raw = false);
};

// A wrong command line: printed with the usage, exit status 2.
class UsageError : public brindlecoast::core::Error {
 public:
  using brindlecoast::core::Error::Error;
};

// Ends the tool the way a command of the product ends: the message and a
// line feed on standard error, and the status.
class Exit : public brindlecoast::core::Error {
 public:
  Exit(const std::string& message, int status) : Error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// `input` as a text; InvalidValue when it is not UTF-8.
std::string utf8_input(std::string_view input);

// {"error": {"kind": ..., "message": ...}} for a failure (with "lineno" and
// "col_offset" for a syntax error), as the tool prints it.
brindlecoast::core::Json error_json(const std::exception& e);

}  // namespace devtool

#define DEVTOOL_CONCAT_(a, b) a##b
#define DEVTOOL_CONCAT(a, b) DEVTOOL_CONCAT_(a, b)
#define DEVTOOL_COMMAND(name, usage, run) \
  static const ::devtool::Registration DEVTOOL_CONCAT(devtool_registration_, __LINE__)(name, usage, run)
#define DEVTOOL_RAW_COMMAND(name, usage, run) \
  static const ::devtool::Registration DEVTOOL_CONCAT(devtool_registration_, __LINE__)(name, usage, run, true)
