// The usage-limit readings, their ticks, the non-negative least squares
// (checked against an independent Lawson-Hanson active-set solver) and the
// fit with its report and JSON.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pelmora_shell/usage_limits.hpp"
#include "support/scratch.hpp"

namespace {

namespace limits = pelmora_shell::usage_limits;
namespace core = brindlecoast::core;
namespace fs = std::filesystem;
using core::Json;
using limits::Matrix;
using test_support::ScratchDir;

// Parses the lines in the order given and does not sort them, unlike read_rows, so a test decides
// itself which reading comes after which.
std::vector<Json> rows_of(const std::vector<std::string>& lines) {
  std::vector<Json> out;
  for (const std::string& line : lines) out.push_back(core::loads(line));
  return out;
}

// `reset` and `output` are pasted in as JSON text, which lets a case pass null or NaN. The numbers
// go through the stream's default format with six significant digits, so large counts are rounded:
// 1234567 would be written as 1.23457e+06.
std::string reading(double u, double input, const char* reset = "1", const char* output = "0") {
  std::ostringstream line;
  line << R"({"u5h": )" << u << R"(, "reset_5h": )" << reset << R"(, "input": )" << input
       << R"(, "cache_read": 0, "cache_write": 0, "output": )" << output << "}";
  return line.str();
}

// Unset, empty and the words for off, in any of the letter cases tried, fall back to the file in
// the home. The value is not trimmed, so " off" with its leading space is taken as a path.
TEST(LimitReadings, TracePath) {
  const fs::path home = "/h/p";
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "/h/p/limits.jsonl"}, {"", "/h/p/limits.jsonl"},      {"0", "/h/p/limits.jsonl"},
      {"OFF", "/h/p/limits.jsonl"},        {"False", "/h/p/limits.jsonl"}, {"no", "/h/p/limits.jsonl"},
      {" off", " off"},                    {"/var/x.jsonl", "/var/x.jsonl"}};
  for (const auto& [value, path] : cases) {
    limits::Env env;
    if (value) env["PELMORA_LIMIT_TRACE"] = *value;
    EXPECT_EQ(limits::trace_path(home, env), fs::path(path)) << value.value_or("(unset)");
  }
}

// A line may end in \n, \r\n or a lone \r; without the last, rows b and c would run together into
// one broken line. Values that parse but are no objects, such as [1, 2] and 42, are dropped.
TEST(LimitReadings, ReadsObjectLinesInTimeOrder) {
  ScratchDir dir;
  test_support::write_file(dir / "limits.jsonl",
                           "{\"t\": 5, \"k\": \"a\"}\n"
                           "\n"
                           "[1, 2]\n"
                           "42\r\n"
                           "{\"t\": 3, \"k\": \"b\"}\r"
                           "{\"t\": 5, \"k\": \"c\"}\n"
                           "{\"k\": \"d\"}\n"
                           "{\"t\": \"soon\", \"k\": \"e\"}\n"
                           "{\"t\": true, \"k\": \"f\", \"x\": \"\xff\"}\n"
                           "{\"t\": NaN, \"k\": \"g\"}\n"
                           "{\"t\": 1, \"k\": \"h\"");
  std::string order;
  for (const Json& row : limits::read_rows(dir / "limits.jsonl")) order += row.at("k").as_string();
  // Without a number "t" sorts as 0, in file order; the undecodable line and
  // the cut last one are skipped.
  EXPECT_EQ(order, "degbac");
  EXPECT_TRUE(limits::read_rows(dir / "missing.jsonl").empty());
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A FIFO and a folder are treated like a missing file: no rows and no error, and the call must
  // return although the FIFO has no writer.
  EXPECT_TRUE(limits::read_rows(dir / "fifo").empty());
  EXPECT_TRUE(limits::read_rows(dir.path()).empty());
}

