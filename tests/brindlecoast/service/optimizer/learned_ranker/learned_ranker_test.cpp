// Passage features, the ranker, its bundle and training with export.

#include "brindlecoast/service/optimizer/learned_ranker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/evidence_views/shared_runs.hpp"
#include "brindlecoast/service/optimizer/learned_ranker/bundle_support.hpp"
#include "brindlecoast/service/optimizer/models/onnx_builder.hpp"
#include "support/scratch.hpp"

#include "support/messages.hpp"

namespace {

namespace lr = brindlecoast::service::optimizer::learned_ranker;
namespace models = brindlecoast::service::optimizer::models;
namespace ev = brindlecoast::service::optimizer::evidence_views;
namespace ob = onnx_builder;
using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
using brindlecoast::core::JsonObject;
using brindlecoast::core::loads;
using bundle_support::Signer;

// The invalid-input message of the call, "" when it succeeds.
std::string refusal(const auto& run) { return test_support::failure_message(run, ""); }

// The matrix is row-major with 8 features to a passage, so column 4 of five passages is elements
// 4, 12, 20, 28 and 36. An empty matrix gives an empty column.
std::vector<float> column(const std::vector<float>& matrix, std::size_t c) {
  std::vector<float> out;
  for (std::size_t r = 0; r * 8 < matrix.size(); ++r) out.push_back(matrix[r * 8 + c]);
  return out;
}

TEST(PassageFeatures, Columns) {
  // Compared exactly, without a tolerance, so a change in the order of the float arithmetic may
  // show up here.
  EXPECT_EQ(lr::features("a a b", std::vector<std::string>{"a a c"}),
            (std::vector<float>{0.33329781889915466f, 0.5f, 0.6666666865348816f, 0.1194506287574768f, 0.0f, 0.5f, 0.0f, 0.0f}));
  const std::vector<std::string> five = {"", "x", "y", "z", "w"};
  // Column 4 is the passage's place in the list, r / (n - 1): with five passages the second gets
  // 1/4. A lone passage would divide by zero, and the next check fixes its value at 0.
  EXPECT_EQ(column(lr::features("q", five), 4), (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f, 1.0f}));
  EXPECT_EQ(column(lr::features("q", std::vector<std::string>{"x"}), 4), (std::vector<float>{0.0f}));
  // An empty passage still takes up a full row of 8 zeros, which keeps row numbers in step with
  // passage numbers.
  EXPECT_EQ(lr::features("q", std::vector<std::string>{""}), std::vector<float>(8, 0.0f));
  // Whole words by Unicode rules, full case folding.
  EXPECT_EQ(column(lr::features("foo STRASSE", std::vector<std::string>{"foo_bar Straße"}), 1), (std::vector<float>{1.0f}));

  // The expected values are columns 6, 7 and 5 of the row, in that order.
  struct Case {
    const char* query;
    const char* passage;
    float exact;
    float negative;
    float path_overlap;
  };
  // Column 6 looks for the query as one case-folded run of text: "disk is full" has both words but
  // not the run, the leading space in " disk" counts, and a blank query never matches. Column 7
  // wants a whole marker word, so "must." counts while "cannot" and "not_found" do not. Column 5
  // looks at the passage's first line, and the last two rows show that a line feed ends that line
  // but a carriage return does not.
  const Case cases[] = {
      {"Disk Full", "error: disk full", 1.0f, 1.0f, 1.0f},
      {"Disk Full", "disk is full", 0.0f, 0.0f, 1.0f},
      {" disk", "disk", 0.0f, 0.0f, 1.0f},
      {"   ", "   ", 0.0f, 0.0f, 0.0f},
      {"x", "ERROR: x", 1.0f, 1.0f, 1.0f},
      {"x", "must.", 0.0f, 1.0f, 0.0f},
      {"x", "Not now", 0.0f, 1.0f, 0.0f},
      {"x", "errors cannot not_found notice", 0.0f, 0.0f, 0.0f},
      {"path", "other\npath", 1.0f, 0.0f, 0.0f},
      {"path", "other\rpath", 1.0f, 0.0f, 1.0f},
  };
  for (const Case& c : cases) {
    const std::vector<float> row = lr::features(c.query, std::vector<std::string>{c.passage});
    EXPECT_EQ(row[6], c.exact) << c.query << " / " << c.passage;
    EXPECT_EQ(row[7], c.negative) << c.passage;
    EXPECT_EQ(row[5], c.path_overlap) << c.passage;
  }
}

