#pragma once
// In-memory stand-ins for durable storage and for the passes other modules
// provide, for the engine's tests.
//
// MemoryDurable keeps sealed-store semantics without a database: a lifetime
// per row on its own clock, a per-call limit on new rows ("keeps part"), and
// failure modes that behave like the real store's refusals and database
// errors. compute() of the shared cache runs outside its lock, as the real
// store runs it outside every transaction.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/regex.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/engine/passes.hpp"
#include "brindlecoast/service/engine_hooks.hpp"
#include "brindlecoast/service/durable/refusals.hpp"
#include "brindlecoast/service/storage/kernel/refusals.hpp"

namespace brindlecoast::service::engine::testing {

// A clock the test moves by hand; every cache and store of a test reads the
// same one.
using ManualClock = core::ManualClock;

// The clock of a store handed none: it stands still.
inline const core::Clock& still_clock() {
  static const core::ManualClock still;
  return still;
}

class MemoryDurable : public DurableStore {
 public:
  enum class Failure {
    None,
    Refuse,       // StoreRefused "code_elision_disabled" (store) / "shared_cache_disabled" (shared cache)
    NoKey,        // StoreRefused "encrypted_storage_not_configured", 503, on every operation
    Database,     // StoreFailed on every operation
    Unreadable,   // rows that do not open: StoreRefused "stored_content_unavailable" on reads and hits
  };

  // Lifetimes run on `clock`'s monotonic reading; the clock outlives the store.
  explicit MemoryDurable(const core::Clock& clock = still_clock()) : clock_(clock) {}

  // Failure mode of every later call.
  Failure failure = Failure::None;
  // At most this many new rows per store call (then the call stops, as the
  // real store stops at its tenant limits).
  std::optional<std::size_t> new_rows_per_call;
  // Lets store_elisions pass through but drops the one handle (stored, but
  // not reported: a partial store).
  std::optional<std::string> unreported;

  std::pair<core::Json, bool> compression(std::string_view tenant, std::string_view key,
                                          const std::function<core::Json()>& compute,
                                          std::optional<std::int64_t> ttl) override {
    ++compression_calls;
    fail_common();
    if (failure == Failure::Refuse) throw StoreRefused(brindlecoast::service::durable::refusals::shared_cache_disabled);
    const std::string id = std::string(tenant) + "\n" + std::string(key);
    {
      std::lock_guard guard(lock_);
      const auto found = cache_.find(id);
      if (found != cache_.end() && found->second.second > clock_.monotonic()) {
        if (failure == Failure::Unreadable) throw StoreRefused(brindlecoast::service::storage::kernel::refusals::stored_content_unavailable);
        return {found->second.first, true};
      }
    }
    in_compute.store(true);
    core::Json value;
    try {
      value = compute();
    } catch (...) {
      in_compute.store(false);
      throw;
    }
    in_compute.store(false);
    if (fail_after_compute) throw StoreFailed("connection lost");
    std::lock_guard guard(lock_);
    cache_[id] = {value, clock_.monotonic() + static_cast<double>(ttl.value_or(3600))};
    return {value, false};
  }

  std::vector<std::string> store_elisions(std::string_view tenant, const Elisions& table,
                                          std::optional<std::int64_t> ttl) override {
    if (table.empty()) return {};
    ++store_calls;
    fail_common();
    if (failure == Failure::Refuse) throw StoreRefused(brindlecoast::service::durable::refusals::code_elision_disabled);
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    std::size_t added = 0;
    const double expires = clock_.monotonic() + static_cast<double>(ttl.value_or(3600));
    for (const auto& [handle, text] : table) {
      const std::string id = std::string(tenant) + "\n" + handle;
      const auto found = rows_.find(id);
      const bool live = found != rows_.end() && found->second.second > clock_.monotonic();
      if (!live) {
        if (new_rows_per_call && added == *new_rows_per_call) break;
        ++added;
      }
      rows_[id] = {text, expires};
      if (unreported && *unreported == handle) continue;
      out.push_back(handle);
    }
    return out;
  }

  Elisions read_elisions(std::string_view tenant, const std::vector<std::string>& handles) override {
    ++read_calls;
    fail_common();
    if (failure == Failure::Unreadable) throw StoreRefused(brindlecoast::service::storage::kernel::refusals::stored_content_unavailable);
    return stored(tenant, handles);
  }

  // What is really there, whatever the failure mode: the test's view.
  Elisions stored(std::string_view tenant, const std::vector<std::string>& handles) const {
    std::lock_guard guard(lock_);
    Elisions out;
    std::set<std::string> seen;
    for (const std::string& handle : handles) {
      if (!seen.insert(handle).second) continue;
      const auto found = rows_.find(std::string(tenant) + "\n" + handle);
      if (found != rows_.end() && found->second.second > clock_.monotonic()) out.emplace_back(handle, found->second.first);
    }
    return out;
  }

