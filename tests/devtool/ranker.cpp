// devtool ranker features|scores|verify|train|export: the learned passage
//   ranker, arguments as a JSON object on standard input.
//
//   features: {query, documents} -> the rows of eight features
//   scores:   {bundle, query, documents} -> one score per document
//   verify:   {manifest, signature, public_key[, model_path, threads]}
//             -> the verified manifest; or {bundle} -> {"version": ...}
//   train:    {records, seed, epochs, learning_rate} -> {weights, report}
//   export:   {weights} -> the ONNX model's bytes, written as they are
//
// Weights are [w1, b1, w2, b2], each nested arrays of numbers in its shape.

#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/learned_ranker.hpp"
#include "brindlecoast/service/optimizer/models.hpp"
#include "devtool/devtool.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
using brindlecoast::core::JsonObject;
namespace lr = brindlecoast::service::optimizer::learned_ranker;
namespace models = brindlecoast::service::optimizer::models;

// Shared entry of the ranker commands: refuses command-line arguments, parses standard input and
// insists on an object, with `name` only serving the usage message. The object is returned by
// value because the parsed Json is local; callers keep it in `in` for as long as they read members
// from it.
JsonObject arguments(const devtool::Args& args, std::string_view input, const char* name) {
  if (!args.empty()) throw devtool::UsageError(std::string(name) + ": arguments come as JSON on standard input");
  const Json value = brindlecoast::core::loads(devtool::utf8_input(input));
  if (!value.is_object()) throw brindlecoast::core::InvalidValue("arguments must be a JSON object");
  return value.as_object();
}

std::vector<std::string> texts(const Json& documents) {
  std::vector<std::string> out;
  for (const Json& d : documents.as_array()) out.push_back(d.as_string());
  return out;
}

// Turns a tensor into nested arrays, the reverse of tensor_of. One dimension gives a flat list;
// any other shape is read as rows and columns, so it must have at least two entries.
Json tensor_json(const models::Tensor& t) {
  if (t.shape.size() == 1) {
    JsonArray out;
    for (const float v : t.data) out.emplace_back(static_cast<double>(v));
    return Json(std::move(out));
  }
  JsonArray rows;
  const auto cols = static_cast<std::size_t>(t.shape[1]);
  for (std::size_t r = 0; r < static_cast<std::size_t>(t.shape[0]); ++r) {
    JsonArray row;
    // Data is stored row by row: with shape [2, 3], row 1 and column 2 is element 1 * 3 + 2 = 5.
    for (std::size_t c = 0; c < cols; ++c) row.emplace_back(static_cast<double>(t.data[r * cols + c]));
    rows.emplace_back(std::move(row));
  }
  return Json(std::move(rows));
}

// The first element decides the shape. [[1, 2], [3, 4], [5, 6]] becomes shape [3, 2] with data 1
// to 6, [1, 2] becomes shape [2], and an empty list becomes shape [0]. Numbers are narrowed to
// float, so digits beyond its precision are lost.
models::Tensor tensor_of(const Json& value) {
  models::Tensor t;
  const JsonArray& outer = value.as_array();
  if (!outer.empty() && outer[0].is_array()) {
    t.shape = {static_cast<std::int64_t>(outer.size()), static_cast<std::int64_t>(outer[0].as_array().size())};
    for (const Json& row : outer) {
      // The values go into one flat vector without row marks, so a row of another length would
      // shift all values after it to wrong positions.
      if (row.as_array().size() != static_cast<std::size_t>(t.shape[1])) {
        throw brindlecoast::core::InvalidValue("weights rows of different lengths");
      }
      for (const Json& v : row.as_array()) t.data.push_back(static_cast<float>(v.to_double()));
    }
  } else {
    t.shape = {static_cast<std::int64_t>(outer.size())};
    for (const Json& v : outer) t.data.push_back(static_cast<float>(v.to_double()));
  }
  return t;
}