TEST(PassageFeatures, Limits) {
  EXPECT_NO_THROW(lr::features("q", std::vector<std::string>(2048, "x")));
  EXPECT_EQ(refusal([] { lr::features("q", std::vector<std::string>(2049, "x")); }), "bounded passage corpus required");
  // A list with a number in it and a value that is no list at all get the same message as a list
  // that is too long.
  EXPECT_EQ(refusal([] { lr::features(Json("q"), loads(R"(["a", 1])")); }), "bounded passage corpus required");
  EXPECT_EQ(refusal([] { lr::features(Json("q"), Json("a")); }), "bounded passage corpus required");
  // The limit counts characters, not bytes. The é takes two bytes in UTF-8, so the pair is
  // 2,000,001 bytes but 2,000,000 characters and passes; one more "c" makes 2,000,001 characters
  // and is refused.
  const std::vector<std::string> big = {std::string(1000000, 'a'), std::string(999999, 'b') + "\u00e9"};
  EXPECT_NO_THROW(lr::features("q", big));
  EXPECT_EQ(refusal([&] { lr::features("q", std::vector<std::string>{big[0], big[1] + "c"}); }), "passage corpus too large");
  EXPECT_EQ(refusal([] { lr::features(std::string(5000, 'q'), std::vector<std::string>{"x"}); }), "invalid relevance query");
}

// GoogleTest builds a new fixture for each test, so each one trains again and has its own
// directory, key and model. The tests can therefore overwrite files and replace model_ without
// affecting one another.
class RankerBundle : public ::testing::Test {
 protected:
  RankerBundle() {
    trained_ = lr::train(bundle_support::small_records());
    model_ = lr::export_model(trained_.weights);
  }
  // Writes all four files again from the current model_, so calling it with a new manifest() also
  // undoes damage done earlier in the same test.
  JsonObject bundle(const JsonObject& manifest) const { return bundle_support::write_bundle(dir_, signer_, model_, manifest); }
  // Describes the model_ of the moment; a test that replaces model_ has to call this afterwards,
  // or the digest will not match.
  JsonObject manifest() const { return bundle_support::manifest_for(model_); }

  test_support::ScratchDir dir_;
  Signer signer_;
  lr::Trained trained_;
  std::string model_;
};

