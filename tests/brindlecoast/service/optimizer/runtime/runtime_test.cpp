/*
 * Checks where the runtime's options come from and what starting it changes for the whole process.
 * The options test turns environment variables or settings into an Options value; the start test
 * then passes such values to Runtime::start and compares the runtime's own tokenizer and indexes
 * with those the codec and the phrases module report as installed. Those installed pointers are
 * shared state, so the steps of the start test depend on their order.
 */
#include "brindlecoast/service/optimizer/runtime.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/optimizer/encoders_testing.hpp"
#include "brindlecoast/service/optimizer/phrases.hpp"
#include "brindlecoast/standalone/codec/native_runs.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "support/environment.hpp"

namespace brindlecoast::service::optimizer::runtime {
namespace {

using test_support::ScopedEnv;

TEST(RuntimeOptions, PhraseAcceleratorNeedsBothVariables) {
  struct Case {
    std::optional<std::string> library;
    std::optional<std::string> digest;
    bool used;
  };
  const Case cases[] = {
      {"/opt/a.so", "ab", true}, {"/opt/a.so", std::nullopt, false}, {std::nullopt, "ab", false},
      {"/opt/a.so", "", false},  {"", "ab", false},
  };
  for (const Case& c : cases) {
    const ScopedEnv library("PELMORA_NATIVE_LIBRARY", c.library);
    const ScopedEnv digest("PELMORA_NATIVE_SHA256", c.digest);
    const Options options = Options::from_environment();
    EXPECT_EQ(options.phrase_library, c.used ? "/opt/a.so" : "");
    EXPECT_EQ(options.phrase_sha256, c.used ? "ab" : "");
    // The environment fills the phrase pair alone; the line library pair arrives through
    // from_settings below.
    EXPECT_TRUE(options.native_library.empty());
  }
  config::Config config;
  config.native_library = "/opt/lines.so";
  config.native_library_sha256 = "cd";
  const Options from_settings = Options::from_settings(config.settings());
  EXPECT_EQ(from_settings.native_library, "/opt/lines.so");
  EXPECT_EQ(from_settings.native_sha256, "cd");
}

// One test, since a started runtime is process-wide.
TEST(Runtime, StartInstallsEveryPartOnceAndAFailedStartNothing) {
  const auto real = optimizer::testing::built_library("pelmora_native");
  const std::string wrong(64, '0');

  // The failing start has to come first: the null checks after it hold because no earlier start
  // has installed anything.
  Options bad;
  bad.native_library = real.path.string();
  bad.native_sha256 = wrong;
  EXPECT_THROW(Runtime::start(bad), core::InvalidValue);
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_EQ(standalone::codec::native_line_run_index(), nullptr);

  Options options;
  options.native_library = real.path.string();
  options.native_sha256 = real.sha256;
  options.phrase_library = real.path.string();
  options.phrase_sha256 = real.sha256;
  options.patterns = {.entries = 7, .bytes = 1u << 20};
  const Runtime& started = Runtime::start(options);
  EXPECT_EQ(Runtime::current(), &started);
  EXPECT_EQ(started.tokenizer().count("hello world"), standalone::codec::tokens("hello world"));
  ASSERT_NE(started.line_run_index(), nullptr);
  EXPECT_EQ(standalone::codec::native_line_run_index(), started.line_run_index());
  ASSERT_NE(started.phrase_index(), nullptr);
  EXPECT_EQ(optimizer::phrases::installed_native_phrase_index(), started.phrase_index());
  // Ten distinct patterns against a limit of 7 entries force the cache to drop some, which shows
  // the configured limit reached it.
  for (int i = 0; i < 10; ++i) patterns::compiled("runtime-" + std::to_string(i));
  EXPECT_LE(patterns::cache_stats().entries, 7u);

  // A phrase library that cannot serve leaves the portable ranking; the
  // codec keeps its accelerator when the new runtime configures none.
  Options later;
  later.phrase_library = real.path.string();
  later.phrase_sha256 = wrong;
  const Runtime& replaced = Runtime::start(later);
  EXPECT_EQ(replaced.phrase_index(), nullptr);
  EXPECT_EQ(optimizer::phrases::installed_native_phrase_index(), nullptr);
  // The first runtime is still used after its replacement, so the reference returned by start must
  // remain valid and the codec may go on pointing at its index.
  EXPECT_EQ(standalone::codec::native_line_run_index(), started.line_run_index());
  EXPECT_EQ(started.tokenizer().count("still usable"), 2u);
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::runtime
