// Selection, markers and restore; scoring models and their loading.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/chunk_select.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "support/scratch.hpp"

namespace {

namespace cs = brindlecoast::service::optimizer::chunk_select;
using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;

// Token count for exact expectations: bytes divided by four, rounded up. A line of six_lines has 9
// + 250 = 259 bytes and so counts 65.
std::size_t quarter(std::string_view s) { return (s.size() + 3) / 4; }
std::size_t codec_tokens(std::string_view s) { return brindlecoast::standalone::codec::tokens(s); }

// A model document must list the build's own feature names in their order, so the list is taken
// from feature_names rather than written out.
Json feature_list() {
  JsonArray names;
  for (std::string_view name : cs::feature_names()) names.emplace_back(std::string(name));
  return Json(std::move(names));
}

// A tree ensemble that hides the chunks whose relative position lies in
// [low, high) and keeps every other.
Json hiding(double low, double high) {
  const Json keep = Json::object({{"v", 100}});
  const Json hide = Json::object({{"v", -100}});
  // Values below a threshold go left. A position under low reaches keep at once; the rest meet the
  // second split, where those under high are hidden. With (0.1, 0.5), position 0 is kept, 0.2 and
  // 0.4 are hidden, and 0.6 is kept. Leaves of 100 and -100 drive the score to nearly 1 or 0,
  // clear of any tau used with them.
  const Json tree = Json::object(
      {{"f", 14}, {"t", low}, {"l", keep}, {"r", Json::object({{"f", 14}, {"t", high}, {"l", hide}, {"r", keep}})}});
  return Json::object({{"kind", "gbdt"}, {"features", feature_list()}, {"base", 0}, {"trees", Json::array({tree})}});
}

// Six one-line chunks: search results of six files, each line long enough
// not to merge.
std::vector<std::string> six_lines() {
  std::vector<std::string> lines;
  // Each line has its own file name and its own letter, so no two runs share a handle unless a
  // test copies a line.
  for (int i = 0; i < 6; ++i) lines.push_back("f" + std::to_string(i) + ".py:1: " + std::string(250, 'a' + i));
  return lines;
}

// final_feed decides whether the text ends in a line feed, and with it the total in the markers:
// six lines with a final feed count as 7, without it as 6.
std::string join(const std::vector<std::string>& lines, bool final_feed) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    if (i + 1 < lines.size() || final_feed) out += "\n";
  }
  return out;
}

// A handle is the first 24 hex digits of the SHA-256 of the hidden text, so it depends on the
// content alone and not on where the run stood.
std::string handle_of(std::string_view run) { return brindlecoast::core::sha256_hex(run).substr(0, 24); }

TEST(ChunkSelect, RunsBecomeMarkersAndRestore) {
  const std::vector<std::string> lines = six_lines();
  const std::string text = join(lines, true);
  const cs::Model model(hiding(0.1, 0.5));  // rel_pos 0.2 and 0.4: chunks 1 and 2
  cs::Options options;
  // Options holds a bare pointer, so the model has to outlive every select call that uses it.
  options.model = &model;
  // With the least saving at 0, the short test texts are not turned down for hiding too little.
  options.min_hidden = 0;
  const auto selected = cs::select(text, nullptr, quarter, options);
  ASSERT_TRUE(selected);
  // Neighbouring hidden chunks merge into one run. It keeps the line feed between them but not the
  // one after the last, which stays in the wire behind the marker.
  const std::string run = lines[1] + "\n" + lines[2];
  const std::string expected_marker = cs::marker(handle_of(run), 2, 3, 7, quarter(lines[1]) + quarter(lines[2]));
  EXPECT_EQ(selected->wire, lines[0] + "\n" + expected_marker + "\n" + lines[3] + "\n" + lines[4] + "\n" + lines[5] + "\n");
  ASSERT_EQ(selected->table.size(), 1u);
  EXPECT_EQ(selected->table[0], std::make_pair(handle_of(run), run));
  EXPECT_EQ(cs::restore(selected->wire, selected->table), text);

  // Everything hidden: one marker, then the final line feed.
  const cs::Model all(hiding(-1, 2));
  // The range from -1 to 2 covers all relative positions, which run from 0 to 1.
  options.model = &all;
  const auto whole = cs::select(text, nullptr, quarter, options);
  ASSERT_TRUE(whole);
  // Comparing from " lines " onwards leaves out the handle. The estimate is 6 * 65 = 390.
  EXPECT_EQ(whole->wire.substr(whole->wire.find(" lines ")), " lines 1-6 of 7 hidden (~" +
                                                                std::to_string(6 * quarter(lines[0])) +
                                                                " tokens); exact text via pelmora_expand_code]\n");
  // The last chunk hidden without a final line feed: the marker ends the wire.
  const cs::Model last(hiding(0.9, 2));
  options.model = &last;
  const auto tail = cs::select(join(lines, false), nullptr, quarter, options);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->wire.back(), ']');
  EXPECT_NE(tail->wire.find(" lines 6-6 of 6 "), std::string::npos);
}

