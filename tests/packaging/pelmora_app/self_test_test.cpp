/*
 * Runs run_self_test against a scripted elision engine and checks the status it returns and the
 * exact text it prints. The fake takes one behaviour per language, splits off the sample's first
 * line unless told otherwise, and puts it back on recovery. It also logs its calls, so the mixed
 * case can compare their sequence as well as the output. Sample order is therefore part of what
 * these tests fix.
 */
#include "packaging/pelmora_app/self_test.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"

namespace packaging::pelmora_app {
namespace {

enum class Behaviour { kElideFirstLine, kNothingElided, kElideThrows, kRecoverThrows, kRecoverWrong };

// Elides the sample's first line behind one handle; each language can be
// told to misbehave in one way.
class FakeElision : public CodeElision {
 public:
  // A language with no entry behaves well, so a test names only the samples that are to fail.
  std::map<std::string, Behaviour> behaviour;
  // Mutable because both overrides are const. It is more than a record: recover reads its last
  // entry.
  mutable std::vector<std::string> calls;

  Elision elide(std::string_view source, std::string_view language) const override {
    calls.push_back("elide " + std::string(language));
    const Behaviour b = behaviour_of(language);
    if (b == Behaviour::kElideThrows) throw brindlecoast::core::InvalidValue("grammar missing");
    if (b == Behaviour::kNothingElided) return {std::string(source), {}};
    // The cut falls after the newline: "a\nb" gives cut 2, skeleton "@h1\nb" and body "a\n".
    const std::size_t cut = source.find('\n') + 1;
    return {"@h1\n" + std::string(source.substr(cut)), {{"@h1", std::string(source.substr(0, cut))}}};
  }

  std::string recover(std::string_view skeleton, const ElidedBodies& bodies) const override {
    // recover is not told the language, so it is cut from the last entry, behind the six
    // characters of "elide ". This holds only while a sample's recover directly follows its elide.
    const std::string language = calls.back().substr(6);
    calls.push_back("recover " + language);
    const Behaviour b = behaviour_of(language);
    if (b == Behaviour::kRecoverThrows) throw std::runtime_error("broken");
    // The first four characters of the skeleton are "@h1\n"; the body brings its own newline.
    std::string restored = bodies.at("@h1") + std::string(skeleton.substr(4));
    // One character short is enough to differ from the source without any exception.
    if (b == Behaviour::kRecoverWrong) restored.pop_back();
    return restored;
  }

 private:
  Behaviour behaviour_of(std::string_view language) const {
    const auto it = behaviour.find(std::string(language));
    return it == behaviour.end() ? Behaviour::kElideFirstLine : it->second;
  }
};

TEST(SelfTest, AllPassingWritesSixOkLinesInOrder) {
  FakeElision elision;
  std::ostringstream out;
  EXPECT_EQ(run_self_test(elision, out), 0);
  EXPECT_EQ(out.str(), "ok   python\nok   javascript\nok   typescript\nok   tsx\nok   go\nok   rust\n");
}

TEST(SelfTest, EachKindOfFailureFailsOnlyItsSample) {
  FakeElision elision;
  elision.behaviour = {{"javascript", Behaviour::kNothingElided},
                       {"tsx", Behaviour::kElideThrows},
                       {"go", Behaviour::kRecoverThrows},
                       {"rust", Behaviour::kRecoverWrong}};
  std::ostringstream out;
  EXPECT_EQ(run_self_test(elision, out), 1);
  EXPECT_EQ(out.str(), "ok   python\nFAIL javascript\nok   typescript\nFAIL tsx\nFAIL go\nFAIL rust\n");
  // Recovery is never asked for when nothing was elided.
  const std::vector<std::string> expected = {
      "elide python", "recover python", "elide javascript", "elide typescript", "recover typescript",
      "elide tsx",    "elide go",       "recover go",       "elide rust",       "recover rust"};
  EXPECT_EQ(elision.calls, expected);
}

TEST(SelfTest, OneFailureIsEnoughForStatusOne) {
  FakeElision elision;
  elision.behaviour = {{"python", Behaviour::kRecoverWrong}};
  std::ostringstream out;
  EXPECT_EQ(run_self_test(elision, out), 1);
  EXPECT_EQ(out.str().substr(0, 12), "FAIL python\n");
}

}  // namespace
}  // namespace packaging::pelmora_app