  std::size_t rows() const {
    std::lock_guard guard(lock_);
    return rows_.size();
  }
  std::size_t cached() const {
    std::lock_guard guard(lock_);
    return cache_.size();
  }

  std::atomic<int> store_calls{0};
  std::atomic<int> read_calls{0};
  std::atomic<int> compression_calls{0};
  std::atomic<bool> in_compute{false};
  bool fail_after_compute = false;

 private:
  void fail_common() const {
    if (failure == Failure::NoKey) throw StoreRefused(brindlecoast::service::storage::kernel::refusals::encrypted_storage_not_configured);
    if (failure == Failure::Database) throw StoreFailed("database is locked");
  }

  const core::Clock& clock_;
  mutable std::mutex lock_;
  std::map<std::string, std::pair<std::string, double>> rows_;
  std::map<std::string, std::pair<core::Json, double>> cache_;
};

// Every recovery handle (12 to 24 lower-case hexadecimal digits after "h=")
// in the strings of a body.
inline std::set<std::string> handles_in(const core::Json& body) {
  static const core::Regex pattern("h=([0-9a-f]{12,24})(?![0-9a-f])");
  std::set<std::string> out;
  std::vector<const core::Json*> pending{&body};
  while (!pending.empty()) {
    const core::Json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      const std::string& text = value->as_string();
      for (const core::RegexMatch& match : pattern.find_all(text)) out.emplace(match.str(text, 1));
    } else if (value->is_array()) {
      for (const core::Json& item : value->as_array()) pending.push_back(&item);
    } else if (value->is_object()) {
      for (const auto& [name, member] : value->as_object()) pending.push_back(&member);
    }
  }
  return out;
}

// The options of a "lossy_code" request with `store` as the elision store of
// tenant "t1" and `tables` as its pattern tables (null: the shipped ones).
inline ApplyOptions lossy_code_options(MemoryDurable& store, core::Json tables = core::Json()) {
  ApplyOptions options;
  options.fidelity = std::string(LOSSY_CODE);
  options.budget_ms = 60'000;
  options.elision = DurablePair{&store, "t1"};
  options.tables = std::move(tables);
  return options;
}

// `body` through an engine of its own with this program's code elision,
// under lossy_code_options.
inline ApplyResult apply_lossy_code(const ManualClock& clock, MemoryDurable& store, const core::Json& body,
                                    core::Json tables = core::Json()) {
  Engine engine(DEFAULT_CACHE_BYTES, 3600, clock);
  engine_hooks::install(engine);
  return engine.apply(body, Engine::scope("tenant", "anthropic", "claude-x", {}),
                      lossy_code_options(store, std::move(tables)));
}

// A toy code elision for Python-looking text: the indented body of every
// `def` of at least `min_body_lines` lines whose name is not kept becomes
// one marker line. The language is "python" when the table enables it and
// the text has a `def`.
class ToyElision : public CodeElision {
 public:
  std::optional<std::string> infer_language(std::string_view text, const core::Json& languages) const override {
    ++infers;
    bool enabled = false;
    if (languages.is_object()) {
      for (const auto& [suffix, language] : languages.as_object()) enabled |= language == core::Json("python");
    }
    if (enabled && text.find("def ") != std::string_view::npos) return "python";
    return std::nullopt;
  }

  Elided elide(std::string_view source, const std::set<std::string>& keep, std::string_view language,
               std::int64_t min_body_lines, std::optional<double>) const override {
    ++elides;
    if (language != "python") throw core::InvalidValue("unsupported elision language: " + std::string(language));
    if (source.find("SYNTAX ERROR") != std::string_view::npos) throw core::InvalidValue("does not parse");
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < source.size()) {
      std::size_t end = source.find('\n', begin);
      end = end == std::string_view::npos ? source.size() : end + 1;
      lines.emplace_back(source.substr(begin, end - begin));
      begin = end;
    }
    Elided out;
    for (std::size_t i = 0; i < lines.size();) {
      out.skeleton += lines[i];
      const bool def = lines[i].starts_with("def ");
      std::string name;
      if (def) name = lines[i].substr(4, lines[i].find('(') - 4);
      ++i;
      if (!def) continue;
      std::size_t end = i;
      while (end < lines.size() && lines[end].starts_with("    ")) ++end;
      const auto count = static_cast<std::int64_t>(end - i);
      if (count >= min_body_lines && !keep.contains(name)) {
        std::string body;
        for (std::size_t k = i; k < end; ++k) body += lines[k];
        const std::string handle = core::sha256_hex(body).substr(0, 12);
        out.skeleton += "    ...  # pelmora:body h=" + handle + " lines=" + std::to_string(count) + "\n";
        out.table.push_back(Elision{handle, body, count});
        i = end;
      }
    }
    return out;
  }

  mutable std::atomic<int> infers{0};
  mutable std::atomic<int> elides{0};
};

