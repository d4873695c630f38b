// The evidence views of the component endpoint: each computes its view of
// what the caller sent on a worker thread, then keeps the source as an
// original of the caller, so that whatever the view left out can be read
// back byte for byte through the handle returned with it. The view always
// comes first: a view that fails stores nothing, and a storage refusal
// discards the view.

#include <cstdint>
#include <utility>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/components_api/special.hpp"
#include "brindlecoast/service/optimizer/code.hpp"
#include "brindlecoast/service/optimizer/evidence_views.hpp"
#include "brindlecoast/service/optimizer/history_view.hpp"
#include "brindlecoast/service/optimizer/instructions.hpp"
#include "brindlecoast/service/optimizer/prose.hpp"
#include "brindlecoast/service/optimizer/pyast.hpp"
#include "brindlecoast/service/optimizer/table_view.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/components_api/refusals.hpp"

namespace brindlecoast::service::components_api {

using core::Json;
using core::JsonObject;
namespace views = optimizer::evidence_views;

namespace {

// The longest prose the selection is offered, in UTF-8 bytes.
constexpr std::size_t kMaxProseBytes = 262'144;

}  // namespace

net::Task<Json> instruction_pack(const Call& call) {
  const Json& messages = required(call.body, "messages");
  Json packed = co_await net::run_blocking([&] { return optimizer::instructions::pack(messages); });
  co_return co_await keep_original(call, wire_utf8(messages), std::move(packed.as_object()));
}

net::Task<Json> history_view(const Call& call) {
  const Json& messages = required(call.body, "messages");
  const Json& query = required(call.body, "query");
  optimizer::history_view::ViewOptions options;
  options.recent_turns = member(call.body, "recent_turns", Json(2));
  options.active_indices = member(call.body, "active_indices", Json());
  options.max_tokens = member(call.body, "max_tokens", Json(8000));
  JsonObject view =
      co_await net::run_blocking([&] { return optimizer::history_view::view(messages, query, options); });
  co_return co_await keep_original(call, wire_utf8(messages), std::move(view));
}

net::Task<Json> search_view(const Call& call) {
  // The ranking is settled before anything else is read: a tenant that may
  // not rank by the learned model hears so whatever else the body holds.
  const Json ranking = member(call.body, "ranking", Json("bm25"));
  const bool learned = ranking.is_string() && ranking.as_string() == "learned";
  if (!learned && !(ranking.is_string() && ranking.as_string() == "bm25")) {
    throw core::InvalidValue("unknown ranking method");
  }
  views::SearchOptions options;
  if (learned) {
    const bool allowed = storage::policy_of(call.caller.tenant)->fields().learned_ranking_enabled.on;
    if (!allowed || call.passage_ranker == nullptr) {
      throw storage::Denied(refusals::learned_ranking_not_enabled);
    }
    options.ranker = call.passage_ranker;
  }
  const Json& items = required(call.body, "items");
  const Json& query = required(call.body, "query");
  options.max_tokens = member(call.body, "max_tokens", Json(4000));
  JsonObject view = co_await net::run_blocking([&] { return views::search_view(items, query, options); });
  co_return co_await keep_original(call, wire_utf8(items), std::move(view));
}

net::Task<Json> log_view(const Call& call) {
  const Json& text = required(call.body, "text");
  const Json& query = required(call.body, "query");
  const Json max_tokens = member(call.body, "max_tokens", Json(4000));
  JsonObject view = co_await net::run_blocking([&] { return views::log_view(text, query, max_tokens); });
  co_return co_await keep_original(call, utf8(text), std::move(view));
}

net::Task<Json> diff_view(const Call& call) {
  const Json& text = required(call.body, "text");
  views::DiffOptions options;
  options.hunks = member(call.body, "hunks", Json());
  options.max_tokens = member(call.body, "max_tokens", Json(8000));
  options.sources = member(call.body, "sources", Json());
  JsonObject view = co_await net::run_blocking([&] { return views::diff_view(text, options); });
  co_return co_await keep_original(call, utf8(text), std::move(view));
}

net::Task<Json> table_view(const Call& call) {
  const Json& data = required(call.body, "data");
  optimizer::table_view::ViewOptions options;
  options.columns = member(call.body, "columns", Json());
  options.filters = member(call.body, "filters", Json());
  options.aggregates = member(call.body, "aggregates", Json());
  options.max_tokens = member(call.body, "max_tokens", Json(4000));
  JsonObject view = co_await net::run_blocking([&] { return optimizer::table_view::view(data, options); });
  co_return co_await keep_original(call, wire_utf8(data), std::move(view));
}

net::Task<Json> prose(const Call& call) {
  // Refused here, before a worker is involved: the selection is offered at
  // most this much, whatever its own limits.
  const Json& given = required(call.body, "text");
  if (!given.is_string() || given.as_string().size() > kMaxProseBytes) {
    throw storage::Denied(refusals::invalid_text);
  }
  // A lone surrogate has no UTF-8 form to select from or to store.
  std::string text = utf8(given);
  const Json& query = required(call.body, "query");
  if (!query.is_string()) throw core::WrongType("query must be a text");
  const std::int64_t max_chars = member(call.body, "max_chars", Json(4000)).as_int();
  // The source is recoverable: it is stored right after the selection.
  JsonObject selection = co_await net::run_blocking(
      [&] { return optimizer::prose::select(text, query.as_string(), max_chars, /*recoverable=*/true); });
  co_return co_await keep_original(call, std::move(text), std::move(selection));
}

net::Task<Json> code(const Call& call) {
  std::string source = utf8(required(call.body, "text"));
  const Json& language = required(call.body, "language");
  if (!language.is_string()) throw core::WrongType("language must be a text");
  Json outline = co_await net::run_blocking([&] {
    try {
      return optimizer::code::to_json(optimizer::code::index(source, language.as_string()));
    } catch (const optimizer::pyast::SyntaxError& error) {
      // Python that does not parse is the caller's input fault, as a
      // grammar's refusal of other languages is.
      throw core::InvalidValue(error.what());
    }
  });
  co_return co_await keep_original(call, std::move(source), std::move(outline.as_object()));
}

}  // namespace brindlecoast::service::components_api
