// The developer tool's cold-history commands end to end.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/cold_history.hpp"
#include "brindlecoast/service/cold_history/cold_history_fixture.hpp"
#include "brindlecoast/service/optimizer/prose.hpp"
#include "support/process.hpp"

namespace {

using brindlecoast::core::Json;
using namespace cold_history_testing;

// These tests send a conversation to the developer tool as JSON and read its JSON answer back.
// Each command goes through one helper that runs the built executable, expects exit status 0 and
// parses standard output strictly. The plan test rebuilds the expected excerpt from the fixture's
// notes, and the apply test compares the outgoing body with the one sent in.
Json run(const std::vector<std::string>& args, const Json& body) {
  std::vector<std::string> argv{test_support::built_executable("tests/devtool")};
  argv.insert(argv.end(), args.begin(), args.end());
  const test_support::ProcessResult r = test_support::run_process(argv, brindlecoast::core::dumps(body));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return brindlecoast::core::strict_loads(r.out);
}

TEST(ColdHistoryDevtool, PlanNamesTheExcerpt) {
  const std::string l = notes();
  // The handle is the first 24 hex digits of the SHA-256 of the complete output, so it can be
  // computed here without asking the tool.
  const std::string h = brindlecoast::core::sha256_hex(l).substr(0, 24);
  const Json entries = run({"cold-history", "plan"}, conversation(l));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.at(0).at("index"), Json(2));
  EXPECT_EQ(entries.at(0).at("handle"), Json(h));
  const std::string first = l.substr(0, l.find('\n') + 1);
  const std::size_t zebra = l.find("zebra");
  // The character after the newline before "zebra" starts its line; were there no such newline,
  // npos + 1 wraps to 0, the start of the text.
  const std::size_t begin = l.rfind('\n', zebra) + 1;
  const std::string zebra_line = l.substr(begin, l.find('\n', zebra) + 1 - begin);
  EXPECT_EQ(entries.at(0).at("wire").as_string(),
            "[pelmora:cold-history h=" + h +
                "; selected historical tool evidence; call pelmora_expand_code with this handle for the exact "
                "complete output]\n" +
                first + std::string(brindlecoast::service::optimizer::prose::GAP) + zebra_line);
  // The same output under another second argument plans nothing, so the selection depends on more
  // than the output itself.
  EXPECT_EQ(run({"cold-history", "plan"}, conversation(l, "compare with earlier notes")).size(), 0u);
}

TEST(ColdHistoryDevtool, ApplyOverEachStore) {
  const std::string l = notes();
  const Json body = conversation(l);
  const Json all = run({"cold-history", "apply"}, body);
  EXPECT_EQ(all.at("changes").size(), 1u);
  EXPECT_EQ(all.at("stored").size(), 1u);
  EXPECT_NE(all.at("body"), body);
  // An excerpt may replace the output once the store holds the original. With either store mode
  // the body must come back equal to the input and list no change, otherwise it would carry a
  // handle that nothing can expand.
  for (const char* mode : {"refuse", "fail"}) {
    const Json out = run({"cold-history", "apply", "--store", mode}, body);
    EXPECT_EQ(out.at("body"), body) << mode;
    EXPECT_EQ(out.at("changes").size(), 0u) << mode;
  }
  const Json protect = run({"cold-history", "apply", "--protect", "Bash"}, body);
  EXPECT_EQ(protect.at("body"), body);
}

}  // namespace
