#pragma once
// The failure kinds that callers tell apart. Every failure the system raises
// is one of these (or the service's Denied, which comes with the store).
// Only the messages that a caller or a peer depends on are contractual; they
// are passed in verbatim and returned unchanged by what().

#include <stdexcept>
#include <string>

namespace brindlecoast::core {

// Base of every failure of ours.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value that breaks a rule: bad input, a refused configuration, a grammar
// violation. Carries the exact message the rule gives.
class InvalidValue : public Error {
 public:
  using Error::Error;
};

// A value of the wrong kind (a list where an object belongs, a type that has
// no JSON form).
class WrongType : public Error {
 public:
  using Error::Error;
};

// A required member or map entry is absent. The message is the key.
class MissingKey : public Error {
 public:
  using Error::Error;
};

// An index or a number outside the range it may take.
class OutOfRange : public Error {
 public:
  using Error::Error;
};

// Nesting deeper than a reader or writer allows; raised instead of
// overflowing the stack.
class RecursionExhausted : public Error {
 public:
  using Error::Error;
};

// A failure of the running system rather than of the input (a damaged data
// file, an integrity check that fails).
class RuntimeFailure : public Error {
 public:
  using Error::Error;
};

// An operating-system failure: a file that is missing or cannot be read.
class IoFailure : public Error {
 public:
  using Error::Error;
};

}  // namespace brindlecoast::core
