// Signed manifests, the guarded session and our ONNX runtime.

#include "brindlecoast/service/optimizer/models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/learned_ranker/bundle_support.hpp"
#include "brindlecoast/service/optimizer/models/onnx_builder.hpp"
#include "support/messages.hpp"
#include "support/scratch.hpp"

namespace {

namespace models = brindlecoast::service::optimizer::models;
namespace ob = onnx_builder;
using brindlecoast::core::Json;
using brindlecoast::core::JsonObject;
using brindlecoast::core::loads;
using bundle_support::Signer;

// The callers name only Kind, and the type of run is deduced. The fallback text equals none of the
// expected messages, so a run that doesn't fail shows up as a plain mismatch.
template <typename Kind>
std::string failure(const auto& run) {
  return test_support::failure_message<Kind>(run, "(no failure of that kind)");
}

// y = relu(x . w + b) with x of shape (N, 2).
std::string small_model(const std::string& op = "Relu", std::int64_t ir = 10, std::int64_t opset = 18) {
  // The defaults give a model that loads; a test changes the operator, IR version or operator set
  // one at a time to see that single change refused. The weights are 0.5 and -1, the bias 0.25.
  ob::Graph g;
  g.nodes = {ob::node("MatMul", {"x", "w"}, "a"), ob::node("Add", {"a", "b"}, "c"), ob::node(op, {"c"}, "y")};
  g.initializers = {ob::initializer("w", {2, 1}, {0.5f, -1.0f}), ob::initializer("b", {1}, {0.25f})};
  // The name N leaves the number of rows open, so one model serves batches of different sizes.
  g.inputs = {ob::value("x", {"N", "2"})};
  g.outputs = {ob::value("y", {"N", "1"})};
  return ob::model(g, ir, opset);
}

// Two spellings of one manifest have to give the same bytes. In the first case b moves behind a,
// 1E2 becomes 100.0, 0.00001 becomes 1e-05, and the long integer keeps all its digits instead of
// passing through a double.
TEST(ModelManifest, CanonicalForm) {
  // Member order, white space and escapes do not matter; numbers are read
  // as the value they write.
  EXPECT_EQ(models::canonical_form(loads("{ \"b\" : [1.0, 1E2, 0.00001, -0, 12345678901234567890123],\n \"a\":\"\\u00e9\" }")),
            R"({"a":"\u00e9","b":[1.0,100.0,1e-05,0,12345678901234567890123]})");
  // Keys are sorted inside nested objects too, so x comes before y. The float -0.0 keeps its sign,
  // unlike the integer -0 above, which becomes 0.
  EXPECT_EQ(models::canonical_form(loads(R"({"z":{"y":1,"x":2},"s":"/\u007f\ud83d\ude00\t\"\\","n":-0.0,"t":true})")),
            R"({"n":-0.0,"s":"/\u007f\ud83d\ude00\t\"\\","t":true,"z":{"x":2,"y":1}})");
  // NaN has no JSON spelling, so it ends in InvalidValue, whichever of the two calls raises it.
  EXPECT_THROW(models::canonical_form(loads(R"({"a":NaN})")), brindlecoast::core::InvalidValue);
}

TEST(ModelManifest, StrictBase64) {
  EXPECT_EQ(models::decode_base64("aGk="), "hi");
  EXPECT_EQ(models::decode_base64("aGl6"), "hiz");
  EXPECT_EQ(models::decode_base64(""), "");
  // The least obvious entry is aGl=. The letter l stands for 37, binary 100101, and its last two
  // bits would be dropped without notice; k is 36 and ends in 00. Refusing such leftovers, along
  // with white space, missing or misplaced padding and the URL alphabet, leaves one accepted
  // spelling per byte string.
  for (const char* bad : {"aGk=\n", " aGk=", "aGk", "aG=k", "a-_=", "aGl=", "aGk==", "aGk=aGk=", "a==="}) {
    EXPECT_THROW(models::decode_base64(bad), brindlecoast::core::DecodeError) << bad;
  }
  // Lengths 1, 2 and 3 need two, one and no padding characters. The last entry passes its length
  // to keep its zero byte.
  for (const std::string& bytes : {std::string(""), std::string("a"), std::string("ab"), std::string("\xff\x00\x7f", 3)}) {
    EXPECT_EQ(models::decode_base64(models::encode_base64(bytes)), bytes);
  }
}