TEST(ChunkSelect, RefusalsAndThresholds) {
  const std::string text = join(six_lines(), true);
  const cs::Model model(hiding(0.1, 0.5));
  cs::Options options;
  options.model = &model;
  options.min_hidden = 0;
  // Text that already holds the tool's own markings is refused whole, because a restore could not
  // tell them from the markers select adds. The opening of a marker is enough; it need not be
  // complete.
  for (const std::string& planted : {std::string("pelmora:recovered"), std::string("[pelmora:tool h=")}) {
    EXPECT_FALSE(cs::select(planted + "\n" + text, nullptr, quarter, options)) << planted;
  }
  // Input with nothing to hide gives no selection at all, rather than a selection with an
  // unchanged wire.
  EXPECT_FALSE(cs::select("", nullptr, quarter, options));
  EXPECT_FALSE(cs::select("one line only\n", nullptr, quarter, options));
  // Saving below the least: refused; a wire as long as the input with 0 is fine.
  options.min_hidden = 1e9;
  EXPECT_FALSE(cs::select(text, nullptr, quarter, options));
  options.min_hidden = 0;
  // A constant count makes the wire and the input equal at 7, a saving of 0, which meets the least
  // of 0.
  EXPECT_TRUE(cs::select(text, nullptr, [](std::string_view) { return std::size_t{7}; }, options));
  // Here the wire counts 9 against 7, a saving of -2. The comparison has to be signed: as an
  // unsigned difference it would pass for a huge saving.
  EXPECT_FALSE(cs::select(text, nullptr, [](std::string_view s) { return s.find("pelmora:tool") != s.npos ? 9 : 7; },
                          options));
  // A score equal to tau keeps the chunk: base 0 scores exactly 0.5.
  const cs::Model half(Json::object({{"kind", "gbdt"}, {"features", feature_list()}, {"base", 0}, {"trees", Json::array()}}));
  options.model = &half;
  options.tau = 0.5;
  // A chunk is hidden only when its score is strictly below tau, so 0.5 against 0.5 hides nothing
  // and leaves no selection.
  EXPECT_FALSE(cs::select(text, nullptr, quarter, options));
  options.tau = 0.5000001;
  EXPECT_TRUE(cs::select(text, nullptr, quarter, options));
}

TEST(ChunkSelect, KeepErrorsForcesWholeErrorWords) {
  std::vector<std::string> lines = six_lines();
  // "Traceback" is an error word. TypeError, errors and failing only contain or extend one, and
  // must not force their line.
  lines[1] += " Traceback";
  lines[2] += " TypeError errors failing";
  const std::string text = join(lines, true);
  // This model hides everything, so whatever is left in the wire was kept by keep_errors alone.
  const cs::Model all(hiding(-1, 2));
  cs::Options options;
  options.model = &all;
  options.min_hidden = 0;
  options.keep_errors = true;
  const auto selected = cs::select(text, nullptr, quarter, options);
  ASSERT_TRUE(selected);
  EXPECT_NE(selected->wire.find(lines[1] + "\n"), std::string::npos);
  EXPECT_EQ(selected->wire.find(lines[2]), std::string::npos);
  EXPECT_EQ(selected->table.size(), 2u);
  // The banner is never forced.
  const std::string banner = "Exit code: 1 error\n" + text;
  const auto with_banner = cs::select(banner, nullptr, quarter, options);
  ASSERT_TRUE(with_banner);
  // rfind with position 0 tests for a prefix. The wire opens with a marker, so the banner was
  // hidden although it holds the word "error".
  EXPECT_EQ(with_banner->wire.rfind("[pelmora:tool", 0), 0u);
}

