// devtool cold-history plan [--start N] [--protect NAME]... [--recovered H]...
//   [--skip N]...: standard input holds a request body; prints the planned
//   entries ({"index", "key", "original", "handle", "wire"}) in slot order.
// devtool cold-history apply [the same] [--store all|part|refuse|fail]:
//   prints {"body", "changes", "stored"} with an in-memory store that keeps
//   every original, keeps only the first one, refuses or fails.

#include <map>
#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/cold_history.hpp"
#include "devtool/devtool.hpp"
#include "brindlecoast/service/durable/refusals.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
using brindlecoast::core::JsonObject;
namespace ch = brindlecoast::service::cold_history;
namespace engine = brindlecoast::service::engine;

class ToolStore final : public engine::DurableStore {
 public:
  // Holds one of the four --store values. options_from checks the value before writing it here, so
  // store_elisions treats whatever is neither refuse, fail nor part as keeping everything.
  std::string mode = "all";
  std::map<std::string, std::string> rows;

  // Nothing is cached: compute runs on every call and its result is returned with false. An
  // exception from compute passes straight through.
  std::pair<Json, bool> compression(std::string_view, std::string_view, const std::function<Json()>& compute,
                                    std::optional<std::int64_t>) override {
    return {compute(), false};
  }
  // The returned handles are the ones actually kept, so a caller can tell a partial store from a
  // full one. An empty table gives an empty list under all and part, while refuse and fail throw
  // whatever the table holds.
  std::vector<std::string> store_elisions(std::string_view, const engine::Elisions& table,
                                          std::optional<std::int64_t>) override {
    // Both throwing modes act before the loop, so rows never holds part of a refused or failed
    // table.
    if (mode == "refuse") throw engine::StoreRefused(brindlecoast::service::durable::refusals::code_elision_disabled);
    if (mode == "fail") throw engine::StoreFailed("database unavailable");
    std::vector<std::string> out;
    for (const auto& [handle, text] : table) {
      // The test comes before the write, so the first row is always kept. With three handles, the
      // first pass stores one, the second finds out non-empty and stops, and one handle is
      // returned.
      if (mode == "part" && !out.empty()) break;
      // Assignment replaces an earlier text under the same handle, so storing a handle again
      // leaves one row.
      rows[handle] = text;
      out.push_back(handle);
    }
    return out;
  }
  engine::Elisions read_elisions(std::string_view, const std::vector<std::string>&) override { return {}; }
};

// Turns an option's text into an index, and reports text that is no number or is too large as a
// usage error instead of a raw library exception.
std::size_t index_argument(const std::string& text) {
  try {
    std::size_t used = 0;
    const unsigned long long value = std::stoull(text, &used);
    // std::stoull stops at the first character it can't use, so the count consumed is compared
    // with the length. For "12x" it reads 12 but used is 2 and the size 3, so control falls
    // through to the throw.
    if (used == text.size()) return static_cast<std::size_t>(value);
  } catch (const std::exception&) {
  }
  throw devtool::UsageError("cold-history: an index must be a non-negative integer");
}

// Reads name and value pairs. A repeated --start keeps the last value, while --protect,
// --recovered and --skip add up. store_mode is null for the plan command, which makes --store an
// unknown option there.
ch::Options options_from(const devtool::Args& args, std::string* store_mode) {
  ch::Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Checked before the name is looked at, so args[i + 1] is always in range below, and a
    // trailing name is reported as lacking a value even when it is unknown.
    if (i + 1 >= args.size()) throw devtool::UsageError("cold-history: " + args[i] + " needs a value");
    const std::string& value = args[i + 1];
    if (args[i] == "--start") {
      options.start = index_argument(value);
    } else if (args[i] == "--protect") {
      options.protected_tools.insert(value);
    } else if (args[i] == "--recovered") {
      options.recovered.insert(value);
    } else if (args[i] == "--skip") {
      options.skip_indices.insert(index_argument(value));
    } else if (args[i] == "--store" && store_mode != nullptr) {
      if (value != "all" && value != "part" && value != "refuse" && value != "fail") {
        throw devtool::UsageError("cold-history: --store all|part|refuse|fail");
      }
      *store_mode = value;
    } else {
      throw devtool::UsageError("cold-history: unknown option " + args[i]);
    }
    // Steps over the value; the loop's own increment then moves to the next name.
    ++i;
  }
  return options;
}

// Options are parsed before the body, so a bad option is reported without the input being read as
// JSON. No store is involved.
Json run_plan(const devtool::Args& args, std::string_view input) {
  const ch::Options options = options_from(args, nullptr);
  const Json body = brindlecoast::core::strict_loads(devtool::utf8_input(input));
  JsonArray out;
  for (const ch::ConstEntry& entry : ch::plan(body, options)) {
    out.push_back(Json::object({{"index", Json(static_cast<std::int64_t>(entry.index))},
                                {"key", Json(entry.key)},
                                {"original", Json(entry.original)},
                                {"handle", Json(entry.handle)},
                                {"wire", Json(entry.wire)}}));
  }
  return Json(std::move(out));
}

Json run_apply(const devtool::Args& args, std::string_view input) {
  ToolStore store;
  // Parsing writes the chosen mode straight into the store, so it has to happen before the pass
  // runs.
  const ch::Options options = options_from(args, &store.mode);
  const Json body = brindlecoast::core::strict_loads(devtool::utf8_input(input));
  // The pair holds only a pointer to the local store, which therefore has to outlive this call.
  ch::Applied applied = ch::apply(body, engine::DurablePair{&store, "devtool"}, options);
  JsonArray changes;
  // The records are moved out, so applied.changes must not be read after this loop.
  for (ch::Change& change : applied.changes) changes.emplace_back(std::move(change.record));
  // Built from the rows the store really kept, not from the change records, so under part it can
  // hold fewer texts than the pass offered.
  JsonObject stored;
  for (const auto& [handle, text] : store.rows) stored.set(handle, Json(text));
  // When the pass returns no body, the parsed input is printed in its place, so "body" is always
  // present.
  return Json::object({{"body", applied.body ? std::move(*applied.body) : body},
                       {"changes", Json(std::move(changes))},
                       {"stored", Json(std::move(stored))}});
}

}  // namespace

DEVTOOL_COMMAND("cold-history plan", "cold-history plan [--start N] [--protect NAME] [--recovered H] [--skip N] < body",
                run_plan);
DEVTOOL_COMMAND("cold-history apply",
                "cold-history apply [--start N] [--protect NAME] [--recovered H] [--skip N] "
                "[--store all|part|refuse|fail] < body",
                run_apply);