TEST_F(RankerBundle, ScoresAreTheTrainersForwardPass) {
  const auto ranker = lr::load_bundle(bundle(manifest()));
  EXPECT_EQ(*ranker->version(), Json("ranker-1"));
  // With no passages the overlong query is not refused; the last check of this test sends the same
  // query with passages and is.
  EXPECT_TRUE(ranker->scores(std::string(5000, 'q'), {}).empty());
  const std::vector<std::string> passages = {"error: disk full", "nothing here", "disk", ""};
  const std::vector<double> scores = ranker->scores("disk full", passages);
  const std::vector<float> x = lr::features("disk full", passages);
  // Stops the test on a mismatch, because the loop below indexes scores by passage.
  ASSERT_EQ(scores.size(), passages.size());
  const auto& w = trained_.weights;
  for (std::size_t r = 0; r < passages.size(); ++r) {
    float out = 0.0f;
    for (std::size_t j = 0; j < 8; ++j) {
      float z = 0.0f;
      // The first weight matrix is laid out by feature and then hidden unit, so feature k feeding
      // unit j is at k * 8 + j.
      for (std::size_t k = 0; k < 8; ++k) z += x[r * 8 + k] * w[0].data[k * 8 + j];
      z += w[1].data[j];
      // Negative hidden values are cut to 0 before the output weights apply. For example z = -0.3
      // adds nothing, while z = 0.3 adds 0.3 times the unit's weight.
      out += (z > 0.0f ? z : 0.0f) * w[2].data[j];
    }
    // The output bias goes in before the sigmoid, which maps a sum of 0 to 0.5. The check allows
    // 1e-6 because the model may add its floats in a different order from this loop.
    const double expected = 1.0 / (1.0 + std::exp(-static_cast<double>(out + w[3].data[0])));
    EXPECT_NEAR(scores[r], expected, 1e-6);
    EXPECT_GE(scores[r], 0.0);
    EXPECT_LE(scores[r], 1.0);
  }
  EXPECT_EQ(refusal([&] { ranker->scores(std::string(5000, 'q'), passages); }), "invalid relevance query");
}

TEST_F(RankerBundle, TheGateHolds) {
  // Reordered and re-indented with escapes: still verifies.
  JsonObject b = bundle(manifest());
  // The doubled backslash puts a JSON escape for the hyphen into the file, so the license parses
  // to the same "test-only" that was signed.
  std::string text = "{\n  \"version\": \"ranker-1\",\n  \"license\": \"test\\u002donly\",";
  for (const auto& [key, value] : manifest()) {
    if (key != "version" && key != "license") text += "\n  \"" + key + "\": " + brindlecoast::core::dumps(value) + ",";
  }
  // Replaces the comma left after the last member, which would make the text invalid JSON.
  text.back() = '\n';
  text += "}\n";
  test_support::write_file(dir_ / "manifest.json", text);
  EXPECT_NO_THROW(lr::load_bundle(b));

  // A changed unread member fails the signature; a signed feature list in
  // another order fails the contract, before the signature is looked at.
  JsonObject changed = manifest();
  // The other members stay as they were, so nothing but the signature can tell this manifest from
  // the signed one.
  changed.set("notes", Json("x"));
  b = bundle(manifest());
  // Overwrites the manifest alone; manifest.sig still belongs to the manifest without the extra
  // member.
  test_support::write_file(dir_ / "manifest.json", brindlecoast::core::dumps(Json(changed)));
  EXPECT_THROW(lr::load_bundle(b), models::SignatureError);
  JsonObject reordered = manifest();
  JsonArray names = reordered.at("features").as_array();
  std::swap(names[0], names[1]);
  reordered.set("features", Json(names));
  EXPECT_EQ(refusal([&] { lr::load_bundle(bundle(reordered)); }), "incompatible passage feature contract");
  test_support::write_file(dir_ / "manifest.json", brindlecoast::core::dumps(Json(reordered)));
  // Four base64 characters hold three bytes, which cannot be a 64-byte Ed25519 signature. Getting
  // the contract message all the same proves which check runs first.
  test_support::write_file(dir_ / "manifest.sig", "AAAA");
  EXPECT_EQ(refusal([&] { lr::load_bundle(b); }), "incompatible passage feature contract");

  // One changed model byte; metadata too large; a byte-order mark; a
  // missing member.
  b = bundle(manifest());
  std::string altered = model_;
  // Flips one bit and keeps the length, so the size limit still holds and the digest is what
  // catches the change.
  altered[altered.size() / 2] ^= 0x20;
  test_support::write_file(dir_ / "model.onnx", altered);
  EXPECT_EQ(refusal([&] { lr::load_bundle(b); }), "model integrity failure");
  b = bundle(manifest());
  // One byte above 64 KiB. Being all spaces, the content would be no key either, so the message
  // shows that size is judged before content.
  test_support::write_file(dir_ / "key.pub", std::string(65537, ' '));
  EXPECT_EQ(refusal([&] { lr::load_bundle(b); }), "model metadata too large");
  // The key after the mark is the right one; the three extra bytes alone cause the failure, and it
  // is a decoding error rather than a signature error.
  test_support::write_file(dir_ / "key.pub", "\xEF\xBB\xBF" + signer_.public_key());
  EXPECT_THROW(lr::load_bundle(b), brindlecoast::core::DecodeError);
  // The signature file is still on disk. What is missing is its entry in the map.
  b.erase("signature_path");
  EXPECT_THROW(lr::load_bundle(b), brindlecoast::core::MissingKey);
  // Metadata must be an ordinary file: a device is not read at all.
  b = bundle(manifest());
  // This device never reaches an end of file, so a reader that looked for the size limit by
  // reading to the end would not return.
  b.set("manifest_path", Json("/dev/zero"));
  EXPECT_THROW(lr::load_bundle(b), brindlecoast::core::IoFailure);
}