// A toy chunk selection: runs of lines containing "DEBUG" are hidden behind
// one marker line each, when at least one run goes.
class ToyChunks : public ChunkSelection {
 public:
  struct NoContexts : ChunkContexts {
    const ChunkContext* find(std::string_view) const override { return nullptr; }
  };

  std::unique_ptr<const ChunkContexts> contexts(const core::Json&) const override {
    ++builds;
    return std::make_unique<NoContexts>();
  }

  std::optional<Offload> select(std::string_view text, const ChunkContext*, double, double, bool) const override {
    ++selects;
    if (text.find("UNSCORABLE") != std::string_view::npos) throw core::InvalidValue("cannot score");
    Offload out;
    std::string run;
    std::size_t begin = 0;
    const auto flush = [&] {
      if (run.empty()) return;
      const std::string handle = core::sha256_hex(run).substr(0, 24);
      out.wire += "[pelmora:tool h=" + handle + " lines hidden]\n";
      out.table.emplace_back(handle, run);
      run.clear();
    };
    while (begin < text.size()) {
      std::size_t end = text.find('\n', begin);
      end = end == std::string_view::npos ? text.size() : end + 1;
      const std::string_view line = text.substr(begin, end - begin);
      if (line.find("DEBUG") != std::string_view::npos) {
        run += line;
      } else {
        flush();
        out.wire += line;
      }
      begin = end;
    }
    flush();
    if (out.table.empty()) return std::nullopt;
    return out;
  }

  mutable std::atomic<int> builds{0};
  mutable std::atomic<int> selects{0};
};

// A toy cold history: every tool result whose text begins "COLD:" (from
// `start` on, outside the skipped positions) goes out as a marker, once
// stored. A store that refuses or fails leaves the body as it is.
class ToyCold : public BodyPass {
 public:
  PassResult run(const core::Json& body, PassContext& context) const override {
    const DurablePair& elision = *context.elision;
    const std::size_t start = context.start_index;
    const std::set<std::string>& recovered = context.recovered;
    const std::set<std::size_t>& skip_indices = context.replay.replayed;
    ++calls;
    {
      std::lock_guard guard(lock);
      last_recovered = recovered;
    }
    PassResult result;
    core::Json copy = body;
    core::Json* list = copy.as_object().find("messages");
    if (list == nullptr || !list->is_array()) return result;
    Elisions table;
    std::vector<std::pair<core::JsonObject*, std::string>> slots;
    for (std::size_t i = start; i < list->as_array().size(); ++i) {
      if (skip_indices.contains(i)) continue;
      core::Json* content = list->as_array()[i].find("content");
      if (content == nullptr || !content->is_array()) continue;
      for (core::Json& block : content->as_array()) {
        const core::Json* text = block.find("content");
        if (!text || !text->is_string() || !text->as_string().starts_with("COLD:")) continue;
        const std::string handle = core::sha256_hex(text->as_string()).substr(0, 24);
        if (recovered.contains(handle)) continue;
        table.emplace_back(handle, text->as_string());
        slots.emplace_back(&block.as_object(), handle);
      }
    }
    if (table.empty()) return result;
    std::vector<std::string> stored;
    try {
      stored = elision.state->store_elisions(elision.tenant, table, ELISION_TTL);
    } catch (const StoreRefused&) {
      return {};
    } catch (const StoreFailed&) {
      return {};
    }
    const std::set<std::string> ok(stored.begin(), stored.end());
    for (const auto& [block, handle] : slots) {
      if (!ok.contains(handle)) continue;
      block->set("content", core::Json("[pelmora:cold-history h=" + handle + "]"));
      result.changes.push_back(ChangeRecord::from_json(core::Json::object({{"encoding", "cold_history_v1"},
                                                                          {"before_tokens", 10},
                                                                          {"after_tokens", 2},
                                                                          {"fidelity", "selective_recoverable"},
                                                                          {"model_quality_verified", false}})));
    }
    if (!result.changes.empty()) result.body = std::move(copy);
    return result;
  }

  mutable std::atomic<int> calls{0};
  mutable std::mutex lock;
  mutable std::set<std::string> last_recovered;
};

}  // namespace brindlecoast::service::engine::testing
