/*
 * Checks where the key file and the state folder are looked for, given HOME, PELMORA_KEY_FILE and
 * PELMORA_HOME. The state folder follows its own variable first and otherwise the folder of the
 * key file.
 */
#include "pelmora_shell/home.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/environment.hpp"

namespace pelmora_shell::home {
namespace {

using test_support::ScopedEnv;

struct Case {
  const char* name;
  // An empty optional leaves the variable unset, while empty text sets it to nothing; both must
  // give the same paths.
  std::optional<std::string> key_file;
  std::optional<std::string> state;
  std::string want_key;
  std::string want_home;
};

TEST(HomeTest, KeyFileAndStateFolderFollowOneRule) {
  const Case cases[] = {
      {"neither set", std::nullopt, std::nullopt, "/u/.pelmora/pilot.key", "/u/.pelmora"},
      {"empty values are unset", "", "", "/u/.pelmora/pilot.key", "/u/.pelmora"},
      {"state folder moves alone", std::nullopt, "/x", "/u/.pelmora/pilot.key", "/x"},
      {"key file elsewhere carries the state", "/k/dev.key", std::nullopt, "/k/dev.key", "/k"},
      {"both set", "/k/dev.key", "/x", "/k/dev.key", "/x"},
      {"key file name alone", "dev.key", "", "dev.key", "."},
      {"no tilde expansion", "~/k", std::nullopt, "~/k", "~"},
  };
  const ScopedEnv home("HOME", std::string("/u"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, so no value carries over to the next.
    const ScopedEnv key("PELMORA_KEY_FILE", c.key_file);
    const ScopedEnv state("PELMORA_HOME", c.state);
    EXPECT_EQ(key_path().string(), c.want_key);
    EXPECT_EQ(pelmora_home().string(), c.want_home);
  }
}

TEST(HomeTest, EmptyHomeFallsBackToTheAccount) {
  // With all three variables empty or unset, the paths can rest only on the account's own home
  // folder.
  const ScopedEnv home("HOME", std::string(""));
  const ScopedEnv key("PELMORA_KEY_FILE", std::nullopt);
  const ScopedEnv state("PELMORA_HOME", std::nullopt);
  // Never the working folder: an empty HOME must not turn into ".pelmora".
  EXPECT_TRUE(user_home().is_absolute());
  EXPECT_TRUE(key_path().is_absolute());
}

}  // namespace
}  // namespace pelmora_shell::home
