// The page readers. Each pattern the pages are read with is matched by one
// forward scan that gives what the leftmost, shortest match of the pattern
// gives: a tag that is never closed ends the scan instead of being tried
// again from every later opening, so a hostile page costs linear time.

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/html.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/unicode.hpp"
#include "pelmora_shell/price_sync.hpp"

namespace pelmora_shell::price_sync {

namespace {

namespace pychars = core::pychars;
namespace text = core::text;
constexpr std::size_t npos = std::string_view::npos;

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The code point at `pos` (0 at the end) and the offset after it.
char32_t peek(std::string_view s, std::size_t pos, std::size_t& after) {
  after = pos;
  if (pos >= s.size()) return 0;
  return text::next(s, after);
}

// The white space (Python's \s) from `pos` on; returns the offset after it.
std::size_t skip_space(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    std::size_t after;
    if (!pychars::is_space(peek(s, pos, after))) break;
    pos = after;
  }
  return pos;
}

// Keeps only readings a price can be: the input a finite number above 0
// (else no model), each other price a finite number of at least 0 (else
// none); an id longer than the table's column is no model either.
bool add_model(Prices& out, std::string id, ModelPrices prices) {
  if (!(std::isfinite(prices.input) && prices.input > 0)) return false;
  if (text::length(id) > MAX_MODEL_ID) return false;
  for (std::optional<double>* other : {&prices.output, &prices.cached, &prices.cache_write}) {
    if (*other && !(std::isfinite(**other) && **other >= 0)) other->reset();
  }
  out.emplace(std::move(id), prices);
  return true;
}

// The spans of `open ... close` in `s` in order, each from an opening to the
// first closing after it: `<table.*?</table>` with "." matching everything.
// Once an opening finds no closing, no later one can.
template <typename Visit>
void each_span(std::string_view s, std::string_view open, std::string_view close, Visit&& visit) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t p = s.find(open, pos);
    if (p == npos) return;
    const std::size_t q = s.find(close, p + open.size());
    if (q == npos) return;
    visit(s.substr(p, q + close.size() - p));
    pos = q + close.size();
  }
}

// The first "</th>" or "</td>" at or after `from`.
std::size_t cell_close(std::string_view s, std::size_t from) {
  while (true) {
    const std::size_t p = s.find("</t", from);
    if (p == npos) return npos;
    if (p + 4 < s.size() && (s[p + 3] == 'h' || s[p + 3] == 'd') && s[p + 4] == '>') return p;
    from = p + 1;
  }
}

// The raw contents of `<t[hd][^>]*>(.*?)</t[hd]>` in a row, in order.
std::vector<std::string_view> raw_cells(std::string_view row) {
  std::vector<std::string_view> cells;
  std::size_t pos = 0;
  while (true) {
    const std::size_t p = row.find("<t", pos);
    if (p == npos || p + 2 >= row.size()) break;
    if (row[p + 2] != 'h' && row[p + 2] != 'd') {
      pos = p + 1;
      continue;
    }
    // [^>]* runs to the first ">", the only place the tag can end.
    const std::size_t gt = row.find('>', p + 3);
    if (gt == npos) break;
    const std::size_t close = cell_close(row, gt + 1);
    if (close == npos) break;
    cells.push_back(row.substr(gt + 1, close - gt - 1));
    pos = close + 5;
  }
  return cells;
}

// A cell's text: tags (`<[^>]+>`) removed, references decoded, trimmed.
std::string cell_text(std::string_view raw) {
  std::string bare;
  bare.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t lt = raw.find('<', i);
    if (lt == npos) break;
    // At least one character before the ">", so "<>" is no tag.
    const std::size_t gt = lt + 1 < raw.size() && raw[lt + 1] != '>' ? raw.find('>', lt + 2) : npos;
    if (gt == npos) {
      if (lt + 1 < raw.size() && raw[lt + 1] == '>') {
        bare.append(raw.substr(i, lt + 1 - i));
        i = lt + 1;
        continue;
      }
      break;  // no ">" after this "<": no tag anywhere after it
    }
    bare.append(raw.substr(i, lt - i));
    i = gt + 1;
  }
  bare.append(raw.substr(i));
  return std::string(pychars::strip(core::html::unescape(bare)));
}

