/*
 * Reads finished requests from the store in pages and folds rows into counters per time window.
 * meter_rows decides where a page may end: rows of one finish time stay together, and rows of one
 * window too where the page size allows it. Its tie checks rely on the "_finished" value that read
 * puts on each row. meter_windows works on rows alone, without the store, so a caller can pass it
 * the rows of one page after another.
 */
#include "pelmora_shell/supervisor/meters.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/use_cases.hpp"
#include "pelmora_shell/supervisor.hpp"

namespace pelmora_shell::supervisor {

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
using brindlecoast::core::JsonObject;
namespace use_cases = brindlecoast::service::use_cases;

constexpr std::string_view kLocal = "local";

// A missing or null column reads as 0.0, so a row without "started" lands in the window at the
// epoch.
double number(const JsonObject& row, std::string_view key) {
  const Json* value = row.find(key);
  return value == nullptr || value->is_null() ? 0.0 : value->to_double();
}

// Anything that is not a 64-bit integer counts as 0, so a null or text column adds nothing to the
// sums.
std::int64_t integer(const JsonObject& row, std::string_view key) {
  const Json* value = row.find(key);
  return value == nullptr || !value->is_int64() ? 0 : value->as_int();
}

std::string text(const JsonObject& row, std::string_view key) {
  const Json* value = row.find(key);
  return value == nullptr || !value->is_string() ? std::string() : value->as_string();
}

// The window a start time falls in, as a count of windows since the epoch:
// the whole seconds of `started`, floor-divided.
std::int64_t window_of(double started) {
  const auto seconds = static_cast<std::int64_t>(std::trunc(started));
  std::int64_t q = seconds / METER_WINDOW;
  // Integer division rounds toward zero, so a negative time with a remainder needs one step down.
  // With ten-minute windows, -1 gives q = 0 and then -1, while -600 divides evenly and stays at
  // -1.
  if (seconds % METER_WINDOW != 0 && seconds < 0) --q;
  return q;
}

// Works on rows that came through read, which adds "_finished" as a double.
double finished_at(const JsonObject& row) { return row.at("_finished").as_double(); }

// Moves `cut` back while it would separate two rows of one finish time.
std::size_t tie_safe(const std::vector<JsonObject>& rows, std::size_t cut) {
  while (cut > 0 && cut < rows.size() && finished_at(rows[cut - 1]) == finished_at(rows[cut])) --cut;
  // The result is 0 when the ties reach back to the first row. A cut at rows.size() comes back
  // unchanged, since there is no next row to compare with.
  return cut;
}

std::vector<JsonObject> read(brindlecoast::service::storage::Store& store, double low, double floor, double high,
                             std::int64_t limit) {
  std::vector<JsonObject> rows = store.finished_requests(kLocal, low, floor, high, limit);
  for (JsonObject& row : rows) row.set("_finished", Json(finished_of(row)));
  return rows;
}

// A request's encoding tags; a text that is no JSON array counts as none, so
// one damaged row cannot hold every later report back.
JsonArray encodings_of(const std::string& transforms) {
  if (transforms.empty()) return {};
  try {
    Json parsed = brindlecoast::core::loads(transforms);
    if (parsed.is_array()) return std::move(parsed.as_array());
  } catch (const brindlecoast::core::Error&) {
  }
  return {};
}

// Each counter starts as an explicit integer zero because add reads the old value with as_int
// before it writes the sum.
JsonObject zero_counters() {
  JsonObject counters;
  for (const char* key : {"requests", "input_tokens", "output_tokens", "cached_tokens", "saved_tokens", "transformed"}) {
    counters.set(key, Json(std::int64_t{0}));
  }
  counters.set("use_cases", Json(JsonObject{}));
  for (const char* key : {"shaped_requests", "shaped_output_tokens", "control_requests", "control_output_tokens"}) {
    counters.set(key, Json(std::int64_t{0}));
  }
  counters.set("models", Json(JsonObject{}));
  return counters;
}

void add(JsonObject& counters, std::string_view key, std::int64_t amount) {
  Json& slot = counters[key];
  slot = Json(slot.as_int() + amount);
}

// Halves to the even neighbour, as every rounded count of the meters.
std::int64_t round_even(double value) { return static_cast<std::int64_t>(std::nearbyint(value)); }

}  // namespace