TEST(ModelManifest, SignatureFirstThenMembers) {
  const Signer signer;
  const std::string model = small_model();
  JsonObject manifest = bundle_support::manifest_for(model);
  const std::string signature = signer.sign(manifest);
  EXPECT_NO_THROW(models::verify_manifest(manifest, signature, signer.public_key()));

  // Any change to the manifest, read here or not, fails the signature; so
  // does another key or a key that is not 32 bytes.
  JsonObject changed = manifest;
  changed.set("features", Json::array({Json("x")}));
  EXPECT_THROW(models::verify_manifest(changed, signature, signer.public_key()), models::SignatureError);
  changed = manifest;
  changed.set("schema", Json("pelmora.model.v2"));
  EXPECT_THROW(models::verify_manifest(changed, signature, signer.public_key()), models::SignatureError);
  // A fresh Signer has a different key, so a signature that is good in itself still fails against
  // it.
  EXPECT_THROW(models::verify_manifest(manifest, signature, Signer().public_key()), models::SignatureError);
  EXPECT_THROW(models::verify_manifest(manifest, signature, models::encode_base64(std::string(31, 'k'))),
               brindlecoast::core::InvalidValue);
  // The signature text goes through the strict base64 reader, so one added line feed is a decoding
  // error and not a mismatch.
  EXPECT_THROW(models::verify_manifest(manifest, signature + "\n", signer.public_key()), brindlecoast::core::DecodeError);

  // Correctly signed, but members that fail their checks.
  struct Case {
    const char* key;
    const char* value;  // JSON, or null to remove the member
    bool accepted;
  };
  // The limit max_bytes must be a JSON integer from 1 to 1,000,000,000; 1e3 is refused although
  // its value is whole. A missing sha256 passes at this stage and is reported later, when a
  // selector is built.
  const Case cases[] = {
      {"schema", R"("pelmora.model.v2")", false}, {"license", R"("")", false},    {"license", "0", false},
      {"version", nullptr, false},                {"version", "[]", false},       {"max_bytes", "1000000000", true},
      {"max_bytes", "1000000001", false},         {"max_bytes", "0", false},      {"max_bytes", "2.5", false},
      {"max_bytes", "1e3", false},                {"max_bytes", R"("10")", false}, {"max_bytes", "true", false},
      {"sha256", nullptr, true},
  };
  for (const Case& c : cases) {
    JsonObject m = manifest;
    if (c.value == nullptr) {
      m.erase(c.key);
    } else {
      m.set(c.key, loads(c.value));
    }
    // Signing again after the change keeps the signature valid, so a refusal below can only come
    // from the member checks.
    const std::string s = signer.sign(m);
    if (c.accepted) {
      EXPECT_NO_THROW(models::verify_manifest(m, s, signer.public_key())) << c.key;
    } else {
      EXPECT_EQ(failure<brindlecoast::core::InvalidValue>([&] { models::verify_manifest(m, s, signer.public_key()); }),
                "invalid model manifest")
          << c.key << " " << (c.value ? c.value : "absent");
    }
  }
}

TEST(OnnxSelector, IntegrityAndConcurrencyChecks) {
  const test_support::ScratchDir dir;
  const Signer signer;
  const std::string model = small_model();
  test_support::write_file(dir / "m.onnx", model);
  const std::string path = (dir / "m.onnx").string();
  // Signs whatever manifest it receives, so the cases below get past the signature and fail at the
  // check they aim for.
  const auto build = [&](JsonObject manifest, Json threads = Json(1)) {
    models::ONNXSelector(path, manifest, signer.sign(manifest), signer.public_key(), threads);
  };
  const JsonObject manifest = bundle_support::manifest_for(model);
  EXPECT_NO_THROW(build(manifest));  // exactly max_bytes

  JsonObject smaller = manifest;
  // One byte less than the file's size, which puts the model just over its own limit.
  smaller.set("max_bytes", Json(static_cast<std::int64_t>(model.size() - 1)));
  JsonObject upper = manifest;
  std::string digest = brindlecoast::core::sha256_hex(model);
  // The digest is compared by spelling, so the same value in upper-case hex doesn't match.
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.set("sha256", Json(digest));
  for (const JsonObject& m : {smaller, upper}) {
    EXPECT_EQ(failure<brindlecoast::core::InvalidValue>([&] { build(m); }), "model integrity failure");
  }
  JsonObject no_digest = manifest;
  no_digest.erase("sha256");
  // The message of MissingKey is the bare name of the absent member.
  EXPECT_EQ(failure<brindlecoast::core::MissingKey>([&] { build(no_digest); }), "sha256");
  // Whole numbers from 1 to 4 are accepted. true and 1.0 are refused by type, although both could
  // be converted to 1.
  for (const Json& threads : {Json(0), Json(5), Json(true), Json(1.0)}) {
    EXPECT_EQ(failure<brindlecoast::core::InvalidValue>([&] { build(manifest, threads); }),
              "invalid inference concurrency");
  }
  EXPECT_NO_THROW(build(manifest, Json(4)));

  // Any changed byte of the model fails the digest.
  for (const std::size_t at : {std::size_t{0}, model.size() / 2, model.size() - 1}) {
    // Each pass starts from the intact model and flips one bit, so the size stays the same and
    // only the digest can notice.
    std::string altered = model;
    altered[at] = static_cast<char>(altered[at] ^ 0x01);
    test_support::write_file(dir / "m.onnx", altered);
    EXPECT_EQ(failure<brindlecoast::core::InvalidValue>([&] { build(manifest); }), "model integrity failure") << at;
  }
  std::filesystem::remove(dir / "m.onnx");
  // An absent file is an I/O failure, kept apart from the InvalidValue that a wrong file gives.
  EXPECT_THROW(build(manifest), brindlecoast::core::IoFailure);
  // A file that never ends costs max_bytes + 1 bytes, then fails.
  JsonObject endless = manifest;
  endless.set("max_bytes", Json(1000));
  EXPECT_EQ(failure<brindlecoast::core::InvalidValue>([&] {
              models::ONNXSelector("/dev/zero", endless, signer.sign(endless), signer.public_key());
            }),
            "model integrity failure");
}