// The size cap: a file of exactly MAX_FILE_BYTES is whole, its unended last
// line a reading; one byte more and that line may be cut, so it is left out.
TEST(LimitReadings, AFileOfExactlyTheCapIsWhole) {
  ScratchDir dir;
  const std::string last = R"({"t": 2, "k": "last"})";
  std::string bytes = "{\"t\": 1, \"k\": \"first\"}\n";
  // Fills the middle with one long blank line, which is no reading. The 1 taken off is for the
  // newline added next, so the total comes out at exactly the cap.
  bytes.append(limits::MAX_FILE_BYTES - bytes.size() - last.size() - 1, ' ');
  bytes += "\n" + last;
  ASSERT_EQ(bytes.size(), limits::MAX_FILE_BYTES);
  test_support::write_file(dir / "limits.jsonl", bytes);
  EXPECT_EQ(limits::read_rows(dir / "limits.jsonl").size(), 2u);
  test_support::write_file(dir / "limits.jsonl", bytes + "}");
  // The first line remains because its newline lies well inside the cap; what is given up is just
  // the line without an end.
  EXPECT_EQ(limits::read_rows(dir / "limits.jsonl").size(), 1u);
}

// A tick needs two crossings, since the tokens spent before the first one are unknown in part. It
// is unclear on which side of the point a crossing request's tokens fell, so half go to the tick
// it ends and half to the one it begins.
TEST(LimitReadings, TicksChargeHalvesOfTheCrossingRequests) {
  // r1 baseline, r2 tallied, r3 first crossing (no sample), r4 tallied, r5 a
  // sample of r4 + r3/2 + r5/2.
  const auto samples = limits::ticks(rows_of({reading(10, 1), reading(10, 2), reading(11, 4), reading(11, 8),
                                              reading(12, 16)}));
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].rise, 1);
  // The inputs are powers of two, so a request charged wrongly changes the sum in its own way.
  // Here 8 + 4/2 + 16/2 = 18, and the 1 and 2 sent before the first crossing are not in it.
  EXPECT_EQ(samples[0].tokens[0], 8 + 2 + 8);

  struct Case {
    const char* what;
    std::vector<std::string> rows;
    std::vector<double> rises;
  };
  // Starting over means that two crossings are needed again. In the second case 10, 11, 13 gives a
  // tick of 2, the fall to 12 is a new baseline, and the rise to 13 is merely a first crossing. A
  // NaN window differs even from itself, so each such row is a new baseline. A rise of two points
  // is one tick of 2, not two of 1.
  const Case cases[] = {
      {"a rise of two points", {reading(10, 1), reading(11, 1), reading(13, 1)}, {2}},
      {"a fall starts over", {reading(10, 1), reading(11, 1), reading(13, 1), reading(12, 1), reading(13, 1)}, {2}},
      {"a new window starts over", {reading(10, 1), reading(11, 1), reading(12, 1, "2"), reading(13, 1, "2")}, {}},
      {"unknown counts start over", {reading(10, 1), reading(11, 1), reading(12, 1, "1", "null"), reading(13, 1)}, {}},
      {"a row without a reading changes nothing",
       {reading(10, 1), reading(11, 1), R"({"u5h": null, "input": 1000})", reading(12, 1)}, {1}},
      {"true is no reading", {reading(10, 1), reading(11, 1), R"({"u5h": true, "reset_5h": 1, "input": 1,
        "cache_read": 0, "cache_write": 0, "output": 0})", reading(12, 1)}, {1}},
      {"a NaN window equals no other", {reading(10, 1, "NaN"), reading(11, 1, "NaN"), reading(12, 1, "NaN")}, {}},
      {"null and absent windows are one", {reading(10, 1, "null"), reading(11, 1, "null"),
        R"({"u5h": 12, "input": 1, "cache_read": 0, "cache_write": 0, "output": 0})"}, {1}},
      {"one rise only", {reading(10, 1), reading(11, 1), reading(11, 1)}, {}},
  };
  for (const Case& c : cases) {
    std::vector<double> rises;
    for (const auto& tick : limits::ticks(rows_of(c.rows))) rises.push_back(tick.rise);
    EXPECT_EQ(rises, c.rises) << c.what;
  }
  // The unlikely sample's tokens: r5 of "a row without a reading" holds only
  // halves of the two crossings, the null row's 1000 charged nowhere.
  const auto skipped = limits::ticks(rows_of(cases[4].rows));
  // 1/2 + 1/2 = 1 from the two crossing requests. The rows are picked by their position in
  // `cases`, so an entry inserted before them would make this check look at another case.
  EXPECT_EQ(skipped[0].tokens[0], 1);
}

