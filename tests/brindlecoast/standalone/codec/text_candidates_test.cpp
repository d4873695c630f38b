#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/tuning.hpp"
#include "brindlecoast/standalone/codec/codec_testing.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "brindlecoast/standalone/codec/text_matchers.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::standalone::codec {
namespace {

using testing::failure_of;
using testing::J;

std::vector<std::string> encodings(const std::vector<JsonObject>& envelopes) {
  std::vector<std::string> names;
  for (const JsonObject& e : envelopes) names.push_back(e.at("encoding").as_string());
  return names;
}

// Every yielded envelope must decode to the text, character for character.
std::vector<JsonObject> candidates(const std::string& text, const Tuning* tuning = nullptr,
                                   std::shared_ptr<const LineRunIndex> native = nullptr) {
  std::vector<JsonObject> all;
  TextCandidates sequence(text, tuning, std::move(native));
  while (std::optional<JsonObject> e = sequence.next()) all.push_back(std::move(*e));
  for (const JsonObject& e : all) {
    EXPECT_EQ(decode(Json(e)), Json(text)) << dumps(Json(e));
  }
  return all;
}

const JsonObject* find(const std::vector<JsonObject>& all, std::string_view encoding) {
  for (const JsonObject& e : all) {
    if (e.at("encoding").as_string() == encoding) return &e;
  }
  return nullptr;
}

std::string repeat_lines(int n, const std::function<std::string(int)>& line) {
  std::string s;
  for (int i = 0; i < n; ++i) s += line(i);
  return s;
}

TEST(TextCandidates, LineRuns) {
  EXPECT_TRUE(candidates("").empty());
  EXPECT_TRUE(candidates("a\nb\n").empty());
  auto all = candidates("a\na\nb");
  ASSERT_EQ(encodings(all), std::vector<std::string>{"line_runs"});
  EXPECT_EQ(dumps(Json(all[0])),
            R"({"format":"morrowgather.text.v3","encoding":"line_runs","decode":"Each [text,count] represents )"
            R"(exactly count consecutive copies, including line endings.","runs":[["a\n",2],["b",1]]})");
  all = candidates("a\ra\r");
  ASSERT_EQ(encodings(all), std::vector<std::string>{"line_runs"});
  EXPECT_EQ(dumps(all[0].at("runs")), R"([["a\r",2]])");
}

// Splits at line feeds only, as the accelerator does, and records its calls.
class FakeIndex : public LineRunIndex {
 public:
  std::vector<LineRun> runs(std::string_view raw) const override {
    ++calls;
    std::vector<LineRun> out;
    std::size_t pos = 0;
    while (pos < raw.size()) {
      std::size_t end = raw.find('\n', pos);
      end = end == std::string_view::npos ? raw.size() : end + 1;
      const std::string_view line = raw.substr(pos, end - pos);
      if (!out.empty() && raw.substr(out.back().start, out.back().length) == line) {
        ++out.back().count;
      } else {
        out.push_back({pos, line.size(), 1});
      }
      pos = end;
    }
    return out;
  }
  mutable int calls = 0;
};

TEST(TextCandidates, NativeLineRunsFromSixteenThousandCharacters) {
  auto index = std::make_shared<FakeIndex>();
  // 16,383 characters (some of them two bytes) stay in process.
  std::string text = repeat_lines(1000, [](int) { return std::string("\u00e9ab\n"); });
  text += std::string(16383 - core::text::length(text), 'x');
  ASSERT_EQ(core::text::length(text), 16383u);
  EXPECT_EQ(encodings(candidates(text, nullptr, index)), std::vector<std::string>{"line_runs"});
  EXPECT_EQ(index->calls, 0);
  text += "y";
  const auto all = candidates(text, nullptr, index);
  EXPECT_EQ(index->calls, 1);
  ASSERT_EQ(encodings(all), std::vector<std::string>{"line_runs"});
  EXPECT_EQ(dumps(all[0].at("runs")), "[[\"\u00e9ab\\n\",1000],[\"" + std::string(16383 - 4000, 'x') + "y\",1]]");

  // Carriage returns end lines only in the line model: one native run, still
  // fewer runs than lines.
  const std::string cr = repeat_lines(6000, [](int i) { return "l" + std::to_string(i % 7) + "\r"; });
  ASSERT_GE(cr.size(), 16384u);
  const auto cr_all = candidates(cr, nullptr, index);
  ASSERT_FALSE(cr_all.empty());
  EXPECT_EQ(cr_all[0].at("runs"), Json(core::JsonArray{Json(core::JsonArray{Json(cr), Json(1)})}));
}