Json run_features(const devtool::Args& args, std::string_view input) {
  const JsonObject in = arguments(args, input, "ranker features");
  const std::vector<float> matrix = lr::features(in.at("query"), in.at("documents"));
  JsonArray rows;
  // The matrix is one flat vector with a row per document, so the row count comes from dividing
  // its size by the number of features: 24 floats make three rows of eight.
  for (std::size_t r = 0; r < matrix.size() / lr::FEATURES.size(); ++r) {
    JsonArray row;
    for (std::size_t c = 0; c < lr::FEATURES.size(); ++c) row.emplace_back(static_cast<double>(matrix[r * 8 + c]));
    rows.emplace_back(std::move(row));
  }
  return Json(std::move(rows));
}

Json run_scores(const devtool::Args& args, std::string_view input) {
  const JsonObject in = arguments(args, input, "ranker scores");
  const auto ranker = lr::load_bundle(in.at("bundle").as_object());
  JsonArray out;
  for (const double s : ranker->scores(in.at("query").as_string(), texts(in.at("documents")))) out.emplace_back(s);
  return Json(std::move(out));
}

Json run_verify(const devtool::Args& args, std::string_view input) {
  const JsonObject in = arguments(args, input, "ranker verify");
  // A bundle takes precedence: when it is present, the manifest, signature, key and model path are
  // not looked at.
  if (const Json* bundle = in.find("bundle")) {
    const auto ranker = lr::load_bundle(bundle->as_object());
    return Json::object({{"version", *ranker->version()}});
  }
  const JsonObject& manifest = in.at("manifest").as_object();
  const std::string& signature = in.at("signature").as_string();
  const std::string& key = in.at("public_key").as_string();
  // With a model path the manifest is checked by constructing the selector, and the one it holds
  // is printed. `threads` matters only on this path and is 1 when absent. Without a path, the
  // manifest, signature and key alone go to verify_manifest.
  if (const Json* path = in.find("model_path")) {
    const Json* threads = in.find("threads");
    const models::ONNXSelector selector(path->as_string(), manifest, signature, key, threads ? *threads : Json(1));
    return Json(selector.manifest());
  }
  return Json(models::verify_manifest(manifest, signature, key));
}

Json run_train(const devtool::Args& args, std::string_view input) {
  const JsonObject in = arguments(args, input, "ranker train");
  // A member that is absent leaves the default of TrainOptions in place. An explicit null counts
  // as present and is assigned like any other value.
  lr::TrainOptions options;
  if (const Json* v = in.find("seed")) options.seed = *v;
  if (const Json* v = in.find("epochs")) options.epochs = *v;
  if (const Json* v = in.find("learning_rate")) options.learning_rate = *v;
  const lr::Trained trained = lr::train(in.at("records"), options);
  JsonArray weights;
  // The order of the tensors is kept, so the printed list can be given back as the weights of the
  // export command.
  for (const models::Tensor& t : trained.weights) weights.push_back(tensor_json(t));
  return Json::object({{"weights", Json(std::move(weights))}, {"report", Json(trained.report)}});
}

Json run_export(const devtool::Args& args, std::string_view input) {
  const JsonObject in = arguments(args, input, "ranker export");
  std::vector<models::Tensor> weights;
  for (const Json& w : in.at("weights").as_array()) weights.push_back(tensor_of(w));
  return Json(lr::export_model(weights));
}

// Nothing refers to these objects by name; constructing them during static initialization ties
// each command name to its function.
const devtool::Registration features("ranker features", "ranker features < {query, documents}", run_features);
const devtool::Registration scores("ranker scores", "ranker scores < {bundle, query, documents}", run_scores);
const devtool::Registration verify("ranker verify", "ranker verify < {manifest, signature, public_key, ...}",
                                   run_verify);
const devtool::Registration train("ranker train", "ranker train < {records, seed, epochs, learning_rate}", run_train);
// `export` is a C++ keyword, so this object cannot share its command's name as the others do. It
// alone passes the trailing true, as its result is the model's bytes and not JSON to print.
const devtool::Registration exporter("ranker export", "ranker export < {weights}", run_export, true);

}  // namespace
