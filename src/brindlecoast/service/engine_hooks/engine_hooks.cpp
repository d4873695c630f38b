// The engine's hooks served by this program's modules.

#include "brindlecoast/service/engine_hooks.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "brindlecoast/service/optimizer/chunk_select.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::service::engine_hooks {

namespace {

// Only translates between the two sets of types: the arguments go through unchanged and the result
// is rebuilt as the engine's own.
class BuiltinCodeElision final : public engine::CodeElision {
 public:
  std::optional<std::string> infer_language(std::string_view text, const core::Json& languages) const override {
    return optimizer::code_elision::infer_language(text, languages);
  }

  engine::Elided elide(std::string_view source, const std::set<std::string>& keep, std::string_view language,
                       std::int64_t min_body_lines, std::optional<double> max_body_share) const override {
    optimizer::code_elision::Elided elided =
        optimizer::code_elision::elide(source, keep, language, min_body_lines, max_body_share);
    // The optimizer's result is a local used for nothing else, so its strings are moved out
    // instead of copied.
    engine::Elided out{std::move(elided.skeleton), {}};
    out.table.reserve(elided.table.size());
    // The loop variable must stay a non-const reference: with a const one the moves below would
    // silently become copies. Table order is kept.
    for (optimizer::code_elision::Elision& body : elided.table) {
      out.table.push_back({std::move(body.handle), std::move(body.original), body.lines});
    }
    return out;
  }
};

namespace chunk_select = optimizer::chunk_select;

// Owns the map that its lookups point into, so a pointer from find() must not be used after this
// object is gone.
class Contexts final : public engine::ChunkContexts {
 public:
  explicit Contexts(chunk_select::Contexts map) : map_(std::move(map)) {}
  const engine::ChunkContext* find(std::string_view key) const override {
    // A missing key gives nullptr and adds nothing to the map.
    const auto it = map_.find(std::string(key));
    return it == map_.end() ? nullptr : it->second.get();
  }

 private:
  chunk_select::Contexts map_;
};

class BuiltinChunkSelection final : public engine::ChunkSelection {
 public:
  std::unique_ptr<const engine::ChunkContexts> contexts(const core::Json& body) const override {
    return std::make_unique<const Contexts>(chunk_select::contexts(body));
  }

  std::optional<engine::Offload> select(std::string_view text, const engine::ChunkContext* context, double tau,
                                        double min_hidden, bool keep_errors) const override {
    chunk_select::Options options;
    options.tau = tau;
    options.min_hidden = min_hidden;
    options.keep_errors = keep_errors;
    // The options only borrow the cache for this call. It is mutable because select() is const
    // while the cache changes as models are read.
    options.models = &models_;
    std::optional<chunk_select::Selected> selected = chunk_select::select(
        text, context, [](std::string_view s) { return standalone::codec::tokens(s); }, options);
    // An empty result passes through as nullopt, so the caller can tell "nothing selected" from an
    // offload with an empty table.
    if (!selected) return std::nullopt;
    return engine::Offload{std::move(selected->wire), std::move(selected->table)};
  }

 private:
  // Locked inside; shared by every request thread.
  mutable chunk_select::ModelCache models_;
};

}  // namespace

// A new object comes with an empty model cache, so engines installed separately do not share a
// loaded model, and installing again on the same engine starts with a cold cache.
std::shared_ptr<const engine::ChunkSelection> chunk_selection() {
  return std::make_shared<const BuiltinChunkSelection>();
}

std::shared_ptr<const engine::CodeElision> code_elision() { return std::make_shared<const BuiltinCodeElision>(); }

void install(engine::Engine& engine) {
  engine.code_elision = code_elision();
  engine.chunk_selection = chunk_selection();
  engine.cold_history = cold_history();
}

}  // namespace brindlecoast::service::engine_hooks
