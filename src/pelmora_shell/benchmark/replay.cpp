#include "pelmora_shell/benchmark/replay.hpp"

#include <stdlib.h>

#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/cache_economics.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/engine_hooks.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/pricing.hpp"

namespace pelmora_shell::benchmark {

namespace core = brindlecoast::core;
namespace service = brindlecoast::service;
using core::Json;
using core::JsonArray;
using core::JsonObject;

namespace {

std::unique_ptr<service::engine::Engine> new_engine() {
  auto engine = std::make_unique<service::engine::Engine>();
  // The hooks the proxy installs, so that the replay compresses as it does.
  service::engine_hooks::install(*engine);
  return engine;
}

std::filesystem::path private_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pelmora-replay-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot create the replay's temporary folder");
  }
  return pattern;  // mkdtemp makes it 0700
}

// The body an engine is given: its own copy of the recorded messages, so
// nothing an engine does reaches the recorded request or another arm.
Json body_of(const Recorded& request) {
  JsonArray items;
  items.reserve(request.items.size());
  for (const Message& item : request.items) items.push_back(*item);
  const std::string model = request.model && !request.model->empty() ? *request.model : std::string("unknown");
  return Json::object({{"model", Json(model)}, {"max_tokens", Json(std::int64_t{1024})}, {request.field, Json(std::move(items))}});
}

}  // namespace

Replay::Replay(JsonObject tuning, JsonObject tables, bool code_on, double budget_ms, bool standard)
    : grant_(code_on),
      standard_(standard),
      tuning_(std::move(tuning)),
      tables_(std::move(tables)),
      code_on_(code_on),
      budget_ms_(budget_ms) {
  _open_store();
  try {
    engine_ = new_engine();
  } catch (...) {
    close();
    throw;
  }
}

Replay::~Replay() { close(); }

void Replay::_open_store() {
  close();
  tmp_ = private_folder();
  try {
    const std::string key = core::base64url_encode(core::random_bytes(32), true);
    store_ = std::make_unique<service::storage::Store>("sqlite:///" + (tmp_ / "replay.db").string(), key, true, "",
                                                      service::storage_modules());
    store_->create_tenant(REPLAY_TENANT, Json::object({{"code_elision_enabled", Json(grant_)},
                                                       {"requests_per_minute", Json(std::int64_t{1'000'000'000})}}));
  } catch (...) {
    close();
    throw;
  }
}

void Replay::close() noexcept {
  store_.reset();
  if (!tmp_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(tmp_, ignored);
    tmp_.clear();
  }
}

std::pair<Counters, Counters> Replay::session(const std::vector<Recorded>& requests,
                                             const std::function<bool()>& stop) {
  Sizer sizer;
  Counters result;
  Counters encodings;
  std::optional<Messages> prev_without;
  std::optional<Messages> prev_with;
  std::int64_t prev_total = 0;
  std::optional<std::int64_t> overhead;

  for (const Recorded& request : requests) {
    if (stop && stop()) throw Interrupted();
    const Messages& messages = request.items;
    std::unordered_set<const Json*> live;
    for (const Message& m : messages) live.insert(m.get());
    for (const auto* list : {&prev_without, &prev_with}) {
      if (*list)
        for (const Message& m : **list) live.insert(m.get());
    }
    sizer.keep_only(live);
    const bool lossy = code_on_ && request.agent == "claude";

    Messages sent_with = messages;
    if (standard_) {
      const Json body = body_of(request);
      const JsonArray& copies = body.as_object().at(request.field).as_array();
      std::size_t freeze = 0;
      if (prev_total != 0) {
        // The copies stand for the recorded messages, which the identity memo knows.
        const auto count = [&](const Json& copy) { return sizer.size(messages[static_cast<std::size_t>(&copy - copies.data())]); };
        freeze = service::cache_economics::freeze_boundary(std::span<const Json>(copies.data(), copies.size()), prev_total,
                                                           count, 0.9, overhead.value_or(0));
      }
      service::engine::ApplyOptions options;
      options.fidelity = lossy ? "lossy_code" : "value_preserving";
      options.budget_ms = budget_ms_;
      if (lossy) options.elision = service::engine::DurablePair{&service::durable::of(*store_).engine_port(), std::string(REPLAY_TENANT)};
      options.tuning = Json(tuning_);
      options.tables = Json(tables_);
      options.freeze_before = freeze;
      service::engine::ApplyResult applied = engine_->apply(body, "benchmark", options);
      for (const Json& change : applied.changes) {
        const JsonObject& record = change.as_object();
        const Json* encoding = record.find("encoding");
        if (encoding == nullptr || !encoding->is_string()) continue;
        encodings.add(encoding->as_string(), record.at("before_tokens").as_int() - record.at("after_tokens").as_int());
      }
      if (applied.body) {
        Json& out = *applied.body;
        sent_with.clear();
        for (Json& m : out.as_object().at(request.field).as_array()) sent_with.push_back(std::make_shared<const Json>(std::move(m)));
      }
    }

    std::vector<std::int64_t> raw_sizes;
    raw_sizes.reserve(messages.size());
    std::int64_t raw_total = 0;
    for (const Message& m : messages) raw_total += raw_sizes.emplace_back(sizer.size(m));
    if (!overhead) overhead = std::max<std::int64_t>(0, request.total - raw_total);
    RequestTerms terms;
    terms.overhead = *overhead;
    terms.cold = is_cold(request);
    terms.rate = pricing::input_price(request.model ? std::optional<std::string_view>(*request.model) : std::nullopt);
    terms.write = request.write;
    const bool client_kept = prev_without && first_change(*prev_without, messages) >= prev_without->size();

    charge(result, "without", cache_cost(messages, raw_sizes, prev_without ? &*prev_without : nullptr, terms), terms);
    prev_without = messages;

    std::vector<std::int64_t> sizes;
    sizes.reserve(sent_with.size());
    for (const Message& m : sent_with) sizes.push_back(sizer.size(m));
    const Cost cost = cache_cost(sent_with, sizes, prev_with ? &*prev_with : nullptr, terms);
    if (!terms.cold && prev_with) {
      const std::size_t cut = first_change(*prev_with, sent_with);
      if (cut < prev_with->size() && client_kept) {
        result.add("pelmora_misses", std::int64_t{1});
        std::int64_t missed = 0;
        for (std::size_t i = cut; i < prev_with->size() && i < sizes.size(); ++i) missed += sizes[i];
        result.add("pelmora_miss_tokens", missed);
      }
    }
    charge(result, "with", cost, terms);
    prev_with = sent_with;
    prev_total = *overhead;
    for (std::int64_t s : sizes) prev_total += s;

    result.add("requests", std::int64_t{1});
    result.add("full_requests", std::int64_t{0});
    result.add("standard_replayed", std::int64_t{standard_ ? 1 : 0});
    result.add("cold_requests", std::int64_t{terms.cold ? 1 : 0});
  }
  return {std::move(result), std::move(encodings)};
}

}  // namespace pelmora_shell::benchmark
