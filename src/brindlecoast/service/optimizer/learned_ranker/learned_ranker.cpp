// Passage features, the learned ranker and its bundle.

#include "brindlecoast/service/optimizer/learned_ranker.hpp"

#include <cmath>
#include <set>
#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/unicode.hpp"
#include "brindlecoast/service/optimizer/prose/keywords.hpp"
#include "brindlecoast/service/relevance.hpp"

namespace brindlecoast::service::optimizer::learned_ranker {

namespace {

using core::Json;
using core::JsonObject;

constexpr std::array<std::string_view, 8> kNegativeWords = {"error", "failed", "failure", "warning",
                                                            "exception", "must", "never", "not"};

// Whether `needle` occurs in `haystack`, in time linear in both (a query of
// 4,000 characters against 2,000,000 must not meet a quadratic search).
bool contains(std::string_view haystack, std::string_view needle) {
  // The search below compares with needle[0] at once, so an empty needle has to be answered first.
  if (needle.empty()) return true;
  // fail[i] is the length of the longest proper prefix of the needle that also ends at i; "abab"
  // gives {0, 0, 1, 2}.
  std::vector<std::size_t> fail(needle.size(), 0);
  for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = fail[k - 1];
    if (needle[i] == needle[k]) ++k;
    fail[i] = k;
  }
  // `k` is how much of the needle matches up to here, and a mismatch shortens it without moving
  // back in the haystack. Searching "abab" in "abaabab", k reaches 3, falls to 1 and then 0 at the
  // second "a" in a row, and climbs to 4 at the end.
  for (std::size_t i = 0, k = 0; i < haystack.size(); ++i) {
    while (k > 0 && haystack[i] != needle[k]) k = fail[k - 1];
    if (haystack[i] == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

std::size_t shared(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::size_t n = 0;
  for (const std::string& word : a) n += b.contains(word) ? 1 : 0;
  return n;
}

// A metadata file's text: an ordinary file of at most 65,536 bytes, strict
// UTF-8 without a byte-order mark.
std::string read_metadata(const std::string& path) {
  // One byte more than allowed is requested, so a file of exactly 65,536 bytes can be told from a
  // longer one without reading the rest.
  const std::string out = models::read_prefix(path, MAX_METADATA_BYTES + 1, true);
  if (out.size() > MAX_METADATA_BYTES) throw core::InvalidValue("model metadata too large");
  // The mark is well-formed UTF-8 in itself, so it needs a test separate from the decoding.
  if (out.starts_with("\xEF\xBB\xBF")) throw core::DecodeError("model metadata starts with a byte-order mark");
  return core::text::decode_utf8_strict(out);
}

// Returns a reference into `bundle`, valid only as long as that object is.
const std::string& path_member(const JsonObject& bundle, std::string_view key) {
  const Json& value = bundle.at(key);
  if (!value.is_string()) throw core::WrongType(std::string(key) + " must be a path text");
  return value.as_string();
}

// Names are compared position by position, because the model sees bare columns: the same eight
// names in another order would feed it the wrong values.
bool contract_matches(const JsonObject& manifest) {
  const Json* version = manifest.find("feature_version");
  const Json* names = manifest.find("features");
  if (version == nullptr || !version->is_string() || version->as_string() != FEATURE_VERSION) return false;
  if (names == nullptr || !names->is_array() || names->as_array().size() != FEATURES.size()) return false;
  for (std::size_t k = 0; k < FEATURES.size(); ++k) {
    const Json& name = names->as_array()[k];
    if (!name.is_string() || name.as_string() != FEATURES[k]) return false;
  }
  return true;
}

}  // namespace

bool negative_evidence(std::string_view text) { return prose::has_keyword(text, kNegativeWords); }

namespace {
void check_corpus(const std::vector<std::string>& documents) {
  if (documents.size() > MAX_PASSAGES) throw core::InvalidValue("bounded passage corpus required");
  std::size_t total = 0;
  // The limit applies to the passages together, in code points rather than bytes; a corpus of
  // exactly 2,000,000 passes.
  for (const std::string& document : documents) total += core::text::length(document);
  if (total > MAX_PASSAGE_CHARS) throw core::InvalidValue("passage corpus too large");
}
}  // namespace

std::vector<float> features(std::string_view query, const std::vector<std::string>& documents) {
  check_corpus(documents);
  std::vector<std::string_view> views(documents.begin(), documents.end());
  const std::vector<double> bm25 = relevance::scores(query, views);

  const std::vector<std::string> query_words = relevance::words(query);
  const std::set<std::string> terms(query_words.begin(), query_words.end());
  // At least 1, so that a query without terms gives ratios of zero instead of a division by zero.
  const double term_count = static_cast<double>(std::max<std::size_t>(1, terms.size()));
  // contains() finds an empty needle everywhere, so a blank query is kept away from it and
  // exact_query stays 0 for all passages.
  const bool query_has_text = !core::pychars::is_blank(query);
  const std::string folded_query = query_has_text ? core::unicode::casefold(query) : std::string();
  const std::size_t n = documents.size();

  std::vector<float> out;
  out.reserve(n * FEATURES.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& text = documents[i];
    const std::vector<std::string> words = relevance::words(text);
    const std::set<std::string> unique(words.begin(), words.end());
    std::size_t hits = 0;
    // Counts repetitions, unlike shared(), which compares sets. For the terms red and fox and the
    // passage words red, red, dog, the density is 2/3 and the coverage 1/2.
    for (const std::string& word : words) hits += terms.contains(word) ? 1 : 0;
    const std::size_t feed = text.find('\n');
    const std::vector<std::string> first_line_words =
        relevance::words(feed == std::string::npos ? std::string_view(text) : std::string_view(text).substr(0, feed));
    const std::set<std::string> first_line(first_line_words.begin(), first_line_words.end());
    const bool exact = query_has_text && contains(core::unicode::casefold(text), folded_query);

    // The order of these values is the order of FEATURES, which contract_matches() holds the
    // manifest to; moving a row here without changing the contract would mislead a model that
    // still passes. Length stays below 1, as log(2,000,001) / 15 is about 0.967. Position runs
    // from 0 to 1: five passages get 0, 0.25, 0.5, 0.75 and 1, and a single passage gets 0 / 1 =
    // 0.
    const double row[8] = {
        std::log(1.0 + bm25[i]),
        static_cast<double>(shared(terms, unique)) / term_count,
        static_cast<double>(hits) / static_cast<double>(std::max<std::size_t>(1, words.size())),
        std::log(1.0 + static_cast<double>(core::text::length(text))) / 15.0,
        static_cast<double>(i) / static_cast<double>(std::max<std::size_t>(1, n - (n > 0 ? 1 : 0))),
        static_cast<double>(shared(terms, first_line)) / term_count,
        exact ? 1.0 : 0.0,
        negative_evidence(text) ? 1.0 : 0.0,
    };
    for (const double value : row) out.push_back(static_cast<float>(value));
  }
  return out;
}

std::vector<float> features(const Json& query, const Json& documents) {
  if (!documents.is_array()) throw core::InvalidValue("bounded passage corpus required");
  std::vector<std::string> texts;
  texts.reserve(documents.as_array().size());
  for (const Json& document : documents.as_array()) {
    if (!document.is_string()) throw core::InvalidValue("bounded passage corpus required");
    texts.push_back(document.as_string());
  }
  // The overload called below checks the corpus again, but it has to happen here too, so that a
  // bad corpus is reported ahead of a query that is not a text.
  check_corpus(texts);
  // The scorer's own refusal, after the corpus checks.
  if (!query.is_string()) throw core::InvalidValue("invalid relevance query");
  return features(query.as_string(), texts);
}

// The comma operator finishes its left side first, so a mismatched contract throws before the
// selector is constructed. Both branches of the conditional have type void, which is what lets the
// throw stand there.
PassageRanker::PassageRanker(const std::string& model_path, const JsonObject& manifest, std::string_view signature,
                             std::string_view public_key)
    : backend_((contract_matches(manifest) ? void() : throw core::InvalidValue("incompatible passage feature contract"),
                models::ONNXSelector(model_path, manifest, signature, public_key))),
      version_(manifest.at("version")) {}

std::vector<double> PassageRanker::scores(std::string_view query, const std::vector<std::string>& documents) const {
  // Returning early also skips the query checks made by the scorer, so no passages means no
  // refusal.
  if (documents.empty()) return {};
  std::vector<float> matrix = features(query, documents);
  const auto n = static_cast<std::int64_t>(documents.size());
  std::map<std::string, models::Tensor> inputs;
  // The matrix is moved into the tensor as n rows of eight, the row-major layout that features()
  // produced.
  inputs.emplace("features", models::Tensor{{n, static_cast<std::int64_t>(FEATURES.size())}, std::move(matrix)});
  const std::vector<models::Tensor> outputs = backend_.infer(inputs);
  if (outputs.size() != 1) throw core::InvalidValue("invalid passage model outputs");
  const models::Tensor& out = outputs[0];
  // Shape and data length are tested separately, since the loop below goes by the data and has to
  // yield one score per passage.
  if (out.shape != std::vector<std::int64_t>{n, 1} || out.data.size() != static_cast<std::size_t>(n)) {
    throw core::InvalidValue("invalid passage model scores");
  }
  std::vector<double> scores;
  scores.reserve(out.data.size());
  for (const float value : out.data) {
    // NaN compares false with both bounds, so the range tests alone would let it through. A value
    // out of range is refused, not clamped.
    if (!std::isfinite(value) || value < 0.0f || value > 1.0f) throw core::InvalidValue("invalid passage model scores");
    scores.push_back(static_cast<double>(value));
  }
  return scores;
}

std::unique_ptr<PassageRanker> load_bundle(const JsonObject& bundle) {
  // Looked up before any file is read, so a bundle without a usable model path fails without
  // touching the metadata files.
  const std::string& model_path = path_member(bundle, "model_path");
  const Json manifest = core::loads(read_metadata(path_member(bundle, "manifest_path")));
  if (!manifest.is_object()) throw core::WrongType("model manifest must be a JSON object");
  // Stripping lets the file end in a line feed, as text files usually do, without that becoming
  // part of the signature.
  const std::string signature(core::pychars::strip(read_metadata(path_member(bundle, "signature_path"))));
  const std::string public_key(core::pychars::strip(read_metadata(path_member(bundle, "public_key_path"))));
  return std::make_unique<PassageRanker>(model_path, manifest.as_object(), signature, public_key);
}

}  // namespace brindlecoast::service::optimizer::learned_ranker