// An independent solver of the same problem: Lawson and Hanson's active-set
// method over normal equations solved by Cholesky.
std::vector<double> lawson_hanson(const Matrix& x, const std::vector<double>& y) {
  // Takes the number of weights from the first row, so the matrix must have at least one.
  const std::size_t k = x[0].size();
  // Computes x'(y - xw). A positive entry means that raising this weight from its present value
  // lowers the squared error, which is how the outer loop picks the next column.
  auto gradient = [&](const std::vector<double>& w) {
    std::vector<double> g(k, 0.0);
    for (std::size_t r = 0; r < x.size(); ++r) {
      double fitted = 0;
      for (std::size_t j = 0; j < k; ++j) fitted += x[r][j] * w[j];
      for (std::size_t j = 0; j < k; ++j) g[j] += x[r][j] * (y[r] - fitted);
    }
    return g;
  };
  // Solves the plain least-squares problem over the passive columns alone and leaves zero for the
  // others. The result may be negative; the caller deals with that.
  auto least_squares = [&](const std::vector<bool>& passive) {
    std::vector<std::size_t> cols;
    for (std::size_t j = 0; j < k; ++j) {
      if (passive[j]) cols.push_back(j);
    }
    const std::size_t p = cols.size();
    std::vector<std::vector<double>> l(p, std::vector<double>(p, 0.0));
    std::vector<double> b(p, 0.0);
    std::vector<std::vector<double>> a(p, std::vector<double>(p, 0.0));
    for (std::size_t i = 0; i < p; ++i) {
      for (std::size_t r = 0; r < x.size(); ++r) b[i] += x[r][cols[i]] * y[r];
      for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t r = 0; r < x.size(); ++r) a[i][j] += x[r][cols[i]] * x[r][cols[j]];
      }
    }
    // Factors a into l times its transpose, row by row, because each entry uses the ones to its
    // left and above. The square root needs a positive sum, which holds as long as the chosen
    // columns are linearly independent.
    for (std::size_t i = 0; i < p; ++i) {
      for (std::size_t j = 0; j <= i; ++j) {
        double sum = a[i][j];
        for (std::size_t m = 0; m < j; ++m) sum -= l[i][m] * l[j][m];
        l[i][j] = i == j ? std::sqrt(sum) : sum / l[j][j];
      }
    }
    std::vector<double> z(p), s(p);
    // Forward substitution for l z = b, from the top since each row needs the values already
    // found.
    for (std::size_t i = 0; i < p; ++i) {
      double sum = b[i];
      for (std::size_t m = 0; m < i; ++m) sum -= l[i][m] * z[m];
      z[i] = sum / l[i][i];
    }
    // Backward substitution with the transpose, read as l[m][i]. The condition tests i before
    // lowering it, so the unsigned index runs from p - 1 to 0 without wrapping.
    for (std::size_t i = p; i-- > 0;) {
      double sum = z[i];
      for (std::size_t m = i + 1; m < p; ++m) sum -= l[m][i] * s[m];
      s[i] = sum / l[i][i];
    }
    std::vector<double> full(k, 0.0);
    // Puts the solution back at the original column numbers, so `s` and `w` can be compared index
    // by index.
    for (std::size_t i = 0; i < p; ++i) full[cols[i]] = s[i];
    return full;
  };
  // Starts with all weights at zero and no column free. That satisfies the constraint, and the
  // steps below keep it satisfied.
  std::vector<double> w(k, 0.0);
  std::vector<bool> passive(k, false);
  for (int outer = 0; outer < 100; ++outer) {
    const std::vector<double> g = gradient(w);
    std::size_t best = k;
    for (std::size_t j = 0; j < k; ++j) {
      // `best == k` stands for no column yet. The threshold keeps rounding residue near zero from
      // counting as a possible improvement, which would bring columns back in without end.
      if (!passive[j] && g[j] > 1e-12 && (best == k || g[j] > g[best])) best = j;
    }
    if (best == k) break;
    passive[best] = true;
    while (true) {
      std::vector<double> s = least_squares(passive);
      bool feasible = true;
      for (std::size_t j = 0; j < k; ++j) {
        if (passive[j] && s[j] <= 0) feasible = false;
      }
      // All free weights came out positive, so this solution is taken whole and the search goes
      // back to looking for another column.
      if (feasible) {
        w = s;
        break;
      }
      double alpha = 1;
      for (std::size_t j = 0; j < k; ++j) {
        // Finds how far w can move toward s before a weight would turn negative. With w = 2 and s
        // = -1 the share is 2 / 3, and 2 + 2/3 * (-3) = 0. The smallest share over all such
        // weights wins.
        if (passive[j] && s[j] <= 0) alpha = std::min(alpha, w[j] / (w[j] - s[j]));
      }
      for (std::size_t j = 0; j < k; ++j) {
        w[j] += alpha * (s[j] - w[j]);
        // The weight that limited the step is now zero up to rounding, so its column is fixed at
        // exactly zero and the smaller set is solved again. At least one column leaves per round,
        // which is why the inner loop ends.
        if (passive[j] && w[j] <= 1e-14) {
          passive[j] = false;
          w[j] = 0;
        }
      }
    }
  }
  return w;
}