TEST(ChunkSelect, EqualRunsShareOneEntry) {
  std::vector<std::string> lines = six_lines();
  // Chunks 1 and 3 become the same text with a kept chunk between them, so they stay two runs
  // instead of merging into one.
  lines[3] = lines[1];
  const std::string text = join(lines, true);
  // Nested splits on relative position give bands: below 0.1 keep, to 0.3 hide, to 0.5 keep, to
  // 0.7 hide, from there keep. Positions 0.2 and 0.6 fall in the hidden bands, which are chunks 1
  // and 3.
  const cs::Model model(Json::object(
      {{"kind", "gbdt"},
       {"features", feature_list()},
       {"base", 0},
       {"trees", Json::array({Json::object({{"f", 14},
                                            {"t", 0.1},
                                            {"l", Json::object({{"v", 100}})},
                                            {"r", Json::object({{"f", 14},
                                                                {"t", 0.3},
                                                                {"l", Json::object({{"v", -100}})},
                                                                {"r", Json::object({{"f", 14},
                                                                                    {"t", 0.5},
                                                                                    {"l", Json::object({{"v", 100}})},
                                                                                    {"r", Json::object({{"f", 14},
                                                                                                        {"t", 0.7},
                                                                                                        {"l", Json::object({{"v", -100}})},
                                                                                                        {"r", Json::object({{"v", 100}})}})}})}})}})})}}));
  cs::Options options;
  options.model = &model;
  options.min_hidden = 0;
  const auto selected = cs::select(text, nullptr, quarter, options);
  ASSERT_TRUE(selected);
  ASSERT_EQ(selected->table.size(), 1u);
  const std::string h = selected->table[0].first;
  // The first and last finds differ, so the handle stands in two markers although the table has
  // one entry. Restore must therefore fill each marker from the table and not use an entry up.
  EXPECT_NE(selected->wire.find(h), selected->wire.rfind(h));
  EXPECT_EQ(cs::restore(selected->wire, selected->table), text);
}

TEST(ChunkSelect, RestoreGivesEveryShapeBack) {
  // Logs, search output and JSON with carriage returns, U+2028, astral
  // characters, long lines and no final line feed.
  std::string log;
  for (int i = 0; i < 400; ++i) log += "2024-01-01 10:00:" + std::to_string(10 + i % 50) + " INFO worker started job\r\n";
  std::string search;
  // The bytes E2 80 A8 are U+2028, which some line splitters treat as a line end. It must come
  // back as an ordinary character inside the line.
  for (int i = 0; i < 300; ++i) search += "src/m" + std::to_string(i % 7) + ".py:" + std::to_string(i) + ": x = 1 \xE2\x80\xA8 y\n";
  std::string json = "[";
  // The JSON is one long line without a line feed, so it can only be cut inside the line, and a
  // cut must not lose any of the four-byte characters.
  for (int i = 0; i < 500; ++i) json += "{\"k\":\"v\xF0\x9F\x98\x80\",\"n\":" + std::to_string(i) + "},";
  json += "{}]";
  std::string blocks;
  for (int i = 0; i < 200; ++i) blocks += "block line\n\n";
  // Dropping two bytes from the log takes away its final carriage return and line feed together.
  const std::vector<std::string> texts = {log, log.substr(0, log.size() - 2), search, json, blocks,
                                          std::string(5000, 'z') + "\n" + std::string(3000, 'y')};
  const cs::Model all(hiding(-1, 2));
  // The second model hides only a middle stretch, so kept text on both sides has to join the
  // markers without gaining or losing a line feed.
  const cs::Model some(hiding(0.2, 0.6));
  for (const cs::Model* model : {&all, &some}) {
    for (const std::string& text : texts) {
      cs::Options options;
      options.model = model;
      options.min_hidden = 0;
      // The codec's own count is used here in place of the quarter rule.
      const auto selected = cs::select(text, nullptr, codec_tokens, options);
      ASSERT_TRUE(selected) << text.substr(0, 60);
      EXPECT_EQ(cs::restore(selected->wire, selected->table), text);
      // Each entry must be filed under the digest of exactly the text it holds, or a handle would
      // no longer vouch for its content.
      for (const auto& [handle, run] : selected->table) EXPECT_EQ(handle, handle_of(run));
    }
  }
}

