#pragma once
// The code-elision self-test: elides one small function in every supported
// language and checks that recovery gives the exact source back, so that an
// installed build can prove its grammars work.

#include <array>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

namespace packaging::pelmora_app {

// Elided bodies keyed by handle.
using ElidedBodies = std::map<std::string, std::string>;

struct Elision {
  std::string skeleton;
  ElidedBodies bodies;
};

// What the self-test needs of the code-elision component.
class CodeElision {
 public:
  virtual ~CodeElision() = default;
  // Fails (throws) when the source does not parse or the language is unknown.
  virtual Elision elide(std::string_view source, std::string_view language) const = 0;
  virtual std::string recover(std::string_view skeleton, const ElidedBodies& bodies) const = 0;
};

struct SelfTestSample {
  std::string_view language;
  std::string_view source;
};

// Tried and reported in this order.
extern const std::array<SelfTestSample, 6> kSelfTestSamples;

// Writes "ok  <language>" or "FAIL <language>" per sample to `out`; a sample
// passes only when something was elided and recovery is exact. A failure of
// either call fails that sample only. Gives 1 when any sample failed, else 0.
int run_self_test(const CodeElision& elision, std::ostream& out);

}  // namespace packaging::pelmora_app