// `Claude\s+([A-Za-z]+)\s+(\d+(?:\.\d+)?)` at the start of `label`: the id
// "claude-<family>-<version with - for .>", or nothing.
std::optional<std::string> anthropic_id(std::string_view label) {
  if (!label.starts_with("Claude")) return std::nullopt;
  std::size_t pos = skip_space(label, 6);
  if (pos == 6) return std::nullopt;
  const std::size_t family = pos;
  while (pos < label.size() && ascii_letter(label[pos])) ++pos;
  if (pos == family) return std::nullopt;
  std::string id = "claude-";
  for (std::size_t k = family; k < pos; ++k) id += static_cast<char>(label[k] | 0x20);
  const std::size_t gap = pos;
  pos = skip_space(label, pos);
  if (pos == gap) return std::nullopt;
  // Python's \d: the decimal digits of every script.
  const auto digits = [&](std::size_t from) {
    std::size_t at = from;
    while (at < label.size()) {
      std::size_t after;
      if (!pychars::is_decimal(peek(label, at, after))) break;
      at = after;
    }
    return at;
  };
  const std::size_t major = digits(pos);
  if (major == pos) return std::nullopt;
  id += '-';
  id.append(label.substr(pos, major - pos));
  if (major < label.size() && label[major] == '.') {
    const std::size_t minor = digits(major + 1);
    if (minor > major + 1) {
      id += '-';
      id.append(label.substr(major + 1, minor - major - 1));
    }
  }
  return id;
}

// The model rows of one table, or an empty map when it has no header row.
Prices anthropic_table(std::string_view table) {
  std::vector<std::vector<std::string>> rows;
  each_span(table, "<tr", "</tr>", [&](std::string_view row) {
    std::vector<std::string> cells;
    for (std::string_view raw : raw_cells(row)) cells.push_back(cell_text(raw));
    rows.push_back(std::move(cells));
  });
  const std::vector<std::string>* header = nullptr;
  for (const auto& cells : rows) {
    const auto has = [&](std::string_view name) {
      for (const std::string& c : cells)
        if (c == name) return true;
      return false;
    };
    if (has("Input") && has("Output")) {
      header = &cells;
      break;
    }
  }
  Prices out;
  if (header == nullptr) return out;
  // A name that occurs twice points at its later position.
  const auto column = [&](std::string_view name) -> std::optional<std::size_t> {
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < header->size(); ++i)
      if ((*header)[i] == name) at = i;
    return at;
  };
  const std::size_t input = *column("Input");
  const std::size_t output = *column("Output");
  const std::optional<std::size_t> write = column("5m writes");
  const std::optional<std::size_t> hits = column("Hits and refreshes");
  for (const auto& cells : rows) {
    if (cells.empty() || cells.size() < header->size()) continue;
    std::optional<std::string> id = anthropic_id(cells[0]);
    if (!id || out.contains(*id)) continue;
    const std::optional<double> in = _money(cells[input]);
    if (!in) continue;
    ModelPrices prices;
    prices.input = *in;
    prices.output = _money(cells[output]);
    if (write) prices.cache_write = _money(cells[*write]);
    if (hits) prices.cached = _money(cells[*hits]);
    add_model(out, std::move(*id), prices);
  }
  return out;
}

// ---- OpenAI -----------------------------------------------------------------