TEST(ChunkSelect, HiddenRunWithoutUtf8FormIsRefused) {
  std::vector<std::string> lines = six_lines();
  // The line is chunk 1 at position 0.2, inside the hidden range, so the bad bytes land in a run
  // that needs a handle.
  lines[1] += "\xED\xA0\x80";  // an unpaired surrogate
  const cs::Model model(hiding(0.1, 0.5));
  cs::Options options;
  options.model = &model;
  options.min_hidden = 0;
  // This is an exception and not the empty answer that other refusals give, so callers have to
  // handle both.
  EXPECT_THROW(cs::select(join(lines, true), nullptr, quarter, options), brindlecoast::core::InvalidValue);
}

TEST(ChunkRestore, MarkersAndMissingHandles) {
  const std::string h(24, 'a');
  const std::string m = cs::marker(h, 1, 2, 3, 4);
  EXPECT_EQ(m, "[pelmora:tool h=" + h + " lines 1-2 of 3 hidden (~4 tokens); exact text via pelmora_expand_code]");
  // The stored text goes in literally: "$1" and "\g<1>" would be expanded if it were used as a
  // replacement pattern. One entry serves both markers.
  EXPECT_EQ(cs::restore("x" + m + "y" + m, {{h, "$1\\g<1>"}}), "x$1\\g<1>y$1\\g<1>");
  // A well-formed marker whose handle is not in the table fails instead of being left in the text.
  EXPECT_THROW(cs::restore(m, {}), brindlecoast::core::MissingKey);
  // Not markers: a short handle, a fraction of a token, upper-case hex.
  for (const std::string& near : {"[pelmora:tool h=" + std::string(23, 'a') + " lines 1-2 of 3 hidden (~4 tokens); exact text via pelmora_expand_code]",
                                  "[pelmora:tool h=" + h + " lines 1-2 of 3 hidden (~4.5 tokens); exact text via pelmora_expand_code]",
                                  "[pelmora:tool h=" + std::string(24, 'A') + " lines 1-2 of 3 hidden (~4 tokens); exact text via pelmora_expand_code]"}) {
    // The table is empty, so a text taken for a marker would throw. Coming back unchanged proves
    // it was not recognised.
    EXPECT_EQ(cs::restore(near, {}), near);
  }
  // Digits of other scripts are digits.
  const std::string arabic = "[pelmora:tool h=" + h + " lines \xD9\xA1-2 of 3 hidden (~4 tokens); exact text via pelmora_expand_code]";
  EXPECT_EQ(cs::restore(arabic, {{h, "T"}}), "T");
}

// ---- Models -----------------------------------------------------------------

cs::Row row_with(std::size_t column, double value) {
  cs::Row x{};
  x[0] = 1;
  x[column] = value;
  return x;
}