TEST_F(RankerBundle, OutputsThatAreNotScoresAreRefused) {
  // A model whose outputs break the contract, built by hand.
  const auto hand_built = [](const std::vector<std::string>& output_dims, bool two_outputs, float bias) {
    ob::Graph g;
    g.nodes = {ob::node("MatMul", {"features", "w"}, "a"), ob::node("Add", {"a", "b"}, "scores")};
    g.initializers = {ob::initializer("w", {8, static_cast<std::int64_t>(output_dims.size() == 2 ? std::stoll(output_dims[1]) : 1)},
                                      std::vector<float>(8 * (output_dims.size() == 2 ? std::stoull(output_dims[1]) : 1), 0.0f)),
                      ob::initializer("b", {1}, {bias})};
    g.inputs = {ob::value("features", {"N", "8"})};
    g.outputs = {ob::value("scores", output_dims)};
    if (two_outputs) {
      // Passes the scores through under a second name, so both outputs hold valid values and their
      // number is the sole fault.
      g.nodes.push_back(ob::node("Identity", {"scores"}, "again"));
      g.outputs.push_back(ob::value("again", output_dims));
    }
    return ob::model(g);
  };
  struct Case {
    std::string model;
    std::string message;
  };
  // The two-column case uses 0.5, which is in range, so its refusal is about shape. The bias cases
  // set the range: 1.001 and -0.01 fail, while 0 and 1 themselves are accepted.
  const Case cases[] = {
      {hand_built({"N", "1"}, true, 0.5f), "invalid passage model outputs"},
      {hand_built({"N", "2"}, false, 0.5f), "invalid passage model scores"},
      {hand_built({"N", "1"}, false, 1.001f), "invalid passage model scores"},
      {hand_built({"N", "1"}, false, -0.01f), "invalid passage model scores"},
      {hand_built({"N", "1"}, false, 1.0f), ""},
      {hand_built({"N", "1"}, false, 0.0f), ""},
  };
  for (const Case& c : cases) {
    // Has to come before manifest(), which takes the size and digest from model_.
    model_ = c.model;
    // Loading stands outside the refusal check because these bundles all load; a bad output comes
    // to light when scores are asked for.
    const auto ranker = lr::load_bundle(bundle(manifest()));
    EXPECT_EQ(refusal([&] { ranker->scores("q", {"a", "b"}); }), c.message);
  }
}