// The fixed seed makes a failing problem repeatable with the same standard library. There are 1 to
// 4 weights and between 3 and 19 more rows than weights, so the columns are practically
// independent and the minimum is unique; otherwise two correct solvers could disagree.
TEST(Nnls, MatchesLawsonHanson) {
  std::mt19937_64 random(39103);
  std::uniform_real_distribution<double> entry(0.0, 3.0);
  // True weights reach down to -1, so many problems have their best fit on the boundary, where
  // some weights must be held at zero.
  std::uniform_real_distribution<double> truth(-1.0, 2.0);
  std::normal_distribution<double> noise(0.0, 0.05);
  for (int problem = 0; problem < 400; ++problem) {
    const std::size_t k = 1 + problem % 4;
    const std::size_t n = k + 3 + problem % 17;
    Matrix x(n, std::vector<double>(k));
    std::vector<double> w(k);
    for (double& v : w) v = truth(random);
    std::vector<double> y(n);
    for (std::size_t r = 0; r < n; ++r) {
      double fitted = 0;
      // Stores the new entry in x and uses it in the same expression, so y is built from exactly
      // the matrix the solvers get.
      for (std::size_t j = 0; j < k; ++j) fitted += (x[r][j] = entry(random)) * w[j];
      y[r] = fitted + noise(random);
    }
    const std::vector<double> ours = limits::nnls(x, y);
    const std::vector<double> theirs = lawson_hanson(x, y);
    for (std::size_t j = 0; j < k; ++j) EXPECT_NEAR(ours[j], theirs[j], 1e-9) << "problem " << problem << " column " << j;
  }
}

TEST(Nnls, EdgeCases) {
  using V = std::vector<double>;
  EXPECT_EQ(limits::nnls({{1, 2}, {3, 4}}, {0, 0}), (V{0, 0}));
  // One column has the closed form (2 + 8 + 18) / (1 + 4 + 9) = 2.
  EXPECT_EQ(limits::nnls({{1}, {2}, {3}}, {2, 4, 6}), (V{2}));
  EXPECT_EQ(limits::nnls({{1}, {2}, {3}}, {-1, -2, -3}), (V{0}));
  const V two = limits::nnls({{1, 0}, {0, 1}, {1, 1}}, {1, 3, 4});
  EXPECT_NEAR(two[0], 1, 1e-12);
  EXPECT_NEAR(two[1], 3, 1e-12);
  // Unconstrained, the weights -1 and 2 fit all four rows exactly. With the first held at zero the
  // second must be fitted anew: (2 + 1 + 0) / 3 = 1. Cutting the negative weight off and keeping
  // the 2 would be wrong.
  const V second = limits::nnls({{1, 0}, {0, 1}, {1, 1}, {2, 1}}, {-1, 2, 1, 0});
  EXPECT_EQ(second[0], 0);
  EXPECT_NEAR(second[1], 1, 1e-12);
  EXPECT_EQ(limits::nnls({{0, 1}, {0, 2}}, {1, 2}), (V{0, 1}));
  // The two columns are equal, so every split of 2 between them fits as well. The first column
  // alone is kept, since the second does not do better.
  EXPECT_EQ(limits::nnls({{1, 1}, {2, 2}}, {2, 4}), (V{2, 0}));
  // A later subset better by no more than the margin keeps the incumbent:
  // with a target of 1e-8 the first column alone improves the all-zero fit's
  // error of 1e-16 by less than 1e-15.
  EXPECT_EQ(limits::nnls({{1, 0}}, {1e-8}), (V{0, 0}));

  // The first pivot is zero, so this works only with a row exchange: the rows say that the second
  // unknown is 2 and the first is 3.
  EXPECT_EQ(limits::_solve({{0, 1}, {1, 0}}, {2, 3}), (V{3, 2}));
  EXPECT_FALSE(limits::_solve({{0}}, {1}));
  // Pivots below the limit make the system count as singular and give no result, while 1e-12
  // itself is still accepted.
  EXPECT_FALSE(limits::_solve({{5e-13}}, {1}));
  EXPECT_TRUE(limits::_solve({{1e-12}}, {1}));
  const Matrix a = {{2, 1}, {1, 3}};
  const V b = {1, 2};
  // The elimination must not touch the caller's matrix or right side, as the comparisons after it
  // check.
  limits::_solve(a, b);
  EXPECT_EQ(a, (Matrix{{2, 1}, {1, 3}}));
  EXPECT_EQ(b, (V{1, 2}));
}