double finished_of(const JsonObject& row) {
  const Json* finished = row.find("finished");
  if (finished != nullptr && !finished->is_null()) return finished->to_double();
  return row.at("started").to_double();
}

// With a page of 4 and rows in windows 7, 7, 8, 8, the cut moves from 4 to 2 and the rows of
// window 8 wait for the next read. If rows 2 and 3 share a finish time, the cut moves on to 1.
MeterRows meter_rows(brindlecoast::service::storage::Store& store, double after, double floor, double until,
                     std::int64_t page) {
  if (page == 0) page = METER_PAGE;
  std::vector<JsonObject> rows = read(store, after, floor, until, page);
  // Fewer rows than asked for prove that the backlog is used up. An exactly full page proves
  // nothing, so it is reported as incomplete even if no row follows.
  if (rows.size() < static_cast<std::size_t>(page)) return {std::move(rows), true};
  // A full page: end it before the trailing run of its last window.
  const std::int64_t last = window_of(number(rows.back(), "started"));
  std::size_t cut = rows.size();
  while (cut > 0 && window_of(number(rows[cut - 1], "started")) == last) --cut;
  // Rows are ordered by finish time but windows go by start time, so the window cut can fall
  // between two rows that finished at the same moment. A watermark set to that time would then
  // skip the second one.
  cut = tie_safe(rows, cut);
  if (cut == 0) {
    // One window fills the page (or ties reach back to its start): drop the
    // last row with every row of its finish time, which more rows beyond the
    // page may share.
    cut = tie_safe(rows, rows.size() - 1);
  }
  if (cut > 0) {
    rows.resize(cut);
    return {std::move(rows), false};
  }
  // Every row of the page has one finish time: read that whole group,
  // however large, so the watermark can pass it.
  const double tie = finished_at(rows.front());
  // The first row has the lowest finish time above `after`, so the range from `after` to `tie`
  // holds exactly this group. Later rows may still exist, hence false.
  return {read(store, after, floor, tie, 0), false};
}