// The attributes of `([a-z-]+)="([^"]*)"` in a tag's text; a later one of a
// name replaces an earlier one.
std::map<std::string, std::string_view> attributes(std::string_view s) {
  std::map<std::string, std::string_view> out;
  const auto name_char = [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; };
  std::size_t i = 0;
  while (i < s.size()) {
    if (!name_char(s[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && name_char(s[j])) ++j;
    // A start inside the run meets the same end: try the run once.
    if (j + 1 >= s.size() || s[j] != '=' || s[j + 1] != '"') {
      i = j;
      continue;
    }
    const std::size_t close = s.find('"', j + 2);
    if (close == npos) break;
    out[std::string(s.substr(i, j - i))] = s.substr(j + 2, close - j - 2);
    i = close + 1;
  }
  return out;
}

// JSON text, or nothing when it is not valid JSON. Nesting beyond the
// reader's depth is the page's fault, not a skip.
std::optional<core::Json> json_or_nothing(const std::string& text) {
  try {
    return core::loads(text);
  } catch (const core::RecursionExhausted& e) {
    throw ReaderError(e.what());
  } catch (const core::InvalidValue&) {
    return std::nullopt;
  }
}

std::string unescaped(std::string_view raw) {
  try {
    return core::html::unescape(raw);
  } catch (const core::InvalidValue& e) {
    throw ReaderError(e.what());
  }
}

// A JSON number, never a boolean, as a double; nothing for anything else.
std::optional<double> number(const core::Json& value) {
  if (!value.is_number()) return std::nullopt;
  try {
    return value.to_double();
  } catch (const core::Rejected&) {
    return std::nullopt;
  }
}

// The name with a trailing parenthetical removed: `\s*\(.*\)$`, "$" also
// matching before a final line feed, "." any character but a line feed.
std::string without_parenthetical(std::string_view s) {
  const std::size_t n = s.size();
  std::optional<std::size_t> best_open, best_end;
  for (std::size_t end : {n, n > 0 && s[n - 1] == '\n' ? n - 1 : npos}) {
    if (end == npos || end == 0 || s[end - 1] != ')') continue;
    // The "(" must come after the last line feed before the ")".
    const std::size_t nl = s.substr(0, end - 1).rfind('\n');
    const std::size_t from = nl == npos ? 0 : nl + 1;
    const std::size_t open = s.find('(', from);
    if (open == npos || open >= end - 1) continue;
    if (!best_open || open < *best_open) best_open = open, best_end = end;
  }
  if (!best_open) return std::string(s);
  // The white space before the "(" goes with it.
  std::size_t start = *best_open;
  while (start > 0) {
    std::size_t back = start;
    const char32_t cp = text::prev(s, back);
    if (!pychars::is_space(cp)) break;
    start = back;
  }
  return std::string(s.substr(0, start)) + std::string(s.substr(*best_end));
}

bool openai_id_form(std::string_view id) {
  if (id.empty()) return false;
  const auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || ascii_digit(c); };
  if (!allowed(id[0])) return false;
  for (char c : id)
    if (!allowed(c) && c != '.' && c != '-') return false;
  return true;
}

// The pairs of `v` decoded where they stand: the page's data is large, and
// decoding it by copies costs more than reading it.
void devalue_in_place(core::Json& v) {
  if (v.is_array()) {
    core::JsonArray& a = v.as_array();
    if (a.size() != 2 || !a[0].is_number()) return;
    const std::optional<double> type = number(a[0]);
    if (type != 0.0 && type != 1.0) return;
    core::Json inner = std::move(a[1]);
    if (type == 0.0) {
      devalue_in_place(inner);
    } else {
      if (!inner.is_array()) throw ReaderError("array pair without an array");
      for (core::Json& item : inner.as_array()) devalue_in_place(item);
    }
    v = std::move(inner);
    return;
  }
  if (v.is_object()) {
    for (auto& member : v.as_object()) devalue_in_place(member.second);
  }
}

void openai_island(std::string_view attribute_text, Prices& out) {
  const auto attrs = attributes(attribute_text);
  const auto raw = [&](const char* name) -> std::string_view {
    auto it = attrs.find(name);
    return it == attrs.end() ? std::string_view("{}") : it->second;
  };
  std::string opts_text = unescaped(raw("opts"));
  if (opts_text.empty()) opts_text = "{}";
  const std::optional<core::Json> opts = json_or_nothing(opts_text);
  if (!opts) return;
  if (!opts->is_object()) throw ReaderError("island opts are not an object");
  const core::Json* name = opts->find("name");
  if (name == nullptr || !name->is_string() || name->as_string() != "TextTokenPricingTables") return;
  std::optional<core::Json> parsed = json_or_nothing(unescaped(raw("props")));
  if (!parsed) return;
  core::Json props = std::move(*parsed);
  devalue_in_place(props);
  if (!props.is_object()) throw ReaderError("island props are not an object");
  const core::Json* tier = props.find("tier");
  if (tier == nullptr || !tier->is_string() || tier->as_string() != "standard") return;
  const core::Json* rows = props.find("rows");
  if (rows == nullptr || !core::truthy(*rows)) return;
  if (!rows->is_array()) throw ReaderError("island rows are not an array");
  for (const core::Json& row : rows->as_array()) {
    if (!row.is_array() || row.size() < 4 || !row.at(0).is_string()) continue;
    const std::optional<double> input = number(row.at(1));
    if (!input) continue;
    std::string id = core::unicode::lower(pychars::strip(without_parenthetical(row.at(0).as_string())));
    if (!openai_id_form(id) || out.contains(id)) continue;
    ModelPrices prices;
    prices.input = *input;
    prices.cached = number(row.at(2));
    if (row.size() >= 5) {
      prices.cache_write = number(row.at(3));
      prices.output = number(row.at(4));
    } else {
      prices.output = number(row.at(3));
    }
    add_model(out, std::move(id), prices);
  }
}

// The text as valid UTF-8, copied only when it is not.
std::string_view valid_text(std::string_view page, std::string& holder) {
  if (text::is_valid(page)) return page;
  holder = text::decode_utf8_replace(page);
  return holder;
}

}  // namespace

