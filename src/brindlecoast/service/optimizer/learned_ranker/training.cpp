// Offline training of the passage ranker and its ONNX export.

#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <string>
#include <unordered_map>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/history_view/view_support.hpp"
#include "brindlecoast/service/optimizer/learned_ranker.hpp"
#include "brindlecoast/service/optimizer/models/onnx_writer.hpp"

namespace brindlecoast::service::optimizer::learned_ranker {

namespace {

using core::Json;
using core::JsonObject;
using models::Tensor;

// Fits a network with one hidden layer to labelled query and document features, then writes its
// weights as an ONNX graph. train checks the records while sorting their rows into a training and
// a validation Split, draws starting weights from a seeded generator, descends on the training
// rows and measures log loss on the validation rows. forward serves both the epochs and that last
// measurement. The weights travel by position as w1, b1, w2, b2; forward, the update step and
// export_model rely on that order, so a change to it must reach all three.
constexpr std::size_t kHidden = 8;
constexpr std::size_t kWidth = FEATURES.size();
constexpr std::size_t kMaxRecords = 10000;
constexpr std::size_t kMaxRows = 100000;

// SplitMix64: a seeded generator of our own, the same on every platform.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // Unsigned arithmetic wraps modulo 2^64, so overflow here and in the multiplications below is
    // defined and part of the sequence.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in (0, 1]: 53 random bits, never zero, so its logarithm is finite.
  double uniform() { return (static_cast<double>(next() >> 11) + 1.0) * 0x1.0p-53; }
  // Box-Muller: one standard normal from two uniforms.
  double normal() {
    // Separate statements fix which draw becomes u1; inside one expression the evaluation order
    // would be up to the compiler and the same seed could give other weights.
    const double u1 = uniform();
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
  }

 private:
  std::uint64_t state_;
};

float sigmoid(float a) {
  // The clip keeps exp within float range. Rounding still lets the result reach exactly 1.0f for
  // large inputs, since 1 + exp(-30) is 1 in float; the loss has to allow for that.
  const float clipped = std::min(30.0f, std::max(-30.0f, a));
  return 1.0f / (1.0f + std::exp(-clipped));
}

// Row r owns x[r * kWidth] up to the next kWidth floats and y[r], so both vectors must grow
// together and in the same order.
struct Split {
  std::vector<float> x;  // rows x 8
  std::vector<float> y;  // rows
  std::size_t rows() const { return y.size(); }
};

// h = max(x.w1 + b1, 0) for every row; p = sigmoid(h.w2 + b2).
void forward(const Split& s, const std::vector<Tensor>& w, std::vector<float>& z, std::vector<float>& h,
             std::vector<float>& p) {
  const std::size_t n = s.rows();
  // assign resizes as well as clears, so the same buffers can serve splits with different row
  // counts.
  z.assign(n * kHidden, 0.0f);
  h.assign(n * kHidden, 0.0f);
  p.assign(n, 0.0f);
  const std::vector<float>& w1 = w[0].data;
  const std::vector<float>& b1 = w[1].data;
  const std::vector<float>& w2 = w[2].data;
  const float b2 = w[3].data[0];
  for (std::size_t r = 0; r < n; ++r) {
    const float* x = &s.x[r * kWidth];
    float out = 0.0f;
    for (std::size_t j = 0; j < kHidden; ++j) {
      float sum = 0.0f;
      // w1 is stored row by row as kWidth x kHidden: the weight from feature k to hidden unit j is
      // at k * kHidden + j, so feature 2 to unit 3 is element 19.
      for (std::size_t k = 0; k < kWidth; ++k) sum += x[k] * w1[k * kHidden + j];
      const float zj = sum + b1[j];
      z[r * kHidden + j] = zj;
      const float hj = zj > 0.0f ? zj : 0.0f;
      h[r * kHidden + j] = hj;
      out += hj * w2[j];
    }
    p[r] = sigmoid(out + b2);
  }
}

const Json& member(const JsonObject& record, std::string_view key) {
  // Static because a reference to it is returned and must outlive the call. An absent key then
  // reads as null and fails the caller's type check with that check's own message.
  static const Json kNull;
  const Json* value = record.find(key);
  return value != nullptr ? *value : kNull;
}

}  // namespace

