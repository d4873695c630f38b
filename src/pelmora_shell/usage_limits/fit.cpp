/*
 * Estimates how much of the usage limit a token of each category takes, by a least-squares fit
 * whose weights may not be negative. fit_limits turns readings into ticks, makes one matrix row of
 * token counts per tick, gets the weights from nnls and then their standard errors from _errors.
 * Both of those build normal equations and hand them to _solve, whose empty result marks a system
 * too close to singular to use. Nothing is kept between calls, so the record depends on the rows
 * and the least tick count alone.
 */
#include <algorithm>
#include <cmath>
#include <set>

#include "brindlecoast/core/pysum.hpp"
#include "pelmora_shell/usage_limits.hpp"

namespace pelmora_shell::usage_limits {

namespace core = brindlecoast::core;

namespace {

double square(double v) { return v * v; }

// Sum over rows of the squared residual of `weights`, each fitted value
// summed over every column in order.
double residuals(const Matrix& x, const std::vector<double>& y, const std::vector<double>& weights) {
  core::PySum total;
  for (std::size_t r = 0; r < x.size(); ++r) {
    core::PySum fitted;
    for (std::size_t j = 0; j < weights.size(); ++j) fitted.add(x[r][j] * weights[j]);
    total.add(square(y[r] - fitted.value()));
  }
  return total.value();
}

// Calls `visit` with every subset of {0..k-1} of `size` elements in
// lexicographic order of its ascending indices.
template <typename Visit>
void each_subset(std::size_t k, std::size_t size, Visit&& visit) {
  // Needs size <= k, since k - size below is unsigned.
  std::vector<std::size_t> subset(size);
  for (std::size_t i = 0; i < size; ++i) subset[i] = i;
  while (true) {
    visit(subset);
    // Step back over places already at their highest value, raise the one before them, and restart
    // the rest just above it. With k = 4 and size = 2, {0,3} has its last place full, so the first
    // becomes 1 and the next subset is {1,2}.
    std::size_t i = size;
    while (i > 0 && subset[i - 1] == k - size + (i - 1)) --i;
    if (i == 0) return;
    ++subset[i - 1];
    for (std::size_t j = i; j < size; ++j) subset[j] = subset[j - 1] + 1;
  }
}

}  // namespace

// Gauss-Jordan elimination on a copy of `a` with `b` appended as column n, so each row of `a` must
// have exactly n entries.
std::optional<std::vector<double>> _solve(const Matrix& a, const std::vector<double>& b) {
  const std::size_t n = b.size();
  Matrix m(n);
  for (std::size_t i = 0; i < n; ++i) {
    m[i] = a[i];
    m[i].push_back(b[i]);
  }
  for (std::size_t col = 0; col < n; ++col) {
    // The largest entry left in the column becomes the pivot, which limits rounding error and
    // avoids dividing by a zero that a row swap can cure.
    std::size_t pivot = col;
    for (std::size_t r = col + 1; r < n; ++r) {
      if (std::fabs(m[r][col]) > std::fabs(m[pivot][col])) pivot = r;
    }
    // The bound is absolute, so what counts as singular depends on the units of `a`.
    if (std::fabs(m[pivot][col]) < 1e-12) return std::nullopt;
    std::swap(m[col], m[pivot]);
    for (std::size_t r = 0; r < n; ++r) {
      if (r == col) continue;
      // The factor is taken first because the loop overwrites m[r][col]. Rows above the pivot are
      // cleared too, so no back substitution is needed.
      const double f = m[r][col] / m[col][col];
      for (std::size_t j = 0; j <= n; ++j) m[r][j] = m[r][j] - f * m[col][j];
    }
  }
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = m[i][n] / m[i][i];
  return out;
}

// Solves plain least squares on each non-empty set of columns and keeps the best result without a
// negative weight; the constrained optimum is the plain one on the columns it uses. Four columns
// mean at most 15 small systems. `x` must have at least one row.
std::vector<double> nnls(const Matrix& x, const std::vector<double>& y) {
  const std::size_t k = x.front().size();
  std::vector<double> best(k, 0.0);
  core::PySum zero_error;
  // All weights zero is the starting candidate, so its error is the sum of y squared.
  for (double v : y) zero_error.add(v * v);
  double best_error = zero_error.value();
  for (std::size_t size = 1; size <= k; ++size) {
    each_subset(k, size, [&](const std::vector<std::size_t>& subset) {
      Matrix a(size, std::vector<double>(size));
      std::vector<double> b(size);
      for (std::size_t p = 0; p < size; ++p) {
        for (std::size_t q = 0; q < size; ++q) {
          core::PySum sum;
          for (const auto& row : x) sum.add(row[subset[p]] * row[subset[q]]);
          a[p][q] = sum.value();
        }
        core::PySum sum;
        for (std::size_t r = 0; r < x.size(); ++r) sum.add(x[r][subset[p]] * y[r]);
        b[p] = sum.value();
      }
      const std::optional<std::vector<double>> weights = _solve(a, b);
      if (!weights) return;
      for (double w : *weights) {
        // A negative weight rejects the whole subset instead of being clamped to zero; the smaller
        // subset without that column is tried by itself.
        if (w < 0) return;
      }
      std::vector<double> full(k, 0.0);
      for (std::size_t p = 0; p < size; ++p) full[subset[p]] = (*weights)[p];
      const double error = residuals(x, y, full);
      // The margin keeps rounding noise from replacing an equally good fit, so a tie stays with
      // the subset found first, which has no more columns.
      if (error < best_error - 1e-15) {
        best = std::move(full);
        best_error = error;
      }
    });
  }
  return best;
}

// A weight held at zero gets no error, nor does one whose system cannot be solved.
std::array<std::optional<double>, 4> _errors(const Matrix& x, const std::vector<double>& y,
                                             const std::vector<double>& weights) {
  std::array<std::optional<double>, 4> out{};
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < weights.size() && i < 4; ++i) {
    if (weights[i] > 0) free.push_back(i);
  }
  const std::size_t p = free.size();
  const std::size_t n = y.size();
  // The variance divides by n - p, so there must be more ticks than positive weights: 10 ticks and
  // 3 weights leave 7.
  if (p == 0 || n <= p) return out;
  const double sigma2 = residuals(x, y, weights) / static_cast<double>(n - p);
  Matrix a(p, std::vector<double>(p));
  for (std::size_t r = 0; r < p; ++r) {
    for (std::size_t s = 0; s < p; ++s) {
      core::PySum sum;
      for (const auto& row : x) sum.add(row[free[r]] * row[free[s]]);
      a[r][s] = sum.value();
    }
  }
  for (std::size_t k = 0; k < p; ++k) {
    std::vector<double> e(p, 0.0);
    // Solving against a unit vector gives column k of the inverse, and its entry k is the diagonal
    // term that scales the variance.
    e[k] = 1.0;
    const std::optional<std::vector<double>> z = _solve(a, e);
    if (z && (*z)[k] >= 0) out[free[k]] = std::pow(sigma2 * (*z)[k], 0.5);
  }
  return out;
}