// The 32 rows of a steady input-only load: every tick is 2 million input
// tokens for one point.
std::vector<std::string> steady_rows() {
  std::vector<std::string> lines;
  // The first row is the baseline and the second the first crossing, so 32 rows yield 30 ticks.
  // Each tick holds half of two requests, 1 million + 1 million tokens.
  for (int i = 0; i < 32; ++i) {
    lines.push_back(R"({"t": )" + std::to_string(1700000000 + i) + R"(, "model": "claude-x", "u5h": )" +
                    std::to_string(i) +
                    R"(, "reset_5h": 1700000000, "input": 2000000, "cache_read": 0, "cache_write": 0, "output": 0})");
  }
  return lines;
}

TEST(LimitFit, RecordsAndTheirKeys) {
  EXPECT_EQ(core::dumps(Json(limits::fit_limits({}))),
            R"({"ticks":0,"requests":0,"min_ticks":30,"models":[],"enough":false})");
  const auto rows = rows_of(steady_rows());
  // One row fewer gives 29 ticks, just under the default minimum of 30.
  EXPECT_EQ(limits::fit_limits(std::vector<Json>(rows.begin(), rows.begin() + 31)).at("enough"), Json(false));
  const auto fit = limits::fit_limits(rows);
  // One point for 2 million tokens is 0.5 per million. The fit is exact, so the input's standard
  // error is 0.0, while the weights held at zero have null, meaning no error is known. Comparing
  // the text also fixes the order of the keys.
  EXPECT_EQ(core::dumps(Json(fit)),
            R"({"ticks":30,"requests":32,"min_ticks":30,"models":["claude-x"],"enough":true,)"
            R"("per_million":{"input":0.5,"cache_read":0.0,"cache_write":0.0,"output":0.0},)"
            R"("standard_error":{"input":0.0,"cache_read":null,"cache_write":null,"output":null},)"
            R"("relative":{"input":1.0,"cache_read":0.0,"cache_write":0.0,"output":0.0},"relative_to":"input"})");

  // Models of rows outside any tick count; missing, null and empty do not.
  const auto models = limits::fit_limits(rows_of({R"({"model": "b"})", R"({"model": "a"})", R"({"model": null})",
                                                  R"({"model": ""})", R"({"model": "b"})", R"({})"}));
  EXPECT_EQ(core::dumps(models.at("models")), R"(["a","b"])");

  // Output alone moves the limit: it is the reference.
  std::vector<std::string> output;
  // The counts cycle through 1, 2 and 3 million, so ticks of 2.5, 2 and 1.5 million alternate.
  // Input is zero throughout and cannot serve as the reference, so output is divided by itself and
  // gives 1.
  for (int i = 0; i < 8; ++i) output.push_back(reading(i, 0, "1", std::to_string(1000000 * (1 + i % 3)).c_str()));
  const auto by_output = limits::fit_limits(rows_of(output), 4);
  EXPECT_EQ(by_output.at("relative_to"), Json("output"));
  EXPECT_EQ(by_output.at("relative").at("output"), Json(1.0));
  // Nothing moves: all weights zero, input the reference, no errors.
  std::vector<std::string> flat;
  // The utilization rises in every row, yet no tokens were counted that could explain it. The
  // relative weights must then come out as 0.0 rather than as a division by zero.
  for (int i = 0; i < 8; ++i) flat.push_back(reading(i, 0));
  const auto none = limits::fit_limits(rows_of(flat), 4);
  EXPECT_EQ(core::dumps(none.at("relative")), R"({"input":0.0,"cache_read":0.0,"cache_write":0.0,"output":0.0})");
  EXPECT_EQ(none.at("relative_to"), Json("input"));
  EXPECT_EQ(core::dumps(none.at("standard_error")), R"({"input":null,"cache_read":null,"cache_write":null,"output":null})");
  // No more ticks than free weights: no errors.
  const auto few = limits::fit_limits(rows_of({reading(0, 1), reading(1, 1), reading(2, 1)}), 1);
  // Three rows give one tick, and with one free weight 1 - 1 = 0 degrees of freedom remain, so no
  // variance can be estimated.
  EXPECT_EQ(few.at("ticks"), Json(1));
  EXPECT_TRUE(few.at("standard_error").at("input").is_null());
}

