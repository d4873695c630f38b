// Selections on many threads while the model file the environment names
// changes between rounds: every thread of a round sees one model and writes
// the same wire.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/chunk_select.hpp"
#include "support/environment.hpp"
#include "support/scratch.hpp"

namespace {

namespace cs = brindlecoast::service::optimizer::chunk_select;
using brindlecoast::core::Json;

// Runs select() on 32 threads at a time against one shared ModelCache and compares the wires they
// produce. The model path changes only between rounds, when no thread is running. The function
// here is the size measure handed to select(): a quarter of the bytes, rounded up, so 5 gives 2.
std::size_t quarter(std::string_view s) { return (s.size() + 3) / 4; }

TEST(ChunkSelectConcurrent, ThreadsShareOneModelCache) {
  test_support::ScratchDir dir;
  Json names = Json::array();
  for (std::string_view name : cs::feature_names()) names.as_array().emplace_back(std::string(name));
  const auto write = [&](const std::string& name, double base) {
    const std::string path = (dir.path() / name).string();
    // Without trees the score is just the base, so one file favours keeping everything and the
    // other hiding it. The temporary stream closes at the end of the statement, so the file is
    // complete before its path is used.
    std::ofstream(path) << brindlecoast::core::dumps(
        Json::object({{"kind", "gbdt"}, {"features", names}, {"base", base}, {"trees", Json::array()}}));
    return path;
  };
  const std::string keep_all = write("keep.json", 100);
  const std::string hide_all = write("hide.json", -100);
  std::string text;
  for (int i = 0; i < 120; ++i) text += "line " + std::to_string(i) + " of the log output here\n";

  const test_support::ScopedEnv home("HOME", dir.path().string());
  cs::ModelCache cache;
  // Both files come up again after other rounds, so a cache that held on to an earlier model would
  // show.
  const std::vector<std::optional<std::string>> rounds = {hide_all, keep_all, std::nullopt, hide_all, keep_all};
  for (const std::optional<std::string>& path : rounds) {
    const test_support::ScopedEnv model("PELMORA_CHUNK_MODEL", path);
    // Sized before the threads start: each writes only its own element, so no lock is needed.
    std::vector<std::string> wires(32);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < wires.size(); ++t) {
      threads.emplace_back([&, t] {
        cs::Options options;
        options.models = &cache;
        options.min_hidden = 0;
        const auto selected = cs::select(text, nullptr, quarter, options);
        wires[t] = selected ? selected->wire : "none";
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& wire : wires) EXPECT_EQ(wire, wires[0]);
    // Only the keep-everything model may yield no selection; the round without a path must still
    // select something.
    EXPECT_EQ(wires[0] == "none", path == keep_all) << path.value_or("rule");
  }
}

}  // namespace