TEST(OnnxSelector, InferChecksNamesAndSizes) {
  const test_support::ScratchDir dir;
  const Signer signer;
  const std::string model = small_model();
  test_support::write_file(dir / "m.onnx", model);
  const JsonObject manifest = bundle_support::manifest_for(model);
  const models::ONNXSelector selector((dir / "m.onnx").string(), manifest, signer.sign(manifest), signer.public_key());

  const auto rows = [](std::int64_t n) { return models::Tensor{{n, 2}, std::vector<float>(static_cast<std::size_t>(n * 2), 1.0f)}; };
  const std::vector<models::Tensor> out = selector.infer({{"x", models::Tensor{{2, 2}, {1.0f, 1.0f, 4.0f, 1.0f}}}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].shape, (std::vector<std::int64_t>{2, 1}));
  // Row (1, 1) gives 0.5 - 1 + 0.25 = -0.25, which Relu cuts to 0; row (4, 1) gives 2 - 1 + 0.25 =
  // 1.25. These values are exact in binary, so comparing with == is sound.
  EXPECT_EQ(out[0].data, (std::vector<float>{0.0f, 1.25f}));
  EXPECT_NO_THROW(selector.infer({{"x", rows(16384)}}));  // 32,768 elements
  // The limit counts elements, not rows: 16385 rows of 2 make 32,770, just over 32,768.
  EXPECT_EQ(failure<brindlecoast::core::InvalidValue>([&] { selector.infer({{"x", rows(16385)}}); }), "inference input limit");
  EXPECT_EQ(failure<brindlecoast::core::InvalidValue>([&] { selector.infer({}); }), "model inputs differ");
  // Input names are matched exactly, including case, and the set has to be complete with nothing
  // extra.
  EXPECT_EQ(failure<brindlecoast::core::InvalidValue>([&] { selector.infer({{"X", rows(1)}}); }), "model inputs differ");
  EXPECT_EQ(failure<brindlecoast::core::InvalidValue>([&] { selector.infer({{"x", rows(1)}, {"y", rows(1)}}); }),
            "model inputs differ");
}

TEST(OnnxSession, RefusesWhatItCannotRun) {
  // Adding a (3, 1) constant to (N, 2) works only when N is 1 or 3, so the shape can't be settled
  // while N is open.
  ob::Graph unsettled;
  unsettled.nodes = {ob::node("Add", {"x", "k"}, "y")};
  unsettled.initializers = {ob::initializer("k", {3, 1}, {1, 2, 3})};
  unsettled.inputs = {ob::value("x", {"N", "2"})};
  unsettled.outputs = {ob::value("y", {"N", "2"})};
  ob::Graph early;
  // Relu reads a value that the next node produces. Nodes have to be listed in an order in which
  // they can run.
  early.nodes = {ob::node("Relu", {"later"}, "y"), ob::node("Identity", {"x"}, "later")};
  early.inputs = {ob::value("x", {"N", "2"})};
  early.outputs = {ob::value("y", {"N", "2"})};
  const std::string refused[] = {small_model("Softmax"), small_model("Relu", 9), small_model("Relu", 10, 17),
                                 ob::model(unsettled), ob::model(early), std::string("\x08\x0a\x3a\xff", 4), ""};
  for (const std::string& bytes : refused) {
    // The refusal comes from load(), before any input is supplied.
    EXPECT_THROW(models::Session::load(bytes), brindlecoast::core::InvalidValue);
  }
  // Each supported operator, on a settled graph.
  for (const char* op : {"Relu", "Sigmoid", "Tanh", "Identity"}) {
    const auto session = models::Session::load(small_model(op));
    const std::vector<models::Tensor> out = session->run({{"x", models::Tensor{{1, 2}, {2.0f, 3.0f}}}});
    // The sum is 1 - 3 + 0.25 = -1.75. A negative value is needed to tell Relu, which gives 0,
    // from Identity.
    const float c = 2.0f * 0.5f + 3.0f * -1.0f + 0.25f;
    const float expected = std::string(op) == "Relu" ? 0.0f
                           : std::string(op) == "Sigmoid" ? 1.0f / (1.0f + std::exp(-c))
                           : std::string(op) == "Tanh"    ? std::tanh(c)
                                                           : c;
    // Allows a few units of rounding, since Sigmoid and Tanh may be computed differently from the
    // standard functions used here.
    EXPECT_FLOAT_EQ(out[0].data[0], expected) << op;
  }
}

}  // namespace
