// Chunk scoring: a model file (tree ensemble or logistic regression) checked
// whole when it loads, or the fixed rule.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pysum.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/chunk_select.hpp"

namespace brindlecoast::service::optimizer::chunk_select {

namespace {

using core::Json;

// 64 MiB, applied to the size reported before reading and again to the bytes actually read. A file
// of exactly this size is accepted.
constexpr std::size_t kMaxModelBytes = 64u << 20;

[[noreturn]] void refuse(const std::string& what) { throw core::InvalidValue("chunk model: " + what); }

// A number as a score uses it: an integer or a float (true and false are
// not numbers here).
bool numeric(const Json* v) { return v != nullptr && (v->is_integer() || v->is_double()); }

// Maps a raw sum to a score strictly between 0 and 1, with 0 giving 0.5. The clamp keeps the
// exponential finite, and sums beyond 30 either way share one score.
double squash(double z) {
  // The bound stands first, so a z that is not a number clamps to 30.
  const double zc = std::max(-30.0, std::min(30.0, z));
  return 1.0 / (1.0 + std::exp(-zc));
}

// Reads one per-feature list of the linear model. `nonzero` is set for the divisors, where a zero
// would make score() divide by zero.
std::array<double, FEATURE_COUNT> columns(const Json& spec, std::string_view name, bool nonzero) {
  const Json* list = spec.find(name);
  if (list == nullptr || !list->is_array() || list->size() != FEATURE_COUNT) {
    refuse(std::string(name) + " must hold 43 numbers");
  }
  std::array<double, FEATURE_COUNT> out{};
  for (std::size_t i = 0; i < FEATURE_COUNT; ++i) {
    const Json& v = list->at(i);
    if (!numeric(&v)) refuse(std::string(name) + " must hold 43 numbers");
    out[i] = v.to_double();
    if (nonzero && out[i] == 0.0) refuse(std::string(name) + " holds a zero");
  }
  return out;
}

}  // namespace

// Checks and unpacks the whole spec up front, throwing on the first problem, so that score() can
// run without checks and be noexcept. The feature list is compared first, because the weights and
// split columns mean nothing if the positions differ.
Model::Model(Json spec) : spec_(std::move(spec)) {
  if (!spec_.is_object()) refuse("not an object");
  const Json* names = spec_.find("features");
  bool same = names != nullptr && names->is_array() && names->size() == FEATURE_COUNT;
  for (std::size_t i = 0; same && i < FEATURE_COUNT; ++i) {
    const Json& name = names->at(i);
    same = name.is_string() && name.as_string() == feature_names()[i];
  }
  if (!same) throw core::InvalidValue("chunk model feature set does not match this build");

  const Json* kind = spec_.find("kind");
  // Any other kind, or none at all, is read as the linear model and must then supply w, mu and sd.
  trees_ = kind != nullptr && kind->is_string() && kind->as_string() == "gbdt";
  if (!trees_) {
    w_ = columns(spec_, "w", false);
    mu_ = columns(spec_, "mu", false);
    sd_ = columns(spec_, "sd", true);
    return;
  }
  const Json* base = spec_.find("base");
  if (!numeric(base)) refuse("base must be a number");
  // Whether the base is a whole number is kept beside its double value, so score() can add in
  // integers when the leaves allow it. An integer too large for 64 bits is used as a double.
  base_integral_ = base->is_int64();
  base_int_ = base_integral_ ? base->as_int() : 0;
  base_ = base->to_double();
  const Json* trees = spec_.find("trees");
  if (trees == nullptr || !trees->is_array()) refuse("trees must be a list");
  // Flattened without recursion: each pending node knows the slot that
  // points at it.
  struct Pending {
    const Json* node;
    std::size_t index;
  };
  std::vector<Pending> pending;
  for (const Json& root : trees->as_array()) {
    // Links are indexes and not pointers, because nodes_ may move its storage as it grows. A slot
    // is added first and filled when its pending entry is popped.
    roots_.push_back(static_cast<std::uint32_t>(nodes_.size()));
    nodes_.emplace_back();
    pending.push_back({&root, nodes_.size() - 1});
    while (!pending.empty()) {
      const Pending item = pending.back();
      pending.pop_back();
      if (!item.node->is_object()) refuse("a tree node must be an object");
      if (nodes_.size() > (std::size_t{1} << 31)) refuse("too many nodes");
      // A node with "v" is a leaf even if it also has split fields; column -1 is what stops the
      // walk in score().
      if (const Json* v = item.node->find("v")) {
        if (!numeric(v)) refuse("a leaf value must be a number");
        Node& leaf = nodes_[item.index];
        leaf.column = -1;
        leaf.integer_value = v->is_int64();
        leaf.int_value = leaf.integer_value ? v->as_int() : 0;
        leaf.value = v->to_double();
        continue;
      }
      const Json* f = item.node->find("f");
      const Json* t = item.node->find("t");
      const Json* l = item.node->find("l");
      const Json* r = item.node->find("r");
      if (f == nullptr || !f->is_int64() || f->as_int() < 0 || f->as_int() >= static_cast<std::int64_t>(FEATURE_COUNT)) {
        refuse("a split's f must be a whole number from 0 to 42");
      }
      if (!numeric(t)) refuse("a split's t must be a number");
      if (l == nullptr || r == nullptr) refuse("a split needs l and r");
      const std::size_t left = nodes_.size();
      nodes_.emplace_back();
      const std::size_t right = nodes_.size();
      nodes_.emplace_back();
      // Taken only after both children are added, since emplace_back may move the nodes and leave
      // an earlier reference dangling.
      Node& split = nodes_[item.index];
      split.column = static_cast<std::int32_t>(f->as_int());
      split.threshold = t->to_double();
      split.left = static_cast<std::uint32_t>(left);
      split.right = static_cast<std::uint32_t>(right);
      // Right goes on first so that left is popped first. A root in slot 0 gets children in slots
      // 1 and 2, and the children of slot 1 then take 3 and 4. Children have higher indexes than
      // their parent, so a walk down the tree must end.
      pending.push_back({r, right});
      pending.push_back({l, left});
    }
  }
}

// Adds one leaf per tree to the base, or the weighted standardized features for the linear model,
// and squashes the sum. With an empty tree list the result rests on the base alone.
double Model::score(const Row& x) const noexcept {
  core::PySum sum;
  if (trees_) {
    for (std::uint32_t at : roots_) {
      const Node* node = &nodes_[at];
      while (node->column >= 0) {
        // Equal to the threshold, or either side not a number: right.
        node = &nodes_[x[static_cast<std::size_t>(node->column)] < node->threshold ? node->left : node->right];
      }
      if (node->integer_value) {
        sum.add(node->int_value);
      } else {
        sum.add(node->value);
      }
    }
    if (base_integral_ && sum.integral()) {
      // Integers add exactly; anything past the clamp's bounds clamps.
      std::int64_t z = 0;
      // Two integers can overflow only when they have the same sign, so the sign of the base tells
      // which bound the true sum passed.
      if (__builtin_add_overflow(base_int_, sum.integer(), &z)) return squash(base_int_ > 0 ? 30.0 : -30.0);
      if (z >= 30) return squash(30.0);
      if (z <= -30) return squash(-30.0);
      return squash(static_cast<double>(z));
    }
    return squash(base_ + sum.value());
  }
  // Each feature is centred and scaled before weighting: x = 3, mu = 1, sd = 2, w = 0.5 adds 0.5.
  for (std::size_t i = 0; i < FEATURE_COUNT; ++i) sum.add(w_[i] * ((x[i] - mu_[i]) / sd_[i]));
  return squash(sum.value());
}

// Gives 0 or 1 and nothing between. The order matters: a header scores 0 even if it holds an error
// or a query word. The count columns are log1p values, so > 0 means at least one match.
double rule_score(const Row& x) noexcept {
  // Columns of feature_names(): q_terms 5, q_words 6, arg_terms 8,
  // recent_terms 10, error 12, is_header 17, unique_novel 24.
  if (x[17] != 0) return 0.0;
  if (x[12] != 0) return 1.0;
  if (x[6] > 0 || x[8] > 0 || x[10] > 0 || x[5] > 0) return 1.0;
  return x[24] > 0 ? 1.0 : 0.0;
}

// Every failure, from a missing file to a spec the Model constructor refuses with a core::Error,
// comes back as null, so a caller cannot tell the reasons apart.
std::shared_ptr<const Model> read_model_file(const std::string& path) {
  // Non-blocking, so that opening a FIFO with no writer returns at once;
  // only a regular file of bounded size is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  const core::Descriptor owned(fd);
  struct stat info {};
  // Checks the open descriptor and not the path, so the file examined is the one that is read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > kMaxModelBytes) return nullptr;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data arrived; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return nullptr;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxModelBytes) return nullptr;  // grew while being read
  }
  try {
    const std::optional<std::string> text = core::text::decode_utf8(bytes);
    if (!text) return nullptr;
    Json spec = core::loads(*text);
    if (!spec.is_object()) return nullptr;
    return std::make_shared<const Model>(std::move(spec));
  } catch (const core::Error&) {
    return nullptr;
  }
}