class ThrowingIndex : public LineRunIndex {
 public:
  std::vector<LineRun> runs(std::string_view) const override { throw core::InvalidValue("native input limit"); }
};

class SplittingIndex : public LineRunIndex {
 public:
  // A faulty accelerator that cuts a two-byte character in half.
  std::vector<LineRun> runs(std::string_view raw) const override { return {{0, 1, 1}, {1, raw.size() - 1, 1}}; }
};

TEST(TextCandidates, NativeFailuresPassThrough) {
  const std::string text = repeat_lines(6000, [](int) { return std::string("\u00e9x\n"); });
  EXPECT_EQ(failure_of([&] { candidates(text, nullptr, std::make_shared<ThrowingIndex>()); }),
            "InvalidValue: native input limit");
  EXPECT_EQ(testing::kind_of(failure_of([&] { candidates(text, nullptr, std::make_shared<SplittingIndex>()); })),
            "InvalidValue");
  // A lone surrogate has no UTF-8 form for the accelerator.
  const std::string lone = text + J(R"("\ud800")").as_string();
  EXPECT_EQ(testing::kind_of(failure_of([&] { candidates(lone, nullptr, std::make_shared<FakeIndex>()); })),
            "InvalidValue");
}

// The shipped defaults with some gates changed.
Tuning tuning_with(std::initializer_list<std::pair<const char*, double>> gates) {
  Tuning t = service::tuning::conservative();
  for (const auto& [name, value] : gates) t.set(name, Json(value));
  return t;
}

TEST(TextCandidates, DictionaryEntriesAndParts) {
  const std::string a = std::string(63, 'a') + "\n";  // 64 characters with its line feed
  const std::string b = std::string(62, 'b') + "\n";  // 63 characters
  auto all = candidates(a + a + a + "x\n" + a + b + b);
  const JsonObject* dict = find(all, "dictionary");
  ASSERT_NE(dict, nullptr);
  EXPECT_EQ(dict->at("dictionary"), Json(core::JsonArray{Json(a)}));
  EXPECT_EQ(dumps(dict->at("parts")),
            R"([{"ref":0,"repeat":3},"x\n",{"ref":0,"repeat":1},")" + b.substr(0, 62) + R"(\n",")" + b.substr(0, 62) +
                R"(\n"])");
  // One character short of the gate, nothing is shared.
  EXPECT_EQ(find(candidates(b + "y\n" + b), "dictionary"), nullptr);
  // The gate is a tuning value.
  const Tuning low = tuning_with({{"min_prefix_chars", 63}});
  ASSERT_NE(find(candidates(b + "y\n" + b, &low), "dictionary"), nullptr);
}

// The dictionary members of `text` by the rule read plainly: a distinct
// sentence piece seen twice or more and of at least `min_chars` characters
// is shared (in the order pieces first appear); a run of equal shared pieces
// is one reference, every other piece is written as it is.
std::optional<std::pair<Json, Json>> plain_dictionary(const std::string& text, double min_chars) {
  const std::vector<std::string_view> pieces = matchers::sentence_pieces(text);
  std::map<std::string_view, std::size_t> count;
  std::vector<std::string_view> order;
  for (const std::string_view p : pieces) {
    if (count[p]++ == 0) order.push_back(p);
  }
  std::map<std::string_view, std::size_t> position;
  JsonArray shared;
  for (const std::string_view p : order) {
    if (count[p] < 2 || static_cast<double>(core::text::length(p)) < min_chars) continue;
    position[p] = shared.size();
    shared.emplace_back(p);
  }
  if (shared.empty()) return std::nullopt;
  JsonArray parts;
  for (std::size_t i = 0; i < pieces.size();) {
    std::size_t j = i + 1;
    while (j < pieces.size() && pieces[j] == pieces[i]) ++j;
    if (const auto it = position.find(pieces[i]); it != position.end()) {
      parts.emplace_back(JsonObject{{"ref", Json(static_cast<unsigned long long>(it->second))},
                                    {"repeat", Json(static_cast<unsigned long long>(j - i))}});
    } else {
      for (std::size_t k = i; k < j; ++k) parts.emplace_back(pieces[k]);
    }
    i = j;
  }
  return std::pair{Json(std::move(shared)), Json(std::move(parts))};
}

