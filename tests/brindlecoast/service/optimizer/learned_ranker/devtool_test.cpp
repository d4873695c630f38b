// The developer tool's ranker commands end to end.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/learned_ranker/bundle_support.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonObject;

// The executable comes first in argv, followed by the subcommand words. Each call starts a new
// process, so nothing carries over between calls except files on disk.
test_support::ProcessResult devtool(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{test_support::built_executable("tests/devtool")};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run_process(argv, input);
}

// Parses the captured output without looking at the exit status, which lets the refusal cases read
// their error object the same way as a result.
Json json_of(const test_support::ProcessResult& r) { return brindlecoast::core::strict_loads(r.out); }

// Kept as a bare array so that it can be spliced into a request after "records":. The training
// record holds one label of each class, and the validation record shares neither its session nor
// its document.
const std::string kRecords =
    R"([{"label_source":"human_verified","split":"train","session":"a","query":"disk full",)"
    R"("documents":["error: disk full","the weather"],"labels":[0,1]},)"
    R"({"label_source":"human_verified","split":"validation","session":"b","query":"disk",)"
    R"("documents":["disk quota"],"labels":[1]}])";

TEST(RankerDevtool, FeaturesTrainExportAndTheGate) {
  // The features are floats printed as doubles, hence 0.6666666865348816 for two thirds. The
  // comparison is on text, so the number formatting is checked too.
  EXPECT_EQ(brindlecoast::core::dumps(json_of(devtool({"ranker", "features"}, R"({"query":"a a b","documents":["a a c"]})"))),
            "[[0.33329781889915466,0.5,0.6666666865348816,0.1194506287574768,0.0,0.5,0.0,0.0]]");

  const Json trained = json_of(devtool({"ranker", "train"}, R"({"records":)" + kRecords + "}"));
  EXPECT_EQ(trained.at("report").at("qualified"), Json(false));
  // The weights go out as JSON text and come back in as JSON text, so the export works from what
  // survived that round trip.
  const std::string weights = R"({"weights":)" + brindlecoast::core::dumps(trained.at("weights")) + "}";
  const test_support::ProcessResult first = devtool({"ranker", "export"}, weights);
  // A second process gets the same input, so equal bytes show that the export does not depend on
  // anything that varies from run to run.
  const test_support::ProcessResult second = devtool({"ranker", "export"}, weights);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_FALSE(first.out.empty());
  EXPECT_EQ(first.out, second.out);

  std::string leaking = kRecords;
  // Swaps the 10 characters of the validation document for a text that the training record already
  // holds, putting one document in both splits.
  leaking.replace(leaking.find("disk quota"), 10, "the weather");
  EXPECT_EQ(json_of(devtool({"ranker", "train"}, R"({"records":)" + leaking + "}")).at("error").at("message"),
            Json("document leakage"));

  // A signed manifest whose max_bytes is written 1e3; a bundle whose signed
  // features are in another order; no passages need no model run.
  const test_support::ScratchDir dir;
  const bundle_support::Signer signer;
  JsonObject manifest = bundle_support::manifest_for(first.out);
  // Set before signing, so the signature does match this manifest and the refusal has to come from
  // its content.
  manifest.set("max_bytes", Json(1000.0));
  const std::string verify = R"({"manifest":)" + brindlecoast::core::dumps(Json(manifest)) + R"(,"signature":")" +
                             signer.sign(manifest) + R"(","public_key":")" + signer.public_key() + R"("})";
  EXPECT_EQ(json_of(devtool({"ranker", "verify"}, verify)).at("error").at("message"), Json("invalid model manifest"));

  JsonObject good = bundle_support::manifest_for(first.out);
  const JsonObject bundle = bundle_support::write_bundle(dir, signer, first.out, good);
  const std::string bundle_json = brindlecoast::core::dumps(Json(bundle));
  // A query of 5000 characters is refused when there are passages to score. With an empty list the
  // answer is an empty array, so the query's length does not matter here.
  EXPECT_EQ(json_of(devtool({"ranker", "scores"}, R"({"bundle":)" + bundle_json + R"(,"query":")" +
                                                     std::string(5000, 'q') + R"(","documents":[]})")),
            Json::array());
  JsonObject reordered = good;
  brindlecoast::core::JsonArray names = reordered.at("features").as_array();
  std::swap(names[6], names[7]);
  reordered.set("features", Json(names));
  // Writes over the same file names, so the paths in bundle_json now lead to the reordered
  // manifest with a matching signature.
  bundle_support::write_bundle(dir, signer, first.out, reordered);
  EXPECT_EQ(json_of(devtool({"ranker", "verify"}, R"({"bundle":)" + bundle_json + "}")).at("error").at("message"),
            Json("incompatible passage feature contract"));
}

}  // namespace