ModelSources system_model_sources() {
  ModelSources sources;
  sources.environment = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  // Goes up two levels from the executable: /opt/x/bin/tool leads to /opt/x/share. If the link
  // cannot be read, `packaged` keeps its initial value.
  if (!error) sources.packaged = (self.parent_path().parent_path() / "share" / "pelmora" / "chunk_model.json").string();
  return sources;
}

ModelCache::ModelCache(ModelSources sources) : sources_(std::move(sources)) {}

// Tries the environment variable, then the home directory, then the packaged path. A nonempty
// variable wins without a check that the file exists, so a wrong path there leads to no model and
// not to the next choice.
std::string ModelCache::choose_path() const {
  if (std::optional<std::string> named = sources_.environment("PELMORA_CHUNK_MODEL"); named && !named->empty()) {
    return *named;
  }
  std::optional<std::string> home = sources_.environment("HOME");
  if (!home) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // The call can return 0 with no entry found, hence the second test. The entry's strings live
    // in `buffer`, so the directory is copied out before the block ends.
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
      home = std::string(found->pw_dir);
    }
  }
  if (home) {
    const std::string candidate = (std::filesystem::path(*home) / ".pelmora" / "chunk_model.json").string();
    std::error_code error;
    // The overload with an error code does not throw on a failed lookup; it returns false and the
    // packaged path is used.
    if (std::filesystem::exists(candidate, error)) return candidate;
  }
  return sources_.packaged;
}

// Remembers one path and its result. Without an argument the path is chosen anew on each call, so
// a changed environment takes effect, while a changed file under the same path is not reread.
std::shared_ptr<const Model> ModelCache::load_model(std::optional<std::string> path) {
  const std::string chosen = path ? *std::move(path) : choose_path();
  {
    const std::lock_guard lock(mutex_);
    // A null model is a remembered result too, so a path that failed is not tried again until
    // another path has been loaded in between.
    if (path_ && *path_ == chosen) return model_;
  }
  // Read without the lock, so a slow file does not block other callers. Two threads may load at
  // the same time; each returns its own model and the later store stays in the cache.
  std::shared_ptr<const Model> model = chosen.empty() ? nullptr : read_model_file(chosen);
  const std::lock_guard lock(mutex_);
  // Path and model change under one lock, so no caller sees the new path with the old model.
  path_ = chosen;
  model_ = model;
  return model;
}

}  // namespace brindlecoast::service::optimizer::chunk_select
