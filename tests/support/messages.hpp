#pragma once
// Texts that test tables compare and print: the message of a call's failure,
// bytes shown with the unprintable ones escaped, and numbered lines.

#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"

namespace test_support {

// The message of the `Failure` that `call` raises, or `none` when it returns.
// Other failures propagate and fail the test.
template <typename Failure = brindlecoast::core::InvalidValue, typename Call>
std::string failure_message(Call&& call, std::string_view none = "ok") {
  try {
    call();
  } catch (const Failure& e) {
    return e.what();
  }
  return std::string(none);
}

// `bytes` with everything outside printable ASCII written as \xhh.
std::string visible(std::string_view bytes);

// Every line of `text` after its number (from 1) and `gutter`, each ended by
// a line feed, as file-read tools show a file ("\t" for Claude Code, ": " for
// opencode).
std::string numbered(std::string_view text, std::string_view gutter);

}  // namespace test_support