TEST(ChunkModel, ScoresClampAndWalkTrees) {
  const Json empty = Json::object({{"kind", "gbdt"}, {"features", feature_list()}, {"base", 0}, {"trees", Json::array()}});
  EXPECT_EQ(cs::Model(empty).score(row_with(1, 3)), 0.5);
  Json high = empty;
  high.as_object().set("base", 100);
  // The sum is limited before the logistic function: 100 is scored as 30, and 1 / (1 + e^-30) is
  // the value here. The mirrored -100 gives about e^-30, so a score never quite reaches 0 or 1.
  EXPECT_EQ(cs::Model(high).score(row_with(1, 3)), 0.9999999999999065);
  high.as_object().set("base", -100.0);
  EXPECT_EQ(cs::Model(high).score(row_with(1, 3)), 9.357622968839299e-14);
  // A value equal to the threshold goes right; a leaf root adds its value.
  Json trees = empty;
  trees.as_object().set("trees", Json::array({Json::object({{"v", 0.25}}),
                                               Json::object({{"f", 3}, {"t", 0.5}, {"l", Json::object({{"v", -1}})},
                                                             {"r", Json::object({{"v", 1}})}})}));
  const cs::Model tree(trees);
  // The leaf root adds 0.25 and the split adds 1 for 0.5, since equality goes right: 1.25 in all.
  // For 0.4 it adds -1, which gives -0.75.
  EXPECT_EQ(tree.score(row_with(3, 0.5)), 1.0 / (1.0 + std::exp(-1.25)));
  EXPECT_EQ(tree.score(row_with(3, 0.4)), 1.0 / (1.0 + std::exp(0.75)));
  // Linear: w * ((x - mu) / sd), compensated sum.
  JsonArray w(43, Json(0.0)), mu(43, Json(0)), sd(43, Json(1));
  w[0] = Json(0.5);
  w[2] = Json(2);
  mu[2] = Json(1);
  sd[2] = Json(4);
  const cs::Model lr(Json::object({{"kind", "lr"}, {"features", feature_list()}, {"w", Json(w)}, {"mu", Json(mu)}, {"sd", Json(sd)}}));
  // Column 0 gives 0.5 * 1 and column 2 gives 2 * ((3 - 1) / 4) = 1, so the sum is 1.5. The
  // comparison is exact, so the expression follows the same order of operations.
  EXPECT_EQ(lr.score(row_with(2, 3)), 1.0 / (1.0 + std::exp(-(0.5 + 2 * ((3.0 - 1) / 4)))));
}

TEST(ChunkModel, DocumentsThatCouldNotScoreAreRefused) {
  const Json base = Json::object({{"kind", "gbdt"}, {"features", feature_list()}, {"base", 0}, {"trees", Json::array()}});
  // Copies the valid base document and swaps in one tree, so the tree is the only possible reason
  // for the refusal.
  const auto with_tree = [&](Json tree) {
    Json spec = base;
    spec.as_object().set("trees", Json::array({std::move(tree)}));
    return spec;
  };
  // Both children are valid leaves, so only the feature index under test can be at fault.
  const auto split_on = [](Json f) {
    return Json::object({{"f", std::move(f)}, {"t", 0}, {"l", Json::object({{"v", 1}})}, {"r", Json::object({{"v", 1}})}});
  };
  JsonArray reordered = feature_list().as_array();
  std::swap(reordered[0], reordered[1]);
  JsonArray short_list = feature_list().as_array();
  short_list.resize(38);
  JsonArray sd(43, Json(1));
  // A zero deviation would divide by zero when scoring, so it has to be caught while loading.
  sd[7] = Json(0.0);
  const JsonArray ones(43, Json(1));
  // The names serve as failure messages. Each document departs from a loadable one, and all must
  // be refused at construction, before a row is ever scored.
  std::map<std::string, Json> bad = {
      {"features reordered", Json::object({{"kind", "gbdt"}, {"features", Json(reordered)}, {"base", 0}, {"trees", Json::array()}})},
      {"38 features", Json::object({{"kind", "gbdt"}, {"features", Json(short_list)}, {"base", 0}, {"trees", Json::array()}})},
      {"no base", Json::object({{"kind", "gbdt"}, {"features", feature_list()}, {"trees", Json::array()}})},
      {"f 99", with_tree(split_on(99))},
      {"f -1", with_tree(split_on(-1))},
      {"f text", with_tree(split_on("3"))},
      {"f fraction", with_tree(split_on(1.5))},
      {"null leaf", with_tree(Json::object({{"v", nullptr}}))},
      {"missing child", with_tree(Json::object({{"f", 1}, {"t", 0}, {"l", Json::object({{"v", 1}})}}))},
      {"zero sd", Json::object({{"features", feature_list()}, {"w", Json(ones)}, {"mu", Json(ones)}, {"sd", Json(sd)}})},
      {"42 weights", Json::object({{"features", feature_list()}, {"w", Json(JsonArray(42, Json(1)))}, {"mu", Json(ones)}, {"sd", Json(ones)}})},
  };
  for (const auto& [name, spec] : bad) EXPECT_THROW(cs::Model{spec}, brindlecoast::core::InvalidValue) << name;
  try {
    // The loop above has already shown that this document throws; here the wording of the message
    // is held fixed.
    cs::Model{bad.at("features reordered")};
  } catch (const brindlecoast::core::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "chunk model feature set does not match this build");
  }
}