// The map is keyed by window start, which gives the ascending order of the result. Use-case
// savings gather as doubles in `shares` and reach the JSON counters in the last loop.
std::vector<std::pair<std::int64_t, JsonObject>> meter_windows(const std::vector<JsonObject>& rows) {
  struct Window {
    JsonObject counters = zero_counters();
    std::map<std::string, double> shares;  // use case -> saved tokens, rounded at the end
  };
  std::map<std::int64_t, Window> windows;
  for (const JsonObject& row : rows) {
    // The key is the window's first second: with ten-minute windows a start of 1250.7 is window 2,
    // key 1200.
    Window& window = windows[window_of(number(row, "started")) * METER_WINDOW];
    JsonObject& c = window.counters;
    const std::int64_t input = integer(row, "input_tokens");
    const std::int64_t output = integer(row, "output_tokens");
    const std::int64_t cached = integer(row, "cached_tokens");
    const std::int64_t saved = integer(row, "local_saved_tokens");
    add(c, "requests", 1);
    add(c, "input_tokens", input);
    add(c, "output_tokens", output);
    add(c, "cached_tokens", cached);
    add(c, "saved_tokens", saved);
    const std::string transforms = text(row, "transforms");
    const JsonArray encodings = encodings_of(transforms);
    if (!encodings.empty()) add(c, "transformed", 1);

    std::string model = text(row, "model");
    if (model.empty()) model = "unknown";
    // Shortened before the lookup, so long names that agree up to the cut share one record.
    model = std::string(brindlecoast::core::text::slice(model, 0, 80));
    JsonObject& models = c["models"].as_object();
    // A model that already has a record keeps it after the limit is reached; a new one is counted
    // under "other". That record is created past the limit, so a window can hold one more than
    // MODELS_PER_WINDOW.
    if (models.find(model) == nullptr && models.size() >= static_cast<std::size_t>(MODELS_PER_WINDOW)) {
      model = "other";
    }
    if (models.find(model) == nullptr) {
      JsonObject record;
      for (const char* key :
           {"requests", "input_tokens", "cached_tokens", "output_tokens", "saved_tokens", "saved_cached_tokens"}) {
        record.set(key, Json(std::int64_t{0}));
      }
      models.set(model, Json(std::move(record)));
    }
    JsonObject& record = models[model].as_object();
    add(record, "requests", 1);
    add(record, "input_tokens", input);
    add(record, "cached_tokens", cached);
    add(record, "output_tokens", output);
    add(record, "saved_tokens", saved);
    // Estimates how many saved tokens would have been cached, using the cached part of the input:
    // 100 saved with 30 of 40 input tokens cached gives 75. The check on `input` keeps zero out of
    // the division.
    if (transforms.find("compaction_v1") != std::string::npos && input != 0) {
      add(record, "saved_cached_tokens",
          round_even(static_cast<double>(saved) * static_cast<double>(cached) / static_cast<double>(input)));
    }
    if (encodings.empty()) continue;

    // A set, so several tags of one use case count the request once for it.
    std::set<std::string> names;
    for (const Json& encoding : encodings) {
      if (encoding.is_string()) names.emplace(use_cases::classify(encoding.as_string()));
    }
    std::vector<std::string> earning;
    // MODEL_OUTPUT takes no share of the savings while another use case is present. For 90 saved
    // tokens and three names including it, the other two get 45 each; when it is the sole name it
    // gets all 90.
    for (const std::string& name : names) {
      if (name != use_cases::MODEL_OUTPUT) earning.push_back(name);
    }
    if (earning.empty()) earning.assign(names.begin(), names.end());
    const double share = earning.empty() ? 0.0 : static_cast<double>(saved) / static_cast<double>(earning.size());
    JsonObject& cases = c["use_cases"].as_object();
    for (const std::string& name : names) {
      if (cases.find(name) == nullptr) {
        JsonObject entry;
        entry.set("requests", Json(std::int64_t{0}));
        entry.set("saved_tokens", Json(std::int64_t{0}));
        cases.set(name, Json(std::move(entry)));
        window.shares[name] = 0.0;
      }
      add(cases[name].as_object(), "requests", 1);
      // Shares stay unrounded until the end. Three requests that each split 1 token between two
      // use cases give each 1.5, written as 2; rounding every 0.5 on its own would give 0.
      if (std::find(earning.begin(), earning.end(), name) != earning.end()) window.shares[name] += share;
    }

    // Requests without output tokens stay out of both groups, and a request with both kinds of tag
    // counts as shaped.
    if (output > 0) {
      bool shaped = false;
      bool control = false;
      for (const Json& encoding : encodings) {
        if (!encoding.is_string()) continue;
        if (encoding.as_string().rfind("output_shaping_v1", 0) == 0) shaped = true;
        if (encoding.as_string() == "output_shaping_control") control = true;
      }
      if (shaped) {
        add(c, "shaped_requests", 1);
        add(c, "shaped_output_tokens", output);
      } else if (control) {
        add(c, "control_requests", 1);
        add(c, "control_output_tokens", output);
      }
    }
  }
  std::vector<std::pair<std::int64_t, JsonObject>> out;
  out.reserve(windows.size());
  for (auto& [start, window] : windows) {
    JsonObject& cases = window.counters["use_cases"].as_object();
    for (const auto& [name, total] : window.shares) cases[name].as_object().set("saved_tokens", Json(round_even(total)));
    out.emplace_back(start, std::move(window.counters));
  }
  return out;
}

}  // namespace pelmora_shell::supervisor