TEST(TextCandidates, DictionaryFollowsThePlainRule) {
  // Short and long pieces, repeated apart and in runs, the same short piece
  // next to other short ones, longer characters (fewer characters than
  // bytes) around the gate, under several gates.
  const std::vector<std::string> pieces = {"ok.\n",  "ok. ",   "\n",        "a b c. ",        "\u00e9\u00e9\u00e9\u00e9. ",
                                           "x\n",    "y!\n",  "zz? ",       "\u4e2d\u4e2d\u4e2d\n", "line of text here\n",
                                           "another line of text, longer than the others.\n"};
  std::mt19937 rng(2024);
  for (const double min_chars : {4.0, 6.0, 12.0, 64.0}) {
    const Tuning gates = tuning_with({{"min_prefix_chars", min_chars}});
    for (int t = 0; t < 300; ++t) {
      std::string text;
      for (std::size_t n = 1 + rng() % 40; n > 0; --n) {
        const std::string& piece = pieces[rng() % pieces.size()];
        for (std::size_t r = rng() % 4 == 0 ? 1 + rng() % 3 : 1; r > 0; --r) text += piece;
      }
      const std::vector<JsonObject> all = candidates(text, &gates);
      const JsonObject* found = find(all, "dictionary");
      const auto expected = plain_dictionary(text, min_chars);
      ASSERT_EQ(found != nullptr, expected.has_value()) << text;
      if (found == nullptr) continue;
      EXPECT_EQ(found->at("dictionary"), expected->first) << text;
      EXPECT_EQ(found->at("parts"), expected->second) << text;
    }
  }
  // Without the gate, a text whose pieces never repeat needs none; one with
  // a repeated piece fails where it reads it.
  Tuning partial = service::tuning::conservative();
  partial.erase("min_prefix_chars");
  EXPECT_EQ(encodings(candidates("one. two. three.", &partial)), std::vector<std::string>{});
  TextCandidates sequence("one. two. one. one.", &partial);
  EXPECT_EQ(failure_of([&] { sequence.next(); }), "MissingKey: min_prefix_chars");
}

std::string took_lines(int n) {
  return repeat_lines(n, [](int i) { return "took " + std::to_string(i * 7) + " ms\n"; });
}

TEST(TextCandidates, NumericLines) {
  EXPECT_EQ(find(candidates(took_lines(59)), "numeric_lines"), nullptr);
  const auto all = candidates(took_lines(60));
  const JsonObject* numeric = find(all, "numeric_lines");
  ASSERT_NE(numeric, nullptr);
  EXPECT_EQ(dumps(numeric->at("templates")), R"([["took "," ms\n"]])");
  EXPECT_EQ(dumps(numeric->at("lines").at(2)), R"([0,"14"])");

  // 60 lines in exactly 15 templates of 4 lines: a quarter of the lines, too many.
  const auto fifteen = [](int templates_used) {
    return repeat_lines(60, [templates_used](int i) {
      const int t = i % 15;
      if (t >= templates_used) return "plain line " + std::string(static_cast<std::size_t>(i % 2 + 1), 'z') + "\n";
      return "t" + std::string(static_cast<std::size_t>(t + 1), 'k') + " v=" + std::to_string(i) + "\n";
    });
  };
  EXPECT_EQ(find(candidates(fifteen(15)), "numeric_lines"), nullptr);
  const auto fourteen = candidates(fifteen(14));
  const JsonObject* yes = find(fourteen, "numeric_lines");
  ASSERT_NE(yes, nullptr);
  EXPECT_EQ(yes->at("templates").size(), 14u);

  // A template shared by only two lines leaves both literal.
  std::string text = took_lines(60) + "pair 1 x\n" + "pair 2 x\n";
  const auto with_pair = candidates(text);
  const JsonObject* pair = find(with_pair, "numeric_lines");
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->at("lines").at(60), Json("pair 1 x\n"));
  EXPECT_EQ(pair->at("lines").at(61), Json("pair 2 x\n"));
  EXPECT_EQ(pair->at("templates").size(), 1u);
}