// The keys set before the check are present in both outcomes; the weights, errors and ratios exist
// only when "enough" is true, so readers must test that first.
JsonObject fit_limits(const std::vector<Json>& rows, std::int64_t min_ticks) {
  const std::vector<Tick> samples = ticks(rows);
  std::set<std::string> models;
  for (const Json& row : rows) {
    const Json* model = row.find("model");
    if (model != nullptr && model->is_string() && !model->as_string().empty()) models.insert(model->as_string());
  }
  core::JsonArray model_list;
  for (const std::string& model : models) model_list.push_back(Json(model));
  JsonObject record;
  record.set("ticks", Json(static_cast<std::int64_t>(samples.size())));
  record.set("requests", Json(static_cast<std::int64_t>(rows.size())));
  record.set("min_ticks", Json(min_ticks));
  record.set("models", Json(std::move(model_list)));
  // No tick leaves nothing to fit, whatever least number was asked for.
  if (samples.empty() || static_cast<std::int64_t>(samples.size()) < min_ticks) {
    record.set("enough", Json(false));
    return record;
  }
  Matrix x;
  std::vector<double> y;
  x.reserve(samples.size());
  y.reserve(samples.size());
  for (const Tick& tick : samples) {
    std::vector<double> row(4);
    // Counting in millions makes each weight the rise per million tokens.
    for (std::size_t c = 0; c < 4; ++c) row[c] = tick.tokens[c] / 1000000.0;
    x.push_back(std::move(row));
    y.push_back(tick.rise);
  }
  const std::vector<double> weights = nnls(x, y);
  // Ratios are taken against the first category, or against the largest weight when the first is
  // zero. Weights {0, 0.1, 0, 0.5} pick index 3 and give {0, 0.2, 0, 1}.
  std::size_t reference = 0;
  if (!(weights[0] > 0)) {
    for (std::size_t c = 1; c < 4; ++c) {
      if (weights[c] > weights[reference]) reference = c;
    }
  }
  double base = weights[reference];
  // With all weights zero, a base of 1 yields ratios of 0 instead of 0 / 0.
  if (!(weights[0] > 0) && !(base > 0)) base = 1.0;
  const auto errors = _errors(x, y, weights);
  JsonObject per_million;
  JsonObject standard_error;
  JsonObject relative;
  for (std::size_t c = 0; c < 4; ++c) {
    const std::string name(CATEGORIES[c]);
    per_million.set(name, Json(weights[c]));
    standard_error.set(name, errors[c] ? Json(*errors[c]) : Json());
    relative.set(name, Json(weights[c] / base));
  }
  record.set("enough", Json(true));
  record.set("per_million", Json(std::move(per_million)));
  record.set("standard_error", Json(std::move(standard_error)));
  record.set("relative", Json(std::move(relative)));
  record.set("relative_to", Json(std::string(CATEGORIES[reference])));
  return record;
}

}  // namespace pelmora_shell::usage_limits
