#pragma once
// The failure kinds that callers tell apart. Every failure the system raises
// is one of these, or a refusal (core/refusals.hpp).
// Only the messages that a caller or a peer depends on are contractual; they
// are passed in verbatim and returned unchanged by what(). Beside the message
// each failure carries a stable snake-case code for the HTTP layer and its
// counters: the kind's own code unless the raiser names a finer one.

#include <stdexcept>
#include <string>
#include <string_view>

namespace brindlecoast::core {

// Base of every failure of ours. The code is a literal with static storage
// (a stable name, never built from input).
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, const char* code = "error") : std::runtime_error(message), code_(code) {}
  explicit Error(const char* message, const char* code = "error") : std::runtime_error(message), code_(code) {}

  std::string_view code() const noexcept { return code_; }

 private:
  const char* code_;
};

// The input is not acceptable here. Code that tries several ways of handling
// one input (candidate encodings, optional readings) treats every failure of
// this kind as "not this one" and moves on, with one catch.
class Rejected : public Error {
 public:
  using Error::Error;
};

#define PELMORA_FAILURE_KIND(Name, Base, default_code)                                                      \
  class Name : public Base {                                                                                \
   public:                                                                                                  \
    explicit Name(const std::string& message, const char* code = default_code) : Base(message, code) {}     \
    explicit Name(const char* message, const char* code = default_code) : Base(message, code) {}            \
  }

// A value that breaks a rule: bad input, a refused configuration, a grammar
// violation. Carries the exact message of the check that failed.
PELMORA_FAILURE_KIND(InvalidValue, Rejected, "invalid_value");

// Bytes that are not valid in their encoding (UTF-8 input that is not
// UTF-8). A kind of InvalidValue: whoever refuses bad input refuses these too.
class DecodeError : public InvalidValue {
 public:
  using InvalidValue::InvalidValue;
};

// A value of the wrong kind (a list where an object belongs, a type that has
// no JSON form).
PELMORA_FAILURE_KIND(WrongType, Rejected, "wrong_type");

// An index or a number outside the range it may take.
PELMORA_FAILURE_KIND(OutOfRange, Rejected, "out_of_range");

// Nesting deeper than a reader or writer allows; raised instead of
// overflowing the stack.
PELMORA_FAILURE_KIND(RecursionExhausted, Rejected, "recursion_exhausted");

// A required member or map entry is absent. The message is the key. Not a
// rejection of the input: a missing gate in a tuning table is a fault of the
// table, and callers that try several ways let it through.
PELMORA_FAILURE_KIND(MissingKey, Error, "missing_key");

// A failure of the running system rather than of the input (a damaged data
// file, an integrity check that fails).
PELMORA_FAILURE_KIND(RuntimeFailure, Error, "runtime_failure");

// An operating-system failure: a file that is missing or cannot be read.
PELMORA_FAILURE_KIND(IoFailure, Error, "io_failure");

#undef PELMORA_FAILURE_KIND

}  // namespace brindlecoast::core