TEST(TextCandidates, SearchGroups) {
  const auto lines = [](const std::vector<std::string>& ls) {
    std::string s;
    for (const auto& l : ls) s += l;
    return s;
  };
  const std::vector<std::string> hits = {"src/app.py:1: a\n", "src/app.py:2: b\n", "src/app.py:9: c\n"};
  const std::vector<std::string> filler = {"one\n", "two\n", "three\n", "four\n", "five\n"};
  // Seven lines never yield, however they look.
  std::vector<std::string> seven = hits;
  seven.insert(seven.end(), filler.begin(), filler.begin() + 4);
  EXPECT_EQ(find(candidates(lines(seven)), "search_groups"), nullptr);

  std::vector<std::string> eight = hits;
  eight.insert(eight.end(), filler.begin(), filler.end());
  const auto all = candidates(lines(eight));
  const JsonObject* groups = find(all, "search_groups");
  ASSERT_NE(groups, nullptr);
  EXPECT_EQ(dumps(groups->at("entries")),
            R"([["src/app.py",["1: a\n","2: b\n","9: c\n"]],"one\n","two\n","three\n","four\n","five\n"])");

  // Two consecutive hits stay literal.
  std::vector<std::string> two = {hits[0], hits[1]};
  two.insert(two.end(), filler.begin(), filler.end());
  two.push_back("six\n");
  EXPECT_EQ(find(candidates(lines(two)), "search_groups"), nullptr);
}

