#pragma once
// What the code under test writes to std::cerr, for a test's own duration.

#include <iostream>
#include <sstream>
#include <string>

namespace test_support {

// Captures standard error for the life of the object.
class CapturedErr {
 public:
  CapturedErr() : previous_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  ~CapturedErr() { std::cerr.rdbuf(previous_); }
  CapturedErr(const CapturedErr&) = delete;
  CapturedErr& operator=(const CapturedErr&) = delete;
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

}  // namespace test_support