TEST(ChunkModel, RuleScore) {
  // Looks a column up by name, so the test does not depend on the feature order. The name must
  // exist, since a miss gives the index one past the end.
  const auto column = [](std::string_view name) {
    const auto& names = cs::feature_names();
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
  };
  cs::Row header = row_with(column("is_header"), 1);
  header[column("error")] = 1;
  // The header flag outweighs the error flag, which on its own would score 1.
  EXPECT_EQ(cs::rule_score(header), 0.0);
  for (const char* name : {"error", "q_words", "arg_terms", "recent_terms", "q_terms", "unique_novel"}) {
    // The rule score is all or nothing: 0.7 in one of these columns already gives the full 1 and
    // not a share of it.
    EXPECT_EQ(cs::rule_score(row_with(column(name), 0.7)), 1.0) << name;
  }
  for (const char* name : {"arg_words", "recent_words", "novel_terms", "q_bm25"}) {
    // These columns carry related signals, but on their own they do not keep a chunk.
    EXPECT_EQ(cs::rule_score(row_with(column(name), 0.7)), 0.0) << name;
  }
}

class ModelFiles : public ::testing::Test {
 protected:
  // The stream is a temporary that closes at the end of its statement, so the content is on disk
  // before the path is returned.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = (dir_.path() / name).string();
    std::ofstream(path) << content;
    return path;
  }
  test_support::ScratchDir dir_;
};