// One ranker shared by 32 threads in the search view: each gets the record
// one thread alone gets.
TEST_F(RankerBundle, ConcurrentSearchViewsShareOneRanker) {
  const auto ranker = lr::load_bundle(bundle(manifest()));
  JsonArray items;
  for (int i = 0; i < 64; ++i) {
    // The padding is (i % 5) * 30 letters, so 0, 30, 60, 90 or 120, which mixes short and long
    // texts over three paths.
    items.push_back(Json::object({{"text", Json("disk " + std::to_string(i) + std::string(i % 5 * 30, 'd'))},
                                  {"path", Json("src/f" + std::to_string(i % 3) + ".py")}}));
  }
  ev::SearchOptions options;
  // The options take a plain pointer, so the ranker above has to outlive each search made with
  // them.
  options.ranker = ranker.get();
  options.max_tokens = Json(1500);
  const JsonObject once = ev::search_view(Json(items), Json("disk full"), options);
  // These two checks show that the ranker took part. Without them the thread comparison could pass
  // on records made without it.
  EXPECT_EQ(once.at("method").as_string(), "signed_learned_passage_v1");
  EXPECT_EQ(once.at("model_version"), Json("ranker-1"));
  EXPECT_EQ(shared_runs::differing_records(Json(items), Json("disk full"), options), 0);
}

TEST(RankerTraining, ReportWeightsAndExport) {
  const lr::Trained a = lr::train(bundle_support::small_records());
  const lr::Trained b = lr::train(bundle_support::small_records());
  // Comparing the dumped text covers the log loss to its last printed digit, so two runs with the
  // default seed must agree exactly.
  EXPECT_EQ(brindlecoast::core::dumps(Json(a.report)),
            brindlecoast::core::dumps(Json(b.report)));
  std::vector<std::string> keys;
  for (const auto& [key, value] : a.report) keys.push_back(key);
  // The vectors are compared in sequence, so the order of the report's members is part of what is
  // checked.
  EXPECT_EQ(keys, (std::vector<std::string>{"training_rows", "validation_rows", "validation_log_loss", "seed", "epochs",
                                            "qualified", "task_cost_measured"}));
  // A row is one query with one document: 3 + 2 in training and 2 in validation.
  EXPECT_EQ(a.report.at("training_rows"), Json(5));
  EXPECT_EQ(a.report.at("validation_rows"), Json(2));
  EXPECT_FALSE(a.report.at("qualified").as_bool());
  EXPECT_FALSE(a.report.at("task_cost_measured").as_bool());
  EXPECT_TRUE(std::isfinite(a.report.at("validation_log_loss").as_double()));
  // The indexing below needs all four tensors: hidden weights, hidden biases, output weights and
  // output bias.
  ASSERT_EQ(a.weights.size(), 4u);
  EXPECT_EQ(a.weights[0].shape, (std::vector<std::int64_t>{8, 8}));
  EXPECT_EQ(a.weights[2].shape, (std::vector<std::int64_t>{8, 1}));
  EXPECT_EQ(lr::export_model(a.weights), lr::export_model(b.weights));
  lr::TrainOptions other;
  other.seed = Json(18);
  // A different seed must lead to different model bytes, which shows that the seed really reaches
  // the training.
  EXPECT_NE(lr::export_model(lr::train(bundle_support::small_records(), other).weights), lr::export_model(a.weights));

  const auto session = models::Session::load(lr::export_model(a.weights));
  EXPECT_EQ(session->input_names(), std::vector<std::string>{"features"});
  EXPECT_EQ(session->output_names(), std::vector<std::string>{"scores"});
}

