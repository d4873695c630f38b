// devtool compaction prefix-hash N [SAMPLES]: the fingerprint of the first N
//   items of the list on standard input.
// devtool compaction lead SHAPE: how many opening items of the list on
//   standard input stay in place.
// devtool compaction apply [--store all|all-but-one|throwing|expiring]
//   [--now T] [--every S] [--options JSON]: one compactor on one scope, fed
//   the request body on standard input, or each body of a list in turn, the
//   clock starting at T (default 0) and moving S seconds (default 3600)
//   between requests. --options sets apply's keyword arguments (soft, hard,
//   pause, keep_recent, min_drop, cold_gap, cold_floor, cold_payback,
//   cache_ttl, cache_write, client_window, expand_loop). Prints per request
//   {"body", "changes", "unchanged", "resolves"}: the body as sent, its
//   change records, whether it is the client's own, and whether every handle
//   it names is held by the store at that time; a list for a list.

#include <map>
#include <set>
#include <string>

#include "brindlecoast/service/compaction.hpp"
#include "devtool/devtool.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
namespace compaction = brindlecoast::service::compaction;

Json read_json(std::string_view input) { return brindlecoast::core::strict_loads(devtool::utf8_input(input)); }

std::int64_t whole(const std::string& text, const char* what) {
  const Json value = brindlecoast::core::strict_loads(text);
  if (!value.is_int64() || value.as_int() < 0) throw devtool::UsageError(std::string("compaction: ") + what);
  return value.as_int();
}

Json run_prefix_hash(const devtool::Args& args, std::string_view input) {
  if (args.empty() || args.size() > 2) throw devtool::UsageError("compaction prefix-hash: give N [SAMPLES]");
  const Json items = read_json(input);
  if (!items.is_array()) throw brindlecoast::core::WrongType("compaction prefix-hash: the input is a list of items");
  const auto n = static_cast<std::size_t>(whole(args[0], "N is a count"));
  if (n > items.size()) throw brindlecoast::core::OutOfRange("compaction prefix-hash: N is beyond the list");
  const std::size_t samples = args.size() == 2 ? static_cast<std::size_t>(whole(args[1], "SAMPLES is a count")) : 32;
  if (samples == 0) throw devtool::UsageError("compaction prefix-hash: SAMPLES is positive");
  return compaction::_prefix_hash(items.as_array(), n, samples);
}

Json run_lead(const devtool::Args& args, std::string_view input) {
  if (args.size() != 1 || (args[0] != "messages" && args[0] != "input")) {
    throw devtool::UsageError("compaction lead: give messages or input");
  }
  const Json items = read_json(input);
  if (!items.is_array()) throw brindlecoast::core::WrongType("compaction lead: the input is a list of items");
  return static_cast<std::int64_t>(compaction::_lead(items.as_array(), args[0]));
}

// What a store keeps, and until when under --store expiring.
struct Held {
  std::string mode = "all";
  double now = 0;
  std::map<std::string, double> expires;

  compaction::Store store() {
    return [this](const compaction::Table& table) {
      if (mode == "throwing") throw brindlecoast::core::RuntimeFailure("the store failed");
      std::vector<std::string> kept;
      for (const auto& row : table) {
        if (mode == "all-but-one" && kept.size() + 1 == table.size()) break;
        expires[row.first] = mode == "expiring" ? now + static_cast<double>(compaction::HANDLE_TTL) : 1e300;
        kept.push_back(row.first);
      }
      return kept;
    };
  }
  bool resolves(const Json& body) const {
    const std::string text = brindlecoast::core::dumps(body);
    const std::string marker = "[pelmora:tool h=";
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      const std::string handle = text.substr(at + marker.size(), 24);
      // The fetch sentence shows the marker's form with a placeholder.
      if (handle.size() != 24 || handle.find_first_not_of("0123456789abcdef") != std::string::npos ||
          text.compare(at + marker.size() + 24, 1, "]") != 0) {
        continue;
      }
      const auto found = expires.find(handle);
      if (found == expires.end() || now >= found->second) return false;
    }
    return true;
  }
};

void set_options(compaction::ApplyOptions& o, const Json& options) {
  if (!options.is_object()) throw devtool::UsageError("compaction apply: --options takes a JSON object");
  for (const auto& [key, value] : options.as_object()) {
    if (key == "expand_loop") {
      o.expand_loop = value.is_bool() && value.as_bool();
      continue;
    }
    if (!value.is_number()) throw devtool::UsageError("compaction apply: option " + key + " takes a number");
    const double number = value.to_double();
    const auto integer = static_cast<std::int64_t>(number);
    if (key == "soft") o.soft = integer;
    else if (key == "hard") o.hard = integer;
    else if (key == "pause") o.pause = number;
    else if (key == "keep_recent") o.keep_recent = integer;
    else if (key == "min_drop") o.min_drop = integer;
    else if (key == "cold_gap") o.cold_gap = number;
    else if (key == "cold_floor") o.cold_floor = number;
    else if (key == "cold_payback") o.cold_payback = number;
    else if (key == "cache_ttl") o.cache_ttl = number;
    else if (key == "cache_write") o.cache_write = number;
    else if (key == "client_window") o.client_window = integer;
    else throw devtool::UsageError("compaction apply: unknown option " + key);
  }
}

Json run_apply(const devtool::Args& args, std::string_view input) {
  Held held;
  double every = 3600;
  compaction::ApplyOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--store" && has_value) {
      held.mode = args[++i];
      if (held.mode != "all" && held.mode != "all-but-one" && held.mode != "throwing" && held.mode != "expiring") {
        throw devtool::UsageError("compaction apply: --store all|all-but-one|throwing|expiring");
      }
    } else if (args[i] == "--now" && has_value) {
      held.now = brindlecoast::core::strict_loads(args[++i]).to_double();
    } else if (args[i] == "--every" && has_value) {
      every = brindlecoast::core::strict_loads(args[++i]).to_double();
    } else if (args[i] == "--options" && has_value) {
      set_options(o, brindlecoast::core::strict_loads(args[++i]));
    } else {
      throw devtool::UsageError("compaction apply: unknown argument " + args[i]);
    }
  }
  o.store = held.store();
  const Json input_value = read_json(input);
  const bool many = input_value.is_array();
  const JsonArray bodies = many ? input_value.as_array() : JsonArray{input_value};
  compaction::Compactor compactor;
  JsonArray out;
  for (std::size_t k = 0; k < bodies.size(); ++k) {
    if (k > 0) held.now += every;
    o.now = held.now;
    compaction::Applied applied = compactor.apply(bodies[k], "devtool", o);
    const bool unchanged = !applied.body;
    const Json& sent = unchanged ? bodies[k] : *applied.body;
    out.push_back(Json::object({{"body", sent},
                                {"changes", Json(std::move(applied.changes))},
                                {"unchanged", unchanged},
                                {"resolves", held.resolves(sent)}}));
  }
  return many ? Json(std::move(out)) : out.front();
}

}  // namespace

DEVTOOL_COMMAND("compaction prefix-hash", "compaction prefix-hash N [SAMPLES] < items", run_prefix_hash);
DEVTOOL_COMMAND("compaction lead", "compaction lead messages|input < items", run_lead);
DEVTOOL_COMMAND("compaction apply",
                "compaction apply [--store all|all-but-one|throwing|expiring] [--now T] [--every S] "
                "[--options JSON] < body or list of bodies",
                run_apply);