// No tick is nothing to fit, whatever the least number of ticks asked for.
TEST(LimitFit, NoTicksAreNeverEnough) {
  // With these minimums a bare comparison of the tick count with the minimum would call zero ticks
  // enough.
  for (const std::int64_t min_ticks : {std::int64_t{0}, std::int64_t{-1}}) {
    const auto fit = limits::fit_limits(rows_of({reading(1, 5)}), min_ticks);
    EXPECT_EQ(fit.at("ticks"), Json(std::int64_t{0}));
    EXPECT_EQ(fit.at("enough"), Json(false));
    // The key is absent altogether, not present with null, so readers of the record have to look
    // at `enough` first.
    EXPECT_EQ(fit.find("per_million"), nullptr);
  }
}

TEST(LimitFit, ErrorsOfFreeWeightsOnly) {
  // The residuals are 0.1, -0.1, 0.2 and -0.1, whose squares add up to 0.07. One of four rows'
  // freedom goes to the single free weight. The all-zero columns would make x'x singular, so they
  // must be left out of it.
  const Matrix x = {{1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}, {4, 0, 0, 0}};
  const auto errors = limits::_errors(x, {1.1, 1.9, 3.2, 3.9}, {1.0, 0.0, 0.0, 0.0});
  // rss 0.07 over 3 degrees of freedom, (x'x)^-1 = 1/30.
  ASSERT_TRUE(errors[0]);
  EXPECT_NEAR(*errors[0], std::sqrt(0.07 / 3 / 30), 1e-15);
  EXPECT_FALSE(errors[1]);
  // An exact fit has a known error of 0.0, which differs from having none. In the next check the
  // weight is zero, and there is no error although the column holds data.
  EXPECT_EQ(limits::_errors(x, {1, 2, 3, 4}, {1, 0, 0, 0})[0], std::optional<double>(0.0));
  EXPECT_FALSE(limits::_errors(x, {1, 2, 3, 4}, {0, 0, 0, 0})[0]);
}

// Stands in the short report and the full one alike, so both tests share it.
constexpr const char* HEADER =
    "  Anthropic reports utilization in whole percentage points, so a reading moves only when a\n"
    "  point is crossed; each tick is fitted against the tokens sent since the previous one, and\n"
    "  many requests are needed before the weights settle.\n";

TEST(LimitReport, TooFewReadings) {
  EXPECT_EQ(limits::render_fit(limits::fit_limits({}), "/p/limits.jsonl"),
            std::string("Pelmora usage-limit fit (/p/limits.jsonl)\n  0 readings, 0 ticks of the 5-hour utilization.\n") +
                HEADER +
                "  No readings yet: they are recorded as you use Claude Code with a subscription sign-in through "
                "Pelmora.\n"
                "  Not enough data yet (need 30 ticks, have 0).");
  // A record made by hand with fewer ticks than needed. The line about no readings yet goes away
  // once there are readings, and 1500 gets its thousands separator.
  core::JsonObject some{{"ticks", 12}, {"requests", 1500}, {"min_ticks", 30}, {"models", core::JsonArray{}},
                        {"enough", false}};
  EXPECT_EQ(limits::render_fit(some, "x"),
            std::string("Pelmora usage-limit fit (x)\n  1,500 readings, 12 ticks of the 5-hour utilization.\n") + HEADER +
                "  Not enough data yet (need 30 ticks, have 12).");
  EXPECT_EQ(limits::fit_json(some, "x\xc3\xa9"),
            "{\n  \"ticks\": 12,\n  \"requests\": 1500,\n  \"min_ticks\": 30,\n  \"models\": [],\n  \"enough\": false,\n"
            "  \"path\": \"x\\u00e9\"\n}");
}