std::optional<double> _money(std::optional<std::string_view> cell) {
  if (!cell || cell->empty()) return std::nullopt;
  const std::string_view s = *cell;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dollar = s.find('$', pos);
    if (dollar == npos) return std::nullopt;
    std::size_t at = skip_space(s, dollar + 1);
    const std::size_t start = at;
    while (at < s.size() && ascii_digit(s[at])) ++at;
    if (at == start) {
      pos = dollar + 1;
      continue;
    }
    if (at + 1 < s.size() && s[at] == '.' && ascii_digit(s[at + 1])) {
      ++at;
      while (at < s.size() && ascii_digit(s[at])) ++at;
    }
    return pychars::to_float(s.substr(start, at - start));
  }
}

Prices parse_anthropic(std::string_view page) {
  std::string holder;
  page = valid_text(page, holder);
  Prices found;
  bool done = false;
  each_span(page, "<table", "</table>", [&](std::string_view table) {
    if (done) return;
    Prices models = anthropic_table(table);
    if (!models.empty()) {
      found = std::move(models);
      done = true;
    }
  });
  return found;
}

Prices parse_openai(std::string_view page) {
  std::string holder;
  page = valid_text(page, holder);
  Prices out;
  constexpr std::string_view open = "<astro-island";
  std::size_t pos = 0;
  while (true) {
    const std::size_t p = page.find(open, pos);
    if (p == npos) break;
    const std::size_t after = p + open.size();
    std::size_t next;
    // `\b`: the name ends where a character that is no word character
    // follows (at the very end nothing can follow the tag).
    if (after < page.size() && pychars::is_word(peek(page, after, next))) {
      pos = p + 1;
      continue;
    }
    const std::size_t gt = page.find('>', after);
    if (gt == npos) break;
    openai_island(page.substr(after, gt - after), out);
    pos = gt + 1;
  }
  return out;
}

core::Json _devalue(const core::Json& v) {
  core::Json out = v;
  devalue_in_place(out);
  return out;
}

std::optional<double> cross_check(const core::Json* litellm, std::string_view model) {
  if (litellm == nullptr || !litellm->is_object()) return std::nullopt;
  const std::string names[] = {std::string(model), "anthropic/" + std::string(model), "openai/" + std::string(model)};
  for (const std::string& name : names) {
    const core::Json* entry = litellm->find(name);
    if (entry == nullptr || !entry->is_object()) continue;
    const core::Json* cost = entry->find("input_cost_per_token");
    if (cost == nullptr) continue;
    if (const std::optional<double> per_token = number(*cost)) return *per_token * 1000000.0;
  }
  return std::nullopt;
}

}  // namespace pelmora_shell::price_sync
