// Our ONNX evaluator against the real runtime: onnxruntime-node (pinned in
// tests/support/onnx_oracle, installed by scripts/install-deps.sh) scores
// every export and a table of hand-built models, and the results must agree
// with ours within 1e-6.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/learned_ranker.hpp"
#include "brindlecoast/service/optimizer/learned_ranker/bundle_support.hpp"
#include "brindlecoast/service/optimizer/models.hpp"
#include "brindlecoast/service/optimizer/models/onnx_builder.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace {

namespace lr = brindlecoast::service::optimizer::learned_ranker;
namespace models = brindlecoast::service::optimizer::models;
namespace ob = onnx_builder;
using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
using brindlecoast::core::JsonObject;

// The oracle's outputs for `model` on `inputs`.
std::vector<models::Tensor> oracle(const std::string& model, const std::map<std::string, models::Tensor>& inputs) {
  const test_support::ScratchDir dir;
  test_support::write_file(dir / "model.onnx", model);
  JsonObject request;
  for (const auto& [name, t] : inputs) {
    JsonArray dims;
    for (const std::int64_t d : t.shape) dims.emplace_back(d);
    JsonArray data;
    for (const float v : t.data) data.emplace_back(static_cast<double>(v));
    // Widening float to double is exact, so no value changes before it is written as JSON.
    request.set(name, Json::object({{"dims", Json(std::move(dims))}, {"data", Json(std::move(data))}}));
  }
  // Without the variable the script path starts at ".", so the test then works only when run from
  // the source root.
  const char* source = std::getenv("PELMORA_SOURCE_DIR");
  const test_support::ProcessResult run = test_support::run_process(
      {"/usr/bin/env", "node", std::string(source ? source : ".") + "/tests/support/onnx_oracle/score.cjs",
       (dir / "model.onnx").string()},
      brindlecoast::core::dumps(Json(std::move(request))));
  // ASSERT_* needs a void function, so a failure is recorded with EXPECT_EQ and an empty list goes
  // back, which expect_agree() then reports as a size mismatch.
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  std::vector<models::Tensor> out;
  if (run.status != 0) return out;
  const Json reply = brindlecoast::core::loads(run.out);
  // Reply order is kept because expect_agree() pairs outputs by position.
  for (const Json& output : reply.as_object().at("outputs").as_array()) {
    models::Tensor t;
    for (const Json& d : output.as_object().at("dims").as_array()) t.shape.push_back(d.as_int());
    for (const Json& v : output.as_object().at("data").as_array()) t.data.push_back(static_cast<float>(v.to_double()));
    out.push_back(std::move(t));
  }
  return out;
}

// The tolerance is absolute: near 0.5 it spans about 17 float steps, near 10 just one (a step
// there is about 9.5e-7). The ASSERT_* checks guard the indexing after them and leave only this
// function, not the calling test.
void expect_agree(const std::vector<models::Tensor>& ours, const std::vector<models::Tensor>& theirs,
                  const std::string& what) {
  ASSERT_EQ(ours.size(), theirs.size()) << what;
  for (std::size_t k = 0; k < ours.size(); ++k) {
    EXPECT_EQ(ours[k].shape, theirs[k].shape) << what;
    ASSERT_EQ(ours[k].data.size(), theirs[k].data.size()) << what;
    for (std::size_t i = 0; i < ours[k].data.size(); ++i) {
      EXPECT_NEAR(ours[k].data[i], theirs[k].data[i], 1e-6) << what << " output " << k << " element " << i;
    }
  }
}

// One row per passage, so lr::features has to yield passages.size() * 8 values.
models::Tensor features_of(const std::string& query, const std::vector<std::string>& passages) {
  return models::Tensor{{static_cast<std::int64_t>(passages.size()), 8}, lr::features(query, passages)};
}

// Two record sets times two epoch counts give four models. Both evaluators get the same exported
// bytes, so a difference comes from evaluation, not from training.
TEST(OnnxOracle, ScoresEveryExportAsTheTrainerComputesThem) {
  const Json sets[] = {bundle_support::small_records(), brindlecoast::core::strict_loads(R"([
    {"label_source":"human_verified","split":"train","session":"a","query":"permission denied",
     "documents":["open: permission denied","all good","Permission Denied on /etc","fine"],"labels":[1,0,1,0]},
    {"label_source":"human_verified","split":"validation","session":"b","query":"denied",
     "documents":["access denied"],"labels":[1]}])")};
  for (const Json& records : sets) {
    for (const std::int64_t epochs : {1, 250}) {
      lr::TrainOptions options;
      options.epochs = Json(epochs);
      const lr::Trained trained = lr::train(records, options);
      const std::string model = lr::export_model(trained.weights);
      // Includes an empty passage, a very long one and two that share a word with the query; five
      // passages make the input {5, 8}.
      const std::vector<std::string> passages = {"error: disk full", "", "Permission denied", "a b c d e f g",
                                                 std::string(3000, 'x')};
      const std::map<std::string, models::Tensor> inputs = {{"features", features_of("disk denied", passages)}};
      expect_agree(models::Session::load(model)->run(inputs), oracle(model, inputs),
                   "export after " + std::to_string(epochs) + " epochs");
    }
  }
}

