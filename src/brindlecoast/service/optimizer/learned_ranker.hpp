#pragma once
// The learned passage ranker: eight features per passage under a versioned
// contract, and a small model trained offline that scores them. The contract
// travels in the model's signed manifest, so a model trained against other
// features is refused before it ever runs; only the operator's configuration
// names a model (load_bundle), never a request.
//
// Read-only after construction: one ranker serves every thread at once.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/evidence_views.hpp"
#include "brindlecoast/service/optimizer/models.hpp"

namespace brindlecoast::service::optimizer::learned_ranker {

inline constexpr std::string_view FEATURE_VERSION = "pelmora.passage-features.v1";
inline constexpr std::array<std::string_view, 8> FEATURES = {
    "bm25", "query_coverage", "term_density", "length", "position", "path_overlap", "exact_query", "negative_evidence"};
inline constexpr std::size_t MAX_PASSAGES = 2048;
inline constexpr std::size_t MAX_PASSAGE_CHARS = 2000000;
inline constexpr std::size_t MAX_METADATA_BYTES = 65536;

// "\b(?:error|failed|failure|warning|exception|must|never|not)\b", whole
// words in any case, searched in the passage as it is.
bool negative_evidence(std::string_view text);

// The n x 8 feature matrix, row major, each value computed in double and
// rounded to float. "bounded passage corpus required" for more than 2,048
// passages, "passage corpus too large" past 2,000,000 code points in all,
// the BM25 scorer's refusals of the query.
std::vector<float> features(std::string_view query, const std::vector<std::string>& documents);
// The same over JSON: "bounded passage corpus required" also when
// `documents` is not an array of texts.
std::vector<float> features(const core::Json& query, const core::Json& documents);

class PassageRanker final : public evidence_views::Ranker {
 public:
  // "incompatible passage feature contract" (tested first, before the
  // signature) unless the manifest's feature_version and features are this
  // module's; then everything ONNXSelector refuses.
  PassageRanker(const std::string& model_path, const core::JsonObject& manifest, std::string_view signature,
                std::string_view public_key);

  // One score in [0, 1] per passage, in order; nothing computed for none.
  // "invalid passage model outputs" unless the model gives one output,
  // "invalid passage model scores" unless it is n x 1 of finite values in
  // [0, 1].
  std::vector<double> scores(std::string_view query, const std::vector<std::string>& documents) const override;
  std::optional<core::Json> version() const override { return version_; }

 private:
  models::ONNXSelector backend_;
  core::Json version_;
};

// The ranker of a bundle: {model_path, manifest_path, signature_path,
// public_key_path}. The three metadata files are read as ordinary files of
// at most 65,536 bytes ("model metadata too large") in strict UTF-8; the
// manifest is a JSON object (a repeated key keeps its last value); white
// space around the signature and the key is dropped. MissingKey for a
// member the bundle lacks, IoFailure for a file that cannot be read.
std::unique_ptr<PassageRanker> load_bundle(const core::JsonObject& bundle);

// ---- Offline training and export ----------------------------------------------
//
// Nothing in the running system calls these. Training is full-batch gradient
// descent in 32-bit floats on one thread, over human-verified labels only,
// with no session and no document text in both the training and the
// held-out validation split; equal inputs give equal weights bit for bit.

struct TrainOptions {
  core::Json seed = core::Json(17);
  core::Json epochs = core::Json(250);
  core::Json learning_rate = core::Json(0.05);
};

struct Trained {
  // w1 (8 x 8), b1 (8), w2 (8 x 1), b2 (1).
  std::vector<models::Tensor> weights;
  // training_rows, validation_rows, validation_log_loss, seed, epochs,
  // qualified (false), task_cost_measured (false).
  core::JsonObject report;
};

// InvalidValue, in this order: "invalid training records", "invalid
// training schedule", then per record "independently verified labels
// required", "invalid session split", "session leakage", "invalid relevance
// labels", "training row limit", the feature computation's refusals,
// "document leakage"; then "held-out validation required", "both relevance
// classes required". MissingKey for a record without `query`.
Trained train(const core::Json& records, const TrainOptions& options = {});

// The ONNX model of the weights: MatMul, Add, Relu, MatMul, Add, Sigmoid
// from "features" (N x 8) to "scores" (N x 1), IR version 10, operator set
// 18, the graph named FEATURE_VERSION; checked by loading it before it is
// returned. Weights past the fourth are ignored.
std::string export_model(const std::vector<models::Tensor>& weights);

}  // namespace brindlecoast::service::optimizer::learned_ranker