TEST_F(ModelFiles, OnlyRegularValidFilesLoadAndNothingBlocks) {
  const std::string good = write("good.json", brindlecoast::core::dumps(hiding(0.1, 0.5)));
  EXPECT_NE(cs::read_model_file(good), nullptr);
  // The ordinary reader: NaN is a number, a repeated member's last value counts.
  Json nan_base = hiding(0, 1);
  std::string text = brindlecoast::core::dumps(nan_base);
  // Replaces the eight characters of "base":0 with two members of that name. The document loads
  // with the later value, 1, and the NaN before it does not make the reader fail.
  text.replace(text.find("\"base\":0"), 8, "\"base\":NaN,\"base\":1");
  EXPECT_NE(cs::read_model_file(write("nan.json", text)), nullptr);
  // Valid JSON that is not an object, a truncated document and a byte that is not UTF-8 all end in
  // a null pointer, not in an exception.
  for (const std::string& content : {std::string("[1]"), std::string("null"), std::string("{"), std::string("\xFF")}) {
    EXPECT_EQ(cs::read_model_file(write("bad.json", content)), nullptr) << content;
  }
  const std::string fifo = (dir_.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The pipe has no writer, so a plain blocking open for reading would wait forever.
  EXPECT_EQ(cs::read_model_file(fifo), nullptr);
  // The device delivers bytes without end, so reading until the end of the file would never
  // finish.
  EXPECT_EQ(cs::read_model_file("/dev/zero"), nullptr);
  EXPECT_EQ(cs::read_model_file(dir_.path().string()), nullptr);
  EXPECT_EQ(cs::read_model_file((dir_.path() / "missing").string()), nullptr);
  // A sparse file past the bound is never read.
  const std::string large = (dir_.path() / "large.json").string();
  {
    const int fd = ::open(large.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Extending the empty file gives it a length of 1 GiB without writing any data, so the test
    // stays quick and takes up hardly any disk.
    ASSERT_EQ(::ftruncate(fd, 1LL << 30), 0);
    ::close(fd);
  }
  EXPECT_EQ(cs::read_model_file(large), nullptr);
}

TEST_F(ModelFiles, PathChoiceAndCache) {
  std::map<std::string, std::string> env;
  cs::ModelSources sources;
  // The lookup captures env by reference, so later changes to the map act like changes to the
  // process environment. An unset name gives nullopt, which is distinct from a name set to an
  // empty string.
  sources.environment = [&](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  sources.packaged = write("packaged.json", brindlecoast::core::dumps(hiding(0, 1)));
  cs::ModelCache cache(sources);
  env["HOME"] = (dir_.path() / "home").string();
  // HOME names a directory that does not exist yet and no variable names a model, so the choice
  // falls through to the packaged file.
  EXPECT_EQ(cache.choose_path(), sources.packaged);
  const auto packaged = cache.load_model();
  ASSERT_NE(packaged, nullptr);
  // Equal pointers show that the same object came back and the file was not parsed a second time.
  EXPECT_EQ(cache.load_model(), packaged);  // served from the cache

  std::filesystem::create_directories(dir_.path() / "home" / ".pelmora");
  const std::string home_file = (dir_.path() / "home" / ".pelmora" / "chunk_model.json").string();
  std::ofstream(home_file) << "broken";
  // The path is chosen because the file exists; its content plays no part until it is loaded.
  EXPECT_EQ(cache.choose_path(), home_file);
  EXPECT_EQ(cache.load_model(), nullptr);  // a broken home file shuts out the packaged one

  env["PELMORA_CHUNK_MODEL"] = "";
  // An empty variable counts as unset, so the choice goes on to the home file.
  EXPECT_EQ(cache.choose_path(), home_file);
  env["PELMORA_CHUNK_MODEL"] = (dir_.path() / "missing.json").string();
  // A path named in the variable is final: when the file is missing there is no model, although
  // the packaged one would load.
  EXPECT_EQ(cache.load_model(), nullptr);
  const std::string named = write("named.json", brindlecoast::core::dumps(hiding(0, 1)));
  env["PELMORA_CHUNK_MODEL"] = named;
  const auto first = cache.load_model();
  ASSERT_NE(first, nullptr);
  // Changed in place under the same path: not read again.
  std::ofstream(named) << "broken";
  // The cache goes by path alone, so a change to the file's content goes unnoticed while the path
  // stays the same.
  EXPECT_EQ(cache.load_model(), first);
  env["PELMORA_CHUNK_MODEL"] = sources.packaged;
  // Loading another path replaces the cached entry, which is what makes the next step read
  // named.json anew.
  EXPECT_NE(cache.load_model(), nullptr);
  env["PELMORA_CHUNK_MODEL"] = named;
  // The file now holds "broken", so the null result proves that the earlier model was not kept
  // beside the packaged one.
  EXPECT_EQ(cache.load_model(), nullptr);  // switching back reads the file again
}

}  // namespace

namespace {

TEST(ChunkSelect, ExtremeShapesEndInAnAnswer) {
  const cs::Model all(hiding(-1, 2));
  cs::Options options;
  options.model = &all;
  options.min_hidden = 0;
  // One line of 1 MiB without a line feed, next to a text of nothing but line feeds and one nested
  // 100,000 brackets deep: the extremes for splitting by length, by line and by structure.
  const std::string long_line = std::string(1 << 20, 'q');
  const std::string blank_lines(100000, '\n');
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string* text : {&long_line, &blank_lines, &deep}) {
    const auto selected = cs::select(*text, nullptr, quarter, options);
    ASSERT_TRUE(selected);
    // The round trip must be exact here too, including the texts with no line feed at the end.
    EXPECT_EQ(cs::restore(selected->wire, selected->table), *text);
  }
  // Content nested past the walk's bound fails as a rejection, never a crash.
  std::string body = R"({"messages":[{"role":"tool","tool_call_id":"a","content":)";
  // Each round opens an array and an object, so 900 rounds nest 1,800 levels; the loop below
  // closes them in the reverse order.
  for (int i = 0; i < 900; ++i) body += R"([{"content":)";
  body += R"("x")";
  for (int i = 0; i < 900; ++i) body += "}]";
  body += "}]}";
  EXPECT_THROW(cs::contexts(brindlecoast::core::strict_loads(body)), brindlecoast::core::RecursionExhausted);
}

}  // namespace