TEST(LimitReport, WeightsSpreadsAndDoubts) {
  const auto fit = core::loads(R"({"ticks": 40, "requests": 900, "min_ticks": 30, "models": ["a", "b"],
    "enough": true,
    "per_million": {"input": 0.0456, "cache_read": 0.0, "cache_write": 1.0, "output": 0.5},
    "standard_error": {"input": 0.00563, "cache_read": null, "cache_write": 0.5, "output": 0.3},
    "relative": {"input": 1.0, "cache_read": 0.0, "cache_write": 21.92982456140351, "output": 10.964912280701755},
    "relative_to": "input"})");
  // Relative weights show three significant digits and spreads two. The spread is the error
  // divided by the reference weight: 0.00563 / 0.0456 is about 0.12, and 0.3 / 0.0456 about 6.6.
  // Cache reads are listed as uncertain for lack of an error, output because 0.3 is 0.6 of its
  // weight 0.5. Cache writes, with an error of exactly half the weight, are not listed.
  EXPECT_EQ(limits::render_fit(fit.as_object(), "/p/l"),
            std::string("Pelmora usage-limit fit (/p/l)\n  900 readings, 40 ticks of the 5-hour utilization.\n") +
                HEADER +
                "\n"
                "  How much each token counts toward the 5-hour limit (relative to uncached input):\n"
                "    uncached input          1 ± 0.12     (4.56 points per million tokens)\n"
                "    cache reads             0            (0 points per million tokens)\n"
                "    cache writes         21.9 ± 11       (100 points per million tokens)\n"
                "    output                 11 ± 6.6      (50 points per million tokens)\n"
                "  Still uncertain: cache reads, output (too little variation in these yet; more use will narrow "
                "them).\n"
                "\n"
                "  From 40 ticks. For comparison, API prices weigh them 1 / 0.1 / 1.25 / 5.\n"
                "  Estimate: Anthropic doesn't publish how limits count usage; use elsewhere on the same\n"
                "  account (claude.ai, another machine) moves the same limit and adds noise.\n"
                "  Several models are mixed here (a, b); the fit assumes one weighting for all of them.\n"
                "  The readings are numbers only and never leave this machine.");
}

TEST(LimitReport, LimitsModeOverAReadingsFile) {
  ScratchDir home;
  std::vector<std::string> lines = steady_rows();
  // Reads the file anew on each call, so the test can rewrite it between runs and compare the
  // outputs.
  auto run = [&](bool as_json) {
    std::ostringstream out;
    EXPECT_EQ(limits::limits_main(home.path(), as_json, out, limits::Env{}), 0);
    return out.str();
  };
  const std::string empty = run(false);
  // Title, counts, three lines of explanation and two about missing data make 7. The report itself
  // ends without a newline, so the last one comes from limits_main.
  EXPECT_EQ(std::count(empty.begin(), empty.end(), '\n'), 7);
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  test_support::write_file(home / "limits.jsonl", text);
  const std::string report = run(false);
  EXPECT_NE(report.find("\n  32 readings, 30 ticks of the 5-hour utilization.\n"), std::string::npos);
  EXPECT_NE(report.find("\n    uncached input          1 ± 0        (50 points per million tokens)\n"),
            std::string::npos)
      << report;
  // The same rows in another order give the same fit.
  std::shuffle(lines.begin(), lines.end(), std::mt19937(7));
  text.clear();
  for (const std::string& line : lines) text += line + "\n";
  test_support::write_file(home / "limits.jsonl", text);
  // The rows have distinct times and are sorted by them on reading, so the shuffled file leads to
  // the same ticks and to the same text.
  EXPECT_EQ(run(false), report);
  const std::string json = run(true);
  EXPECT_EQ(json.substr(json.size() - 2), "}\n");
  // The path is the last member, directly before the closing brace, and the output ends with one
  // newline after it.
  EXPECT_NE(json.find("\"path\": \"" + (home / "limits.jsonl").string() + "\"\n}"), std::string::npos);
}

}  // namespace
