// fuzz-deps: pelmora_chunk_select pelmora_codec
// Chunk hiding. select() either declines or returns a wire whose markers all
// name table entries that are the SHA-256 prefixes of their runs, and
// restore() gives the input back exactly; restore() of any text with an
// empty table gives it back unchanged or names the missing handle. Read as a
// request body, the input walks to decision contexts or fails with a
// rejection; read as a model file, it builds a model whose scores stay in
// range or is refused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/optimizer/chunk_select.hpp"
#include "fuzz_support.hpp"

namespace {

namespace core = brindlecoast::core;
namespace cs = brindlecoast::service::optimizer::chunk_select;

std::size_t quarter(std::string_view s) { return (s.size() + 3) / 4; }

core::Json feature_list() {
  core::JsonArray names;
  for (std::string_view name : cs::feature_names()) names.emplace_back(std::string(name));
  return core::Json(std::move(names));
}

const cs::Model& hide_all() {
  static const cs::Model model(core::Json::object(
      {{"kind", "gbdt"}, {"features", feature_list()}, {"base", -100}, {"trees", core::Json::array()}}));
  return model;
}

void check_selection(const std::string& text, const cs::Options& options) {
  std::optional<cs::Selected> selected;
  if (!fuzz::completes_unless<core::InvalidValue>([&] { selected = cs::select(text, nullptr, quarter, options); })) {
    return;  // a hidden run with an unpaired surrogate
  }
  if (!selected) return;
  fuzz::expect(!selected->table.empty());
  for (const auto& [handle, run] : selected->table) fuzz::expect(handle == core::sha256_hex(run).substr(0, 24));
  fuzz::expect(cs::restore(selected->wire, selected->table) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes_of(data, size);
  if (const std::optional<std::string> text = fuzz::text_of(bytes)) {
    cs::Options options;
    options.min_hidden = 0;
    check_selection(*text, options);  // the rule
    options.model = &hide_all();
    options.keep_errors = size % 2 == 1;
    check_selection(*text, options);

    std::string restored;
    if (fuzz::completes_unless<core::MissingKey>([&] { restored = cs::restore(*text, {}); })) {
      fuzz::expect(restored == *text);
    }
  }
  if (const std::optional<core::Json> body = fuzz::json_of_bytes(bytes)) {
    (void)fuzz::completes_unless<core::Rejected>([&] { (void)cs::contexts(*body); });
    std::optional<cs::Model> model;
    if (body->is_object() &&
        fuzz::completes_unless<core::InvalidValue>([&] { model.emplace(*body); })) {
      for (double v : {0.0, 1.0, -3.5}) {
        cs::Row row{};
        row.fill(v);
        const double score = model->score(row);
        fuzz::expect(score >= 9.357622968839299e-14 && score <= 0.9999999999999065);
      }
    }
  }
  return 0;
}