TEST(TextCandidates, SearchGroupPaths) {
  const std::string filler = "one\ntwo\nthree\nfour\nfive\n";
  const auto groups_of = [&](const std::string& line_a, const std::string& line_b, const std::string& line_c,
                             const Tuning* tuning = nullptr) {
    return find(candidates(line_a + line_b + line_c + filler, tuning), "search_groups") != nullptr;
  };
  struct Case {
    std::string head;
    bool path;
  };
  const Case cases[] = {
      {"ERRORCODE", false},              // neither "/" nor "."
      {"my file.py", false},             // white space
      {"my\u00a0file.py", false},        // Unicode white space
      {"a/b.py", false},                 // 6 characters, below the default 8
      {"abcdef.g", true},                // exactly 8
      {std::string(255, 'p') + "/", true},  // exactly 256
      {std::string(256, 'p') + "/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(groups_of(c.head + ": x\n", c.head + ": y\n", c.head + ": z\n"), c.path);
  }
  // An empty rest (the last line without terminator) is not a path line.
  const auto ends_with = [&](const std::string& last) {
    return find(candidates(filler + "src/app.py:1\nsrc/app.py:2\n" + last), "search_groups") != nullptr;
  };
  EXPECT_FALSE(ends_with("src/app.py:"));
  EXPECT_TRUE(ends_with("src/app.py:3"));
  const Tuning short_heads = tuning_with({{"kv_head_min_chars", 6}, {"kv_head_max_chars", 256}});
  EXPECT_TRUE(groups_of("a/b.py: x\n", "a/b.py: y\n", "a/b.py: z\n", &short_heads));
}

std::string escapes(const std::vector<int>& codes) {
  std::string s;
  for (const int c : codes) s += "x\x1b[" + std::to_string(c) + "m";
  return s + "end";
}

// The search groups of `text` by the rule read plainly: a path is the head
// before a line's first colon (with something after it) of min..max
// characters, without white space, holding "/" or "."; three or more lines
// in a row with one path make a group.
std::optional<Json> plain_search_entries(const std::string& text, double min, double max) {
  const std::vector<std::string_view> lines = core::pychars::split_lines(text);
  if (lines.size() < 8) return std::nullopt;
  std::vector<std::optional<std::string_view>> paths;
  for (const std::string_view line : lines) {
    const std::size_t colon = line.find(':');
    std::optional<std::string_view> path;
    if (colon != std::string_view::npos && colon + 1 < line.size()) {
      const std::string_view head = line.substr(0, colon);
      const auto chars = static_cast<double>(core::text::length(head));
      bool space = false;
      for (const char32_t cp : core::text::to_code_points(head)) space = space || core::pychars::is_space(cp);
      const bool marked = head.find_first_of("/.") != std::string_view::npos;
      if (chars >= min && chars <= max && !space && marked) path = head;
    }
    paths.push_back(path);
  }
  JsonArray entries;
  bool grouped = false;
  for (std::size_t i = 0; i < lines.size();) {
    std::size_t j = i + 1;
    while (paths[i] && j < lines.size() && paths[j] == paths[i]) ++j;
    if (paths[i] && j - i >= 3) {
      JsonArray rests;
      for (std::size_t k = i; k < j; ++k) rests.emplace_back(lines[k].substr(paths[i]->size() + 1));
      entries.emplace_back(JsonArray{Json(*paths[i]), Json(std::move(rests))});
      grouped = true;
      i = j;
    } else {
      entries.emplace_back(lines[i]);
      ++i;
    }
  }
  if (!grouped) return std::nullopt;
  return Json(std::move(entries));
}

TEST(TextCandidates, SearchGroupsFollowThePlainRule) {
  // Heads of every kind in runs: short and long around both bounds, with
  // ASCII and other white space, longer characters before or after a space,
  // with and without a mark.
  const std::vector<std::string> parts = {"src", "/", ".", "py", "a", "b_c", " ", "\t", "\u00e9", "\u00a0",
                                          "\u2003", "x", "lib", "-", "\u4e2d", "\xF0\x9F\x98\x80"};
  std::mt19937 rng(31337);
  for (const auto& [min, max] : {std::pair{8.0, 256.0}, std::pair{3.0, 12.0}, std::pair{1.0, 40.0}}) {
    const Tuning gates = tuning_with({{"kv_head_min_chars", min}, {"kv_head_max_chars", max}});
    for (int t = 0; t < 300; ++t) {
      std::string text;
      for (int run = 0; run < 6; ++run) {
        std::string head;
        for (std::size_t k = rng() % 14; k > 0; --k) head += parts[rng() % parts.size()];
        if (rng() % 8 == 0) head += std::string(rng() % 300, 'p') + "/";
        for (std::size_t k = 1 + rng() % 4; k > 0; --k) text += head + ":" + std::to_string(rng() % 99) + " hit\n";
      }
      const std::vector<JsonObject> all = candidates(text, &gates);
      const JsonObject* found = find(all, "search_groups");
      const std::optional<Json> expected = plain_search_entries(text, min, max);
      ASSERT_EQ(found != nullptr, expected.has_value()) << text;
      if (found != nullptr) {
        EXPECT_EQ(found->at("entries"), *expected) << text;
      }
    }
  }
}

// The numeric_lines members of `text` by the rule read plainly: a line's
// key is the list of its texts between numbers; a key of three or more
// lines is a template (numbered by first line); there must be more than four
// lines per template.
std::optional<std::pair<Json, Json>> plain_numeric_lines(const std::string& text) {
  const std::vector<std::string_view> lines = core::pychars::split_lines(text);
  if (lines.size() < 60) return std::nullopt;
  std::vector<std::vector<std::string>> keys(lines.size());
  std::vector<std::vector<std::string>> values(lines.size());
  std::map<std::vector<std::string>, std::size_t> frequency;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string line(lines[i]);
    const std::vector<matchers::Span> spans = matchers::numbers(line);
    if (spans.empty()) continue;
    std::size_t cursor = 0;
    for (const matchers::Span& span : spans) {
      keys[i].push_back(line.substr(cursor, span.begin - cursor));
      values[i].push_back(line.substr(span.begin, span.end - span.begin));
      cursor = span.end;
    }
    keys[i].push_back(line.substr(cursor));
    ++frequency[keys[i]];
  }
  std::size_t templates_needed = 0;
  for (const auto& [key, count] : frequency) templates_needed += count >= 3;
  if (templates_needed == 0 || lines.size() <= 4 * templates_needed) return std::nullopt;
  std::map<std::vector<std::string>, std::size_t> position;
  JsonArray templates;
  JsonArray rows;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (keys[i].empty() || frequency[keys[i]] < 3) {
      rows.emplace_back(lines[i]);
      continue;
    }
    const auto [it, fresh] = position.try_emplace(keys[i], templates.size());
    if (fresh) {
      JsonArray segments;
      for (const std::string& segment : keys[i]) segments.emplace_back(segment);
      templates.emplace_back(std::move(segments));
    }
    JsonArray row{Json(static_cast<unsigned long long>(it->second))};
    for (const std::string& value : values[i]) row.emplace_back(value);
    rows.emplace_back(std::move(row));
  }
  return std::pair{Json(std::move(templates)), Json(std::move(rows))};
}