Trained train(const Json& records, const TrainOptions& options) {
  // 1.-2. Records and schedule.
  if (!records.is_array() || records.as_array().size() < 2 || records.as_array().size() > kMaxRecords) {
    throw core::InvalidValue("invalid training records");
  }
  const Json& lr = options.learning_rate;
  // A NaN rate fails both comparisons and is refused along with zero, negatives and values above
  // 1.
  const bool lr_ok = (lr.is_integer() || lr.is_double()) && lr.to_double() > 0.0 && lr.to_double() <= 1.0;
  if (!history_view::integer_within(options.epochs, 1, 2000) || !lr_ok) {
    throw core::InvalidValue("invalid training schedule");
  }
  if (!options.seed.is_int64()) throw core::InvalidValue("invalid training schedule");
  const std::int64_t epochs = options.epochs.as_int();
  const auto rate = static_cast<float>(lr.to_double());

  // 3.-4. Each record, in order.
  Split train_split;
  Split validation_split;
  std::size_t train_records = 0;
  std::size_t validation_records = 0;
  std::unordered_map<std::string, bool> sessions;      // session -> in validation
  std::unordered_map<std::string, bool> fingerprints;  // document digest -> in validation
  std::size_t total_rows = 0;
  for (const Json& entry : records.as_array()) {
    const JsonObject& record = entry.as_object();
    const Json& source = member(record, "label_source");
    if (!source.is_string() || source.as_string() != "human_verified") {
      throw core::InvalidValue("independently verified labels required");
    }
    const Json& split = member(record, "split");
    const Json& session = member(record, "session");
    if (!split.is_string() || (split.as_string() != "train" && split.as_string() != "validation") ||
        !session.is_string() || session.as_string().empty() || core::text::length(session.as_string()) > 256) {
      throw core::InvalidValue("invalid session split");
    }
    const bool validation = split.as_string() == "validation";
    // emplace leaves an existing entry alone, so at->second is the split in which the session was
    // first seen. Repeats within one split are fine; a session seen under "train" and later under
    // "validation" stops the run.
    if (const auto [at, fresh] = sessions.emplace(session.as_string(), validation); !fresh && at->second != validation) {
      throw core::InvalidValue("session leakage");
    }
    const Json& labels = member(record, "labels");
    const Json& documents = member(record, "documents");
    if (!labels.is_array() || !documents.is_array() || labels.as_array().size() != documents.as_array().size() ||
        labels.as_array().empty()) {
      throw core::InvalidValue("invalid relevance labels");
    }
    for (const Json& label : labels.as_array()) {
      if (!label.is_int64() || (label.as_int() != 0 && label.as_int() != 1)) {
        throw core::InvalidValue("invalid relevance labels");
      }
    }
    // Counted before features runs, so an oversized input is refused before its matrix is built.
    total_rows += documents.as_array().size();
    if (total_rows > kMaxRows) throw core::InvalidValue("training row limit");
    const std::vector<float> matrix = features(record.at("query"), documents);
    for (const Json& document : documents.as_array()) {
      // The same rule as for sessions, applied to document text: a document may recur within a
      // split but not across the two, or the validation loss would partly measure memorised rows.
      const std::string digest = history_view::utf8_sha256(document.as_string());
      if (const auto [at, fresh] = fingerprints.emplace(digest, validation); !fresh && at->second != validation) {
        throw core::InvalidValue("document leakage");
      }
    }
    Split& into = validation ? validation_split : train_split;
    (validation ? validation_records : train_records) += 1;
    into.x.insert(into.x.end(), matrix.begin(), matrix.end());
    for (const Json& label : labels.as_array()) into.y.push_back(static_cast<float>(label.as_int()));
  }

  // 5.-8.
  if (train_records == 0 || validation_records == 0) throw core::InvalidValue("held-out validation required");
  if (train_split.rows() + validation_split.rows() > kMaxRows) throw core::InvalidValue("training row limit");
  bool zero = false;
  bool one = false;
  // Only training labels count here; a validation split holding a single class is accepted.
  for (const float y : train_split.y) (y == 0.0f ? zero : one) = true;
  if (!zero || !one) throw core::InvalidValue("both relevance classes required");

  // 9. Initial weights: w1 then w2 from one seeded generator.
  SplitMix64 random(static_cast<std::uint64_t>(options.seed.as_int()));
  std::vector<Tensor> w = {Tensor{{static_cast<std::int64_t>(kWidth), static_cast<std::int64_t>(kHidden)}, {}},
                           Tensor{{static_cast<std::int64_t>(kHidden)}, std::vector<float>(kHidden, 0.0f)},
                           Tensor{{static_cast<std::int64_t>(kHidden), 1}, {}}, Tensor{{1}, {0.0f}}};
  // Random values make the hidden units differ; with equal weights they would receive equal
  // gradients and stay copies of each other. Drawing w1 before w2 is part of what a seed
  // reproduces.
  for (std::size_t i = 0; i < kWidth * kHidden; ++i) w[0].data.push_back(static_cast<float>(0.1 * random.normal()));
  for (std::size_t i = 0; i < kHidden; ++i) w[2].data.push_back(static_cast<float>(0.1 * random.normal()));

  // 10. Full-batch gradient descent, every update from the same forward pass.
  const std::size_t n = train_split.rows();
  const auto rows = static_cast<float>(n);
  std::vector<float> z, h, p;
  std::vector<float> d(n);
  std::vector<float> dh(n * kHidden);
  for (std::int64_t epoch = 0; epoch < epochs; ++epoch) {
    forward(train_split, w, z, h, p);
    // Gradient of the mean log loss with respect to the value entering the sigmoid. With p = 0.5,
    // y = 1 and 4 rows it is -0.125, which pushes the score up.
    for (std::size_t r = 0; r < n; ++r) d[r] = (p[r] - train_split.y[r]) / rows;
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t j = 0; j < kHidden; ++j) {
        // Reads w2 before this epoch's update, and passes nothing back through a unit whose z is
        // zero or below.
        dh[r * kHidden + j] = z[r * kHidden + j] > 0.0f ? d[r] * w[2].data[j] : 0.0f;
      }
    }
    float gw1[kWidth * kHidden] = {};
    float gb1[kHidden] = {};
    float gw2[kHidden] = {};
    float gb2 = 0.0f;
    for (std::size_t r = 0; r < n; ++r) {
      const float* x = &train_split.x[r * kWidth];
      for (std::size_t k = 0; k < kWidth; ++k) {
        for (std::size_t j = 0; j < kHidden; ++j) gw1[k * kHidden + j] += x[k] * dh[r * kHidden + j];
      }
      for (std::size_t j = 0; j < kHidden; ++j) {
        gb1[j] += dh[r * kHidden + j];
        gw2[j] += h[r * kHidden + j] * d[r];
      }
      gb2 += d[r];
    }
    // Weights change only after all the gradients are summed; updating inside the row loop would
    // mix old and new weights.
    for (std::size_t i = 0; i < kWidth * kHidden; ++i) w[0].data[i] -= rate * gw1[i];
    for (std::size_t j = 0; j < kHidden; ++j) {
      w[1].data[j] -= rate * gb1[j];
      w[2].data[j] -= rate * gw2[j];
    }
    w[3].data[0] -= rate * gb2;
  }

  // 11. Validation log loss.
  forward(validation_split, w, z, h, p);
  double loss = 0.0;
  for (std::size_t r = 0; r < validation_split.rows(); ++r) {
    const float y = validation_split.y[r];
    const float pred = p[r];
    // The floor of 1e-7 keeps the logarithm finite when pred is exactly 0 or 1: a row with y = 0
    // and pred = 1 costs about 16.1 instead of infinity.
    const float positive = std::log(std::min(1.0f, std::max(1e-7f, pred)));
    const float negative = std::log(std::min(1.0f, std::max(1e-7f, 1.0f - pred)));
    loss += static_cast<double>(y * positive + (1.0f - y) * negative);
  }
  // The divisor is at least 1, because a validation record is required and empty label lists are
  // refused. Predicting 0.5 everywhere gives about 0.693.
  loss = -loss / static_cast<double>(validation_split.rows());

  Trained out;
  out.weights = std::move(w);
  out.report.set("training_rows", Json(static_cast<std::int64_t>(n)));
  out.report.set("validation_rows", Json(static_cast<std::int64_t>(validation_split.rows())));
  out.report.set("validation_log_loss", Json(loss));
  out.report.set("seed", options.seed);
  out.report.set("epochs", Json(epochs));
  // Fixed values: neither flag depends on the loss just measured.
  out.report.set("qualified", Json(false));
  out.report.set("task_cost_measured", Json(false));
  return out;
}

