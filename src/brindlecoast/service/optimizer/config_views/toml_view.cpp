// The TOML view on toml++.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include <toml++/toml.h>

#include "brindlecoast/service/optimizer/config_views.hpp"
#include "brindlecoast/service/optimizer/config_views/record.hpp"

namespace brindlecoast::service::optimizer::config_views {

namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;

// toml++ builds, fixes up and destroys its tables by recursion, and a header
// such as [a.a.a...] nests as deep as it has dots, without the parser's own
// limit on inline values. Beyond this many levels the text is refused before
// toml++ sees it; the view would refuse it anyway, at 64.
constexpr std::size_t kParserNesting = 512;

// Whether an upper bound, found without parsing, of how deep the tables and
// arrays of `text` nest passes `limit`: every bracket or brace opens a level,
// and so does every dot of the dotted key in front of it; the keys below a
// table header start at the header's depth; strings and comments are
// skipped. A float or a time holding a dot may count one level too many,
// never too few. Stops as soon as the bound passes the limit.
bool nests_beyond(std::string_view text, std::size_t limit) {
  std::vector<std::size_t> open;
  std::size_t total = 0, run = 0;
  std::size_t header = 0;  // the depth of the table the current line's keys go into
  bool line_start = true, in_header = false;
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto skip_string = [&](char quote) {
    const bool multi = i + 2 < n && text[i + 1] == quote && text[i + 2] == quote;
    i += multi ? 3 : 1;
    while (i < n) {
      const char c = text[i];
      if (c == '\\' && quote == '"') {
        i += 2;
        continue;
      }
      if (c == quote) {
        if (!multi) return void(++i);
        if (i + 2 < n && text[i + 1] == quote && text[i + 2] == quote) return void(i += 3);
      } else if (c == '\n' && !multi) {
        return;
      }
      ++i;
    }
  };
  while (i < n) {
    const char c = text[i];
    switch (c) {
      case '#':
        while (i < n && text[i] != '\n') ++i;
        continue;
      case '"':
      case '\'':
        line_start = false;
        skip_string(c);
        continue;
      case '[':
      case '{':
        if (c == '[' && open.empty() && line_start) {
          in_header = true;
          header = 0;
        }
        open.push_back(run + 1);
        total += run + 1;
        run = 0;
        break;
      case ']':
      case '}':
        if (in_header) {
          header = std::max(header, total + run);
          if (open.size() <= 1) in_header = false;
        }
        if (!open.empty()) {
          total -= open.back();
          open.pop_back();
        }
        run = 0;
        break;
      case '.':
        ++run;
        break;
      case ',':
      case '\n':
        run = 0;
        break;
      default:
        break;
    }
    if (c == '\n') {
      line_start = true;
    } else if (c != ' ' && c != '\t' && c != '\r') {
      line_start = false;
    }
    if (header + total + run > limit) return true;
    ++i;
  }
  return false;
}

[[noreturn]] void node_limit() { throw ConfigViewError("configuration node limit"); }

std::string two(unsigned v) {
  char buffer[4];
  std::snprintf(buffer, sizeof buffer, "%02u", v % 100);
  return buffer;
}

std::string iso_date(const toml::date& d) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u", d.year % 10000u, d.month % 100u, d.day % 100u);
  return buffer;
}

// HH:MM:SS, then six digits of microseconds unless they are zero (finer
// digits are cut off).
std::string iso_time(const toml::time& t) {
  std::string out = two(t.hour) + ":" + two(t.minute) + ":" + two(t.second);
  if (const unsigned micros = t.nanosecond / 1000; micros != 0) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, ".%06u", micros);
    out += buffer;
  }
  return out;
}

std::string iso_date_time(const toml::date_time& dt) {
  std::string out = iso_date(dt.date) + "T" + iso_time(dt.time);
  if (dt.offset) {
    const int minutes = dt.offset->minutes;
    const unsigned magnitude = static_cast<unsigned>(minutes < 0 ? -minutes : minutes);
    out += minutes < 0 ? "-" : "+";
    out += two(magnitude / 60) + ":" + two(magnitude % 60);
  }
  return out;
}

using Position = std::tuple<toml::source_index, toml::source_index>;

Position position_of(const toml::node& node) {
  return {node.source().begin.line, node.source().begin.column};
}

struct Walked {
  Json node;
  // Where the value first appears: its own position or that of anything
  // inside it, whichever comes first. toml++ moves a table's position to the
  // header that later defines it explicitly ([a.b] before [a]), but what it
  // holds keeps the earlier place, and nothing can be inside a key before
  // the key itself is first defined.
  Position first;
};

class Walker {
 public:
  Walked walk(const toml::node& node, std::size_t depth) {
    if (++count_ > MAX_NODES || depth > MAX_DEPTH) node_limit();
    Position first = position_of(node);
    if (const toml::table* table = node.as_table()) {
      std::vector<std::pair<std::string, Walked>> entries;
      entries.reserve(table->size());
      for (const auto& [key, value] : *table) {
        entries.emplace_back(std::string(key.str()), walk(value, depth + 1));
        first = std::min(first, entries.back().second.first);
      }
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
      JsonArray items;
      items.reserve(entries.size());
      for (auto& [key, value] : entries) {
        items.push_back(two_members("key", Json(std::move(key)), "value", std::move(value.node)));
      }
      return {two_members("kind", Json("mapping"), "entries", Json(std::move(items))), first};
    }
    if (const toml::array* array = node.as_array()) {
      JsonArray items;
      items.reserve(array->size());
      for (const toml::node& element : *array) {
        Walked walked = walk(element, depth + 1);
        first = std::min(first, walked.first);
        items.push_back(std::move(walked.node));
      }
      return {two_members("kind", Json("sequence"), "items", Json(std::move(items))), first};
    }
    return {scalar(node), first};
  }

 private:
  static Json scalar(const toml::node& node) {
    auto make = [](const char* kind, Json value) {
      return Json::object({{"kind", kind}, {"value", std::move(value)}});
    };
    switch (node.type()) {
      case toml::node_type::date_time:
        return make("datetime", iso_date_time(node.as_date_time()->get()));
      case toml::node_type::date:
        return make("date", iso_date(node.as_date()->get()));
      case toml::node_type::time:
        return make("time", iso_time(node.as_time()->get()));
      case toml::node_type::floating_point: {
        const double v = node.as_floating_point()->get();
        if (std::isnan(v)) return make("float", "nan");
        if (std::isinf(v)) return make("float", v < 0 ? "-inf" : "inf");
        return make("float", v);
      }
      case toml::node_type::string:
        return make("str", node.as_string()->get());
      case toml::node_type::integer:
        return make("int", Json(static_cast<long long>(node.as_integer()->get())));
      case toml::node_type::boolean:
        return make("bool", node.as_boolean()->get());
      default:
        // toml++ has no other kind of value; a new one must not pass as
        // something else.
        throw ConfigViewError("unsupported TOML value");
    }
  }

  std::size_t count_ = 0;
};

}  // namespace

JsonObject toml_view(std::string_view text) {
  if (nests_beyond(text, kParserNesting)) node_limit();
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    const toml::source_position at = error.source().begin;
    throw TomlSyntaxError(std::string(error.description()) + " (at line " + std::to_string(at.line) + ", column " +
                              std::to_string(at.column) + ")",
                          at.line, at.column);
  }
  Walker walker;
  return configuration_record("toml", walker.walk(root, 0).node, text);
}

}  // namespace brindlecoast::service::optimizer::config_views