TEST(RankerTraining, RefusalsInOrder) {
  const Json base = bundle_support::small_records();
  // Returns the base records with one member of one record changed. The value is JSON text, so a
  // string needs its own quotes and "7" is a number; a null pointer removes the member.
  const auto with = [&](std::size_t index, std::string_view key, const char* value) {
    Json records = base;
    JsonObject& record = records.as_array()[index].as_object();
    if (value == nullptr) {
      record.erase(key);
    } else {
      record.set(std::string(key), loads(value));
    }
    return records;
  };
  struct Case {
    Json records;
    lr::TrainOptions options;
    std::string message;
  };
  lr::TrainOptions zero_epochs;
  zero_epochs.epochs = Json(0);
  lr::TrainOptions long_schedule;
  long_schedule.epochs = Json(2001);
  lr::TrainOptions bool_epochs;
  // True must not pass for the number 1, which would be an allowed count.
  bool_epochs.epochs = Json(true);
  lr::TrainOptions zero_rate;
  zero_rate.learning_rate = Json(0);
  lr::TrainOptions high_rate;
  high_rate.learning_rate = Json(1.5);
  // A single record is below the accepted minimum.
  JsonArray one(base.as_array().begin(), base.as_array().begin() + 1);
  // The row with 10001 records also has a bad schedule, and its message shows that the record
  // count is checked first. In the label rows true, 1.0 and 2 are refused, as only the integers 0
  // and 1 will do, and "[1]" is one label for two documents. "hello world" is a training document
  // of record 1, and moving record 2 to the training split leaves nothing to validate on.
  const Case cases[] = {
      {Json(one), {}, "invalid training records"},
      {Json(JsonArray(10001, base.as_array()[0])), zero_epochs, "invalid training records"},
      {base, zero_epochs, "invalid training schedule"},
      {base, long_schedule, "invalid training schedule"},
      {base, bool_epochs, "invalid training schedule"},
      {base, zero_rate, "invalid training schedule"},
      {base, high_rate, "invalid training schedule"},
      {with(1, "label_source", nullptr), {}, "independently verified labels required"},
      {with(1, "label_source", R"("model")"), {}, "independently verified labels required"},
      {with(1, "split", R"("test")"), {}, "invalid session split"},
      {with(1, "session", R"("")"), {}, "invalid session split"},
      {with(1, "session", "7"), {}, "invalid session split"},
      {with(1, "session", ("\"" + std::string(257, 's') + "\"").c_str()), {}, "invalid session split"},
      {with(2, "session", R"("s1")"), {}, "session leakage"},
      {with(1, "labels", "[true, 0]"), {}, "invalid relevance labels"},
      {with(1, "labels", "[1.0, 0]"), {}, "invalid relevance labels"},
      {with(1, "labels", "[2, 0]"), {}, "invalid relevance labels"},
      {with(1, "labels", "[1]"), {}, "invalid relevance labels"},
      {with(2, "documents", R"(["hello world", "x"])"), {}, "document leakage"},
      {with(2, "split", R"("train")"), {}, "held-out validation required"},
      {with(0, "labels", "[0,0,0]"), {}, ""},
  };
  for (const Case& c : cases) {
    if (c.message.empty()) continue;
    EXPECT_EQ(refusal([&] { lr::train(c.records, c.options); }), c.message) << c.message;
  }
  // A training split of one class; a validation split of one class is fine;
  // the same session twice within one split is fine; texts differing only in
  // case are different documents.
  Json one_class = with(0, "labels", "[0,0,0]");
  // The first record's labels are already 0, so this removes the last positive from training. The
  // positive in the validation record does not make up for it.
  one_class.as_array()[1].as_object().set("labels", loads("[0,0]"));
  EXPECT_EQ(refusal([&] { lr::train(one_class); }), "both relevance classes required");
  EXPECT_NO_THROW(lr::train(with(2, "labels", "[0,0]")));
  EXPECT_NO_THROW(lr::train(with(1, "session", R"("s1")")));
  EXPECT_NO_THROW(lr::train(with(2, "documents", R"(["Hello world", "x"])")));
  lr::TrainOptions edge;
  // The upper ends of both ranges are allowed: 2000 epochs and a rate of 1, against 2001 and 1.5
  // refused above.
  edge.epochs = Json(2000);
  edge.learning_rate = Json(1);
  EXPECT_NO_THROW(lr::train(base, edge));
  // 256 characters is the longest session name accepted; the table above refuses 257.
  Json long_session = with(1, "session", ("\"" + std::string(256, 's') + "\"").c_str());
  EXPECT_NO_THROW(lr::train(long_session));
}

}  // namespace
