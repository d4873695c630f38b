/*
 * Checks read_ranges, which returns byte ranges of files, provided that each file still has the
 * revision the caller names. The fixture writes three files and keeps the SHA-256 of each one's
 * content as its revision; request builds one range and read sends a batch with a byte budget. The
 * tests cover the shape of the reply, the refusals and which of them comes first, the budget at
 * its limit, and a file edited between two reads.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/repository_evidence.hpp"
#include "brindlecoast/service/repository_evidence/fixture.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::repository_evidence {
namespace {

using core::Json;
using test_support::failure_message;
using testing::Tree;

Json request(const std::string& path, const std::string& revision, std::int64_t start, std::int64_t end) {
  return Json::object({{"path", path}, {"revision", revision}, {"start_byte", start}, {"end_byte", end}});
}

// GoogleTest builds a new fixture for each test, so the file that one test edits is whole again in
// the next.
class RepositoryRanges : public ::testing::Test {
 protected:
  RepositoryRanges() {
    tree_.write("a.py", testing::kLoadConfig);
    tree_.write("u.txt", "caf\u00e9\n");  // the é is bytes 3 and 4
    tree_.write("big.txt", std::string(300'000, 'b'));
  }
  std::string root() const { return tree_.root_text(); }
  Json read(std::vector<Json> requests, std::int64_t budget = kDefaultBatchBytes) const {
    return read_ranges(root(), Json(std::move(requests)), budget);
  }
  Tree tree_;
  // A revision is the digest of the whole file, so these three must be computed from exactly the
  // bytes that the constructor writes.
  const std::string a_ = core::sha256_hex(testing::kLoadConfig);
  const std::string u_ = core::sha256_hex("caf\u00e9\n");
  const std::string big_ = core::sha256_hex(std::string(300'000, 'b'));
};

TEST_F(RepositoryRanges, MembersInTheRequestsOrderThenTextAndDigest) {
  // The first request lists its members in reverse, to show that the reply keeps the caller's
  // order and appends its own members. Ends are exclusive: in u.txt, 0 to 4 stops after the first
  // byte of é, 0 to 5 takes all of it, and 2 to 2 is a valid empty range.
  const Json reply = read({Json::object({{"end_byte", 3}, {"start_byte", 0}, {"revision", a_}, {"path", "a.py"}}),
                           request("u.txt", u_, 0, 4), request("u.txt", u_, 2, 2), request("u.txt", u_, 0, 5)});
  EXPECT_EQ(core::dumps(reply.at("ranges").as_array()[0]),
            "{\"end_byte\":3,\"start_byte\":0,\"revision\":\"" + a_ + "\",\"path\":\"a.py\",\"text\":\"imp\","
            "\"sha256\":\"" + core::sha256_hex("imp") + "\"}");
  // A range that cuts the é in two is sent as base64.
  const Json& cut = reply.at("ranges").as_array()[1];
  // Half a character is not valid UTF-8 and so cannot be sent as JSON text; data_base64 replaces
  // the text member rather than joining it.
  EXPECT_EQ(cut.find("text"), nullptr);
  EXPECT_EQ(cut.at("data_base64"), Json(core::base64_encode("caf\xc3")));
  EXPECT_EQ(cut.at("sha256"), Json(core::sha256_hex("caf\xc3")));
  const Json& empty = reply.at("ranges").as_array()[2];
  EXPECT_EQ(empty.at("text"), Json(""));
  EXPECT_EQ(empty.at("sha256"), Json(core::sha256_hex("")));
  EXPECT_EQ(reply.at("ranges").as_array()[3].at("text"), Json("caf\u00e9"));
  // The total of 12 counts bytes of the files, not the longer base64 form of the cut range.
  EXPECT_EQ(reply.at("bytes"), Json(3 + 4 + 0 + 5));
  EXPECT_EQ(reply.as_object().size(), 2u);
}

TEST_F(RepositoryRanges, Refusals) {
  std::vector<Json> thirty_three(33, request("a.py", a_, 0, 1));
  std::vector<Json> thirty_two(32, request("a.py", a_, 0, 1));
  Json extra = request("a.py", a_, 0, 1);
  extra.as_object().insert("note", "x");
  Json missing = request("a.py", a_, 0, 1);
  missing.as_object().erase("end_byte");
  struct Case {
    const char* what;
    Json requests;
    std::string message;
  };
  // Several cases fix the order of the checks. With a stale revision and bad bounds the revision
  // is reported, and in the last case the bad bounds of the second request win over the third,
  // which is not even an object. A range past the end is refused, not shortened, and true does not
  // pass for the number 1.
  const Case cases[] = {
      {"not a list", Json::object({}), "1-32 ranges required"},
      {"empty", Json::array(), "1-32 ranges required"},
      {"33", Json(thirty_three), "1-32 ranges required"},
      {"not an object", Json::array({Json("a.py")}), "invalid range request"},
      {"a fifth member", Json::array({extra}), "invalid range request"},
      {"no end_byte", Json::array({missing}), "invalid range request"},
      {"path a number",
       Json::array({Json::object({{"path", 1}, {"revision", a_}, {"start_byte", 0}, {"end_byte", 1}})}),
       "invalid path"},
      {"escapes", Json::array({request("../a.py", a_, 0, 1)}), "path escapes root"},
      {"changed, bounds bad too", Json::array({request("a.py", u_, 5, 1)}), "source revision changed"},
      {"bounds", Json::array({request("a.py", a_, 5, 1)}), "invalid byte range"},
      {"past the end", Json::array({request("a.py", a_, 0, 1000)}), "invalid byte range"},
      {"bool bound",
       Json::array({Json::object({{"path", "a.py"}, {"revision", a_}, {"start_byte", true}, {"end_byte", 1}})}),
       "invalid byte range"},
      // The first failing request decides.
      {"first failure", Json::array({request("a.py", a_, 0, 1), request("a.py", a_, 5, 1), Json(3)}),
       "invalid byte range"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_message([&] { read_ranges(root(), c.requests); }), c.message) << c.what;
  }
  // 32 is the largest batch accepted, and the same range may be repeated: each copy adds its byte
  // to the total.
  EXPECT_EQ(read(thirty_two).at("bytes"), Json(32));
  EXPECT_THROW(read({request("missing.py", a_, 0, 1)}), core::IoFailure);
}

TEST_F(RepositoryRanges, BatchByteBudget) {
  // 4 x 65,536 = 262,144: exactly the default budget.
  std::vector<Json> full;
  // The four ranges end at byte 262,144, inside the 300,000 bytes of big.txt, so only the budget
  // can be the limit here.
  for (int i = 0; i < 4; ++i) full.push_back(request("big.txt", big_, i * 65'536, (i + 1) * 65'536));
  EXPECT_EQ(read(full).at("bytes"), Json(262'144));
  std::vector<Json> over = full;
  // A single further byte, from another file, makes 262,145: the budget covers the batch as a
  // whole, not each file.
  over.push_back(request("a.py", a_, 0, 1));
  EXPECT_EQ(failure_message([&] { read(over); }), "batch byte budget exceeded");
  // The budget also applies to a lone range, here 10 bytes against 9.
  EXPECT_EQ(failure_message([&] { read({request("a.py", a_, 0, 10)}, 9); }), "batch byte budget exceeded");
}

TEST_F(RepositoryRanges, AnEditedFileIsRefused) {
  const Json before = read({request("a.py", a_, 0, 6)});
  EXPECT_EQ(before.at("ranges").as_array()[0].at("text"), Json("import"));
  tree_.write("a.py", std::string(testing::kLoadConfig) + "# edited\n");
  // Bytes 0 to 6 still read "import" after the edit, but text was appended to the file, so its
  // digest differs from a_. A change anywhere in the file refuses every range requested under the
  // old revision.
  EXPECT_EQ(failure_message([&] { read({request("a.py", a_, 0, 6)}); }), "source revision changed");
}

}  // namespace
}  // namespace brindlecoast::service::repository_evidence