std::string export_model(const std::vector<Tensor>& weights) {
  namespace w = models::onnx_writer;
  w::Graph graph;
  graph.name = std::string(FEATURE_VERSION);
  // Mirrors forward without its clip at 30. Shapes run from N x kWidth to N x 8 and, through the 8
  // x 1 w2, to N x 1; b1 and b2 broadcast over the rows.
  graph.nodes = {w::node("MatMul", {"features", "w1"}, "a"), w::node("Add", {"a", "b1"}, "b"),
                 w::node("Relu", {"b"}, "h"),                w::node("MatMul", {"h", "w2"}, "c"),
                 w::node("Add", {"c", "b2"}, "d"),           w::node("Sigmoid", {"d"}, "scores")};
  constexpr std::array<std::string_view, 4> kNames = {"w1", "b1", "w2", "b2"};
  // Names are given by position. With fewer than four tensors some node inputs stay undefined, and
  // the load below refuses the model.
  for (std::size_t i = 0; i < std::min(weights.size(), kNames.size()); ++i) {
    graph.initializers.push_back(w::initializer(kNames[i], weights[i]));
  }
  // N is symbolic, so one model scores any number of rows, while the feature width is fixed.
  graph.inputs = {w::value("features", {"N", std::to_string(kWidth)})};
  graph.outputs = {w::value("scores", {"N", "1"})};
  const std::string model = w::model(graph);
  // Our reader is the checker: IR version, operator set, every value made
  // before it is used and every shape settled, or the export is refused.
  (void)models::Session::load(model);
  return model;
}

}  // namespace brindlecoast::service::optimizer::learned_ranker