TEST(TextCandidates, NumericLinesFollowThePlainRule) {
  // Lines from a few shapes whose texts between numbers are easy to mix up:
  // the same bytes cut at another place, empty texts between numbers,
  // numbers at either end, longer characters, and lines without numbers.
  const std::vector<std::string> parts = {"a", "b", "ab", " ", "-", ".", ":", "\u00e9", "x1", "\t", ""};
  std::mt19937 rng(4711);
  for (int t = 0; t < 300; ++t) {
    std::vector<std::string> shapes;
    for (int k = 0; k < 6; ++k) {
      std::string shape;
      for (std::size_t n = rng() % 5; n > 0; --n) shape += parts[rng() % parts.size()] + "#";
      shapes.push_back(shape + parts[rng() % parts.size()]);
    }
    std::string text;
    const std::size_t count = 55 + rng() % 60;
    for (std::size_t i = 0; i < count; ++i) {
      std::string line;
      for (const char c : shapes[rng() % shapes.size()]) {
        line += c == '#' ? std::to_string(rng() % 500) : std::string(1, c);
      }
      text += line + "\n";
    }
    const std::vector<JsonObject> all = candidates(text);
    const JsonObject* found = find(all, "numeric_lines");
    const auto expected = plain_numeric_lines(text);
    ASSERT_EQ(found != nullptr, expected.has_value()) << text;
    if (found == nullptr) continue;
    EXPECT_EQ(found->at("templates"), expected->first) << text;
    EXPECT_EQ(found->at("lines"), expected->second) << text;
  }
}

TEST(TextCandidates, AnsiCodes) {
  EXPECT_EQ(find(candidates(escapes({1, 2, 3, 4, 5, 6, 1})), "ansi_codes"), nullptr);
  EXPECT_EQ(find(candidates(escapes({1, 2, 3, 4, 5, 6, 7, 8})), "ansi_codes"), nullptr);
  const auto all = candidates(escapes({1, 2, 3, 4, 5, 6, 7, 1}));
  const JsonObject* ansi = find(all, "ansi_codes");
  ASSERT_NE(ansi, nullptr);
  EXPECT_EQ(ansi->at("codes").size(), 7u);
  EXPECT_EQ(dumps(ansi->at("seq")), "[0,1,2,3,4,5,6,0]");
  EXPECT_EQ(ansi->at("parts").size(), 9u);
}

TEST(TextCandidates, AllFiveInOrder) {
  std::string text = took_lines(60);
  text += std::string(70, 'r') + "\n" + std::string(70, 'r') + "\n";
  for (int i = 0; i < 3; ++i) text += "src/app.py:" + std::to_string(i) + ": hit\n";
  for (int i = 0; i < 9; ++i) text += "\x1b[1mbold\x1b[0m\n";
  EXPECT_EQ(encodings(candidates(text)),
            (std::vector<std::string>{"line_runs", "dictionary", "numeric_lines", "search_groups", "ansi_codes"}));
}

TEST(TextCandidates, LazyAndFailuresEndTheSequence) {
  // The tuning lacks "min_fold_lines": the first envelope still comes, the
  // step that reads the gate fails, and the sequence is over.
  Tuning partial;
  partial.insert("min_prefix_chars", Json(64));
  const std::string text = "a\na\nb";
  TextCandidates sequence(text, &partial);
  const std::optional<JsonObject> first = sequence.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->at("encoding"), Json("line_runs"));
  EXPECT_EQ(failure_of([&] { sequence.next(); }), "MissingKey: min_fold_lines");
  EXPECT_FALSE(sequence.next().has_value());
}

TEST(TextCandidates, EmptyTuningIsTheDefaults) {
  const Tuning empty;
  const std::string text = took_lines(60);
  EXPECT_EQ(encodings(candidates(text, &empty)), encodings(candidates(text)));
}

}  // namespace
}  // namespace brindlecoast::standalone::codec