TEST(OnnxOracle, HandBuiltModels) {
  // Fixed values of both signs: i = 0, 1, 2, 3 give -5, 2, -2, 5 before scaling. 7 and 11 share no
  // factor, so eleven entries pass before one repeats.
  const auto matrix = [](std::int64_t rows, std::int64_t cols, float scale) {
    std::vector<float> data;
    for (std::int64_t i = 0; i < rows * cols; ++i) data.push_back(scale * static_cast<float>((i * 7 % 11) - 5));
    return data;
  };
  struct Case {
    std::string name;
    ob::Graph graph;
    std::vector<std::int64_t> input_shape;
  };
  std::vector<Case> cases;
  {
    // {5, 3} times {3, 4} gives {5, 4}; "N" leaves the row count open in the declared shapes.
    ob::Graph g;
    g.nodes = {ob::node("MatMul", {"x", "w"}, "a"), ob::node("Tanh", {"a"}, "y")};
    g.initializers = {ob::initializer("w", {3, 4}, matrix(3, 4, 0.3f))};
    g.inputs = {ob::value("x", {"N", "3"})};
    g.outputs = {ob::value("y", {"N", "4"})};
    cases.push_back({"matmul tanh", g, {5, 3}});
  }
  {
    // Gemm with transB, alpha and beta, and a row bias.
    std::string gemm = ob::node("Gemm", {"x", "w", "c"}, "y");
    std::string attrs;
    // Appends one float attribute to the node in protobuf form: name in field 1, the value in
    // field 2 as four little-endian bytes (wire type 5), type FLOAT in field 20. For 0.5f the bits
    // are 0x3F000000, so the bytes are 00 00 00 3F. Adding it after the node was built works
    // because attributes are a repeated field, number 5, and protobuf fields may come in any
    // order.
    const auto float_attr = [&](const char* name, float v) {
      std::string a;
      ob::field_bytes(a, 1, name);
      ob::varint(a, (2 << 3) | 5);
      std::uint32_t bits;
      std::memcpy(&bits, &v, 4);
      for (int b = 0; b < 4; ++b) a.push_back(static_cast<char>((bits >> (8 * b)) & 0xFF));
      ob::field_int(a, 20, 1);
      ob::field_bytes(gemm, 5, a);
    };
    float_attr("alpha", 0.5f);
    float_attr("beta", 2.0f);
    // An integer attribute keeps its value in field 3 and has type 2 (INT). With transB set, w of
    // {2, 3} is used as {3, 2}, so x of {4, 3} gives {4, 2}.
    std::string trans;
    ob::field_bytes(trans, 1, "transB");
    ob::field_int(trans, 3, 1);
    ob::field_int(trans, 20, 2);
    ob::field_bytes(gemm, 5, trans);
    ob::Graph g;
    g.nodes = {gemm, ob::node("Sigmoid", {"y"}, "s")};
    g.initializers = {ob::initializer("w", {2, 3}, matrix(2, 3, 0.7f)), ob::initializer("c", {2}, {0.1f, -0.2f})};
    g.inputs = {ob::value("x", {"N", "3"})};
    g.outputs = {ob::value("s", {"N", "2"})};
    cases.push_back({"gemm sigmoid", g, {4, 3}});
  }
  {
    ob::Graph g;
    // Here y = max(0, x * k + x), so the columns are scaled by 3, 0 and 1.5 before clipping, and
    // the middle one is zero throughout. The {1, 3} constant has to be repeated over all six rows.
    g.nodes = {ob::node("Mul", {"x", "k"}, "a"), ob::node("Add", {"a", "x"}, "b"), ob::node("Relu", {"b"}, "c"),
               ob::node("Identity", {"c"}, "y"), ob::node("Sigmoid", {"x"}, "z")};
    g.initializers = {ob::initializer("k", {1, 3}, {2.0f, -1.0f, 0.5f})};
    g.inputs = {ob::value("x", {"N", "3"})};
    g.outputs = {ob::value("y", {"N", "3"}), ob::value("z", {"N", "3"})};
    cases.push_back({"broadcast mul add relu, two outputs", g, {6, 3}});
  }
  for (const Case& c : cases) {
    const std::string model = ob::model(c.graph);
    models::Tensor x{c.input_shape, {}};
    for (std::int64_t i = 0; i < c.input_shape[0] * c.input_shape[1]; ++i) {
      // Runs from -1.1 to 1.86 and repeats after nine values, so Relu gets inputs on both sides of
      // zero.
      x.data.push_back(0.37f * static_cast<float>(i % 9) - 1.1f);
    }
    const std::map<std::string, models::Tensor> inputs = {{"x", x}};
    expect_agree(models::Session::load(model)->run(inputs), oracle(model, inputs), c.name);
  }
}

}  // namespace
