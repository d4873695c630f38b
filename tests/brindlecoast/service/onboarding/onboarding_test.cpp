// pelmora-setup's preview, install and rollback on real files: what the
// plan holds, what the install writes and in which order, what a rollback
// gives back, and every refusal, which writes nothing.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/onboarding.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
namespace onboarding = brindlecoast::service::onboarding;
using brindlecoast::core::Json;
using brindlecoast::core::loads;

// A loopback address may use plain http, while the refusal cases below show that other hosts must
// use https.
const std::string kUrl = "http://127.0.0.1:8825";

// The mask keeps the permission bits together with set-id and sticky. The struct starts zeroed, so
// a path that cannot be read gives mode 0 and fails a comparison with 0600.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

// Manifests lie in the same folder as the configuration and are found by the middle part of their
// name. The folder must exist, since the iterator throws otherwise.
std::vector<fs::path> manifests(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().find(".pelmora-backup-") != std::string::npos) out.push_back(entry.path());
  }
  return out;
}

// Turns a refusal into its message so that it can be compared. An empty result means the action
// was accepted; exceptions of another type pass through and fail the test.
std::string refusal(const std::function<void()>& action) {
  try {
    action();
  } catch (const brindlecoast::core::InvalidValue& error) {
    return error.what();
  }
  return "";
}

TEST(Onboarding, InstallsIntoANewFileAndRollsBackToNone) {
  test_support::ScratchDir dir("pelmora-setup-");
  // The folder "deep" does not exist yet, so the install has to create it as well as the file.
  const fs::path config = dir / "deep" / "c.json";
  const Json plan = onboarding::preview(config, kUrl, std::string("/opt/pelmora/bin/pelmora-setup"));
  EXPECT_EQ(plan.at("schema").as_string(), "pelmora.install.v1");
  // Only the scratch folder can be resolved, as the rest is not there yet. Resolving it matters
  // where the temporary folder is itself reached through a link.
  EXPECT_EQ(plan.at("path").as_string(), (fs::canonical(dir.path()) / "deep" / "c.json").string());
  EXPECT_FALSE(plan.at("before_exists").as_bool());
  EXPECT_EQ(plan.at("before").as_string(), "");
  // A missing file is hashed as empty text. Only before_exists tells it from a file of zero bytes,
  // and the rollback depends on that difference.
  EXPECT_EQ(plan.at("before_sha256").as_string(), brindlecoast::core::sha256_hex(""));
  EXPECT_FALSE(plan.at("secrets_embedded").as_bool());
  EXPECT_EQ(plan.at("after").as_string(),
            "{\n  \"mcpServers\": {\n    \"pelmora\": {\n      \"command\": \"/opt/pelmora/bin/pelmora-setup\",\n"
            "      \"args\": [\n        \"-m\",\n        \"brindlecoast.service.relay\",\n        \"--url\",\n"
            "        \"http://127.0.0.1:8825\"\n      ]\n    }\n  }\n}\n");
  EXPECT_FALSE(fs::exists(config.parent_path()));  // preview writes nothing

  const Json installed = onboarding::install(plan);
  EXPECT_EQ(test_support::read_file(config), plan.at("after").as_string());
  // The configuration and the manifest, which holds a copy of the old contents, can be read and
  // written by their owner only.
  EXPECT_EQ(mode_of(config), 0600u);
  const fs::path manifest = installed.at("rollback_manifest").as_string();
  EXPECT_EQ(manifests(config.parent_path()), std::vector<fs::path>{manifest});
  EXPECT_EQ(mode_of(manifest), 0600u);
  const std::string stored = test_support::read_file(manifest);
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  // The manifest records the hash of what was installed. The rollback compares the file with it to
  // see whether anyone has changed the file since.
  EXPECT_EQ(loads(stored).at("after_sha256").as_string(), brindlecoast::core::sha256_hex(plan.at("after").as_string()));

  EXPECT_EQ(onboarding::rollback(manifest).at("restored").as_string(), config.string());
  // There was no file before the install, so going back means removing it, not leaving an empty
  // one.
  EXPECT_FALSE(fs::exists(config));
  EXPECT_TRUE(fs::exists(manifest));
  // The manifest remains after use, but the file it describes is gone and no longer matches the
  // recorded hash, so a second rollback is refused.
  EXPECT_EQ(refusal([&] { onboarding::rollback(manifest); }),
            "Configuration changed since install; preserve newer changes");
}

// An existing file: everything else in it stays as written (order, numbers,
// non-ASCII text), and a rollback brings its exact bytes back.
TEST(Onboarding, KeepsTheRestOfTheFileAndRestoresItsBytes) {
  test_support::ScratchDir dir("pelmora-setup-");
  const fs::path config = dir / "c.json";
  // The numbers are chosen to show a careless rewrite: parsed to a double and printed again, 1.50
  // would lose its zero and 1e5 its form.
  const std::string original = "{\"z\": 1.50, \"big\": 1e5, \"name\": \"Zoë\",\n \"mcpServers\": {\"other\": {}}}";
  test_support::write_file(config, original);
  ::chmod(config.c_str(), 0644);
  const Json plan = onboarding::preview(config, kUrl, std::string("/x"), std::string("rel/key"));
  const std::string& after = plan.at("after").as_string();
  // The layout is redone with two-space indents, but each value keeps its spelling. The new entry
  // goes after the servers already listed.
  EXPECT_TRUE(after.starts_with("{\n  \"z\": 1.50,\n  \"big\": 1e5,\n  \"name\": \"Zoë\",\n  \"mcpServers\": {\n"
                                "    \"other\": {},\n    \"pelmora\": {"))
      << after;
  // A relative key path is made absolute against the current folder, since the written command may
  // later be started from another one.
  EXPECT_NE(after.find("\"--key-file\",\n        \"" + (fs::current_path() / "rel" / "key").string() + "\""),
            std::string::npos)
      << after;
  // The plan holds the file's own bytes and not a reprint of the parsed JSON. The rollback could
  // not restore the original one-line layout without them.
  EXPECT_EQ(plan.at("before").as_string(), original);
  const Json installed = onboarding::install(plan);
  EXPECT_NE(test_support::read_file(installed.at("rollback_manifest").as_string()).find("Zoë"), std::string::npos);
  onboarding::rollback(installed.at("rollback_manifest").as_string());
  EXPECT_EQ(test_support::read_file(config), original);

  // An equal entry (members in another order), null or empty is replaced;
  // one with anything more is another profile.
  const std::string entry = R"({"args":["-m","brindlecoast.service.relay","--url",")" + kUrl + R"("],"command":"/x"})";
  // The first entry equals what the preview would write for the same command and URL, with its
  // members swapped. The others hold nothing that could be lost.
  for (const std::string& existing : {entry, std::string("null"), std::string("{}"), std::string("\"\"")}) {
    test_support::write_file(config, R"({"mcpServers":{"pelmora":)" + existing + "}}");
    EXPECT_NO_THROW(onboarding::preview(config, kUrl, std::string("/x"))) << existing;
  }
  // The added env and the different args could be someone's own settings, so the preview stops
  // instead of replacing them.
  test_support::write_file(config, R"({"mcpServers":{"pelmora":{"command":"/x","args":[],"env":{}}}})");
  EXPECT_EQ(refusal([&] { onboarding::preview(config, kUrl, std::string("/x")); }),
            "Existing Pelmora profile differs; choose an explicit migration after review");
}

TEST(Onboarding, RefusesWithoutWritingAnything) {
  test_support::ScratchDir dir("pelmora-setup-");
  const fs::path config = dir / "c.json";
  struct Case {
    std::string content;  // "-": no file
    std::string url;
    std::string message;
  };
  // The file of 1,000,001 spaces is one byte over the limit, and its message shows that the size
  // is checked before the contents are parsed. The valid "{}" in the URL cases leaves the address
  // as the only reason to refuse.
  const std::vector<Case> cases = {
      {"[]", kUrl, "Unsupported client configuration schema"},
      {R"({"mcpServers":[]})", kUrl, "Unsupported client configuration schema"},
      {std::string(1000001, ' '), kUrl, "Configuration size limit"},
      {"{}", "http://h.example", "Remote gateways must use HTTPS"},
      {"{}", "http://testserver", "Remote gateways must use HTTPS"},
      {"{}", "https://h.example/?q=1", "A valid gateway origin is required"},
      {"{}", "https://user:pw@h.example", "A valid gateway origin is required"},
      {"{}", "https://h.example/#f", "A valid gateway origin is required"},
      {"{}", "ftp://h.example", "A valid gateway origin is required"},
  };
  for (const Case& c : cases) {
    test_support::write_file(config, c.content);
    EXPECT_EQ(refusal([&] { onboarding::preview(config, c.url); }), c.message) << c.url;
    EXPECT_EQ(test_support::read_file(config), c.content);
  }
  // Exactly at the limit is accepted.
  test_support::write_file(config, "{}" + std::string(1000000 - 2, ' '));
  // "{}" and 999,998 spaces make exactly 1,000,000 bytes.
  EXPECT_NO_THROW(onboarding::preview(config, kUrl));
  // A zero-byte file is an empty object that exists.
  test_support::write_file(config, "");
  // The text before the install is "" here, as it is for a missing file, but before_exists is
  // true. The rollback therefore writes a zero-byte file back where it would otherwise remove one.
  const Json empty = onboarding::preview(config, kUrl);
  EXPECT_TRUE(empty.at("before_exists").as_bool());
  const Json installed = onboarding::install(empty);
  onboarding::rollback(installed.at("rollback_manifest").as_string());
  EXPECT_TRUE(fs::exists(config));
  EXPECT_EQ(test_support::read_file(config), "");

  // The configuration named through a link is refused; through a linked
  // folder it is accepted and named by its real place.
  fs::create_symlink(config, dir / "link.json");
  // Replacing a file by its link's name could put a plain file where the link was, so the caller
  // has to name the real path.
  EXPECT_EQ(refusal([&] { onboarding::preview(dir / "link.json", kUrl); }),
            "Configuration symlinks require an explicit resolved path");
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  // The plan must hold the real folder, so that an alias pointed elsewhere later does not change
  // which file is meant. The configuration itself need not exist for this.
  EXPECT_EQ(onboarding::preview(dir / "alias" / "c.json", kUrl).at("path").as_string(),
            (fs::canonical(dir / "real") / "c.json").string());
}

// The compare-and-swap on both sides: an edit after the preview stops the
// install before the manifest is written; an edit after the install stops
// the rollback.
TEST(Onboarding, NeverOverwritesALaterChange) {
  test_support::ScratchDir dir("pelmora-setup-");
  const fs::path config = dir / "c.json";
  test_support::write_file(config, "{}");
  // The plan remembers the contents "{}", and the install compares the file with them before it
  // writes.
  const Json plan = onboarding::preview(config, kUrl);
  test_support::write_file(config, R"({"edited": true})");
  EXPECT_EQ(refusal([&] { onboarding::install(plan); }), "Configuration changed after preview");
  // No manifest may remain from a refused install, because it would describe a change that never
  // took place.
  EXPECT_TRUE(manifests(dir.path()).empty());
  EXPECT_EQ(test_support::read_file(config), R"({"edited": true})");

  // A new preview takes the edited contents as its starting point, so the same install now goes
  // through.
  const Json installed = onboarding::install(onboarding::preview(config, kUrl));
  test_support::write_file(config, "{\"client\": \"rewrote it\"}");
  EXPECT_EQ(refusal([&] { onboarding::rollback(installed.at("rollback_manifest").as_string()); }),
            "Configuration changed since install; preserve newer changes");
  // The refused rollback must leave the newer contents alone, even though the manifest holds older
  // ones it could restore.
  EXPECT_EQ(test_support::read_file(config), "{\"client\": \"rewrote it\"}");
}

// Killed at any moment while it writes, the file is the old one or the new
// one, never a mix, and at most the temporary file is left behind.
TEST(Onboarding, AnAtomicWriteKilledMidwayLeavesOldOrNew) {
  test_support::ScratchDir dir("pelmora-setup-");
  const fs::path target = dir / "c.json";
  // The two contents differ in both letter and length, so a cut-off or mixed file equals neither.
  // Their size makes each write last longer, which gives the kill more chance to land inside one.
  const std::string old_bytes(200000, 'o');
  const std::string new_bytes(300000, 'n');
  test_support::write_file(target, old_bytes);
  // The pause before the kill grows from 1,000 to 14,300 microseconds over the twenty rounds, so
  // the writes are cut at different moments.
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      // The child never leaves this loop, so it cannot return into the test framework and run the
      // remaining tests a second time. Only the kill ends it, and SIGKILL gives it no chance to
      // clean up.
      for (;;) {
        onboarding::atomic_write(target, new_bytes);
        onboarding::atomic_write(target, old_bytes);
      }
    }
    ::usleep(static_cast<useconds_t>(1000 + round * 700));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Read only after waitpid, when the child is surely gone. Otherwise a last rename could still
    // change the file between the kill and the read.
    const std::string now = test_support::read_file(target);
    // Either content is right, and the next round starts from whichever is there. A temporary file
    // left by an earlier kill must not get in the way of later writes.
    EXPECT_TRUE(now == old_bytes || now == new_bytes) << round << ": " << now.size() << " bytes";
  }
}

TEST(Onboarding, CommandLineStatuses) {
  test_support::ScratchDir dir("pelmora-setup-");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string config = (dir / "c.json").string();
  // Status 2 stands for a wrong command line and 1 for a request that was refused. A rollback
  // without its manifest counts as the latter. An empty --config is treated like a missing one.
  const std::vector<Case> cases = {
      {{"rollback"}, 1, "--manifest required"},
      {{"preview", "--config", config}, 2, "--config and --url required"},
      {{"preview", "--url", kUrl, "--config", ""}, 2, "--config and --url required"},
      {{"remove", "--config", config, "--url", kUrl}, 2, "invalid choice"},
      {{"preview", "--config", config, "--url", "http://h.example"}, 1, "Remote gateways must use HTTPS"},
      {{"preview", "--config", config, "--url", kUrl}, 0, ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(onboarding::main(c.args, out, err), c.status) << c.args[0];
    // The messages go to the error stream. An empty expected text is found in any output, so for
    // the successful preview the status is what counts.
    EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
  }
  // The printed plan escapes what is not ASCII.
  test_support::write_file(dir / "c.json", R"({"name": "Zoë"})");
  std::ostringstream out, err;
  ASSERT_EQ(onboarding::main({"preview", "--config", config, "--url", kUrl}, out, err), 0) << err.str();
  // The output holds the six characters of the escape, not the letter itself, while the manifest
  // keeps such text as it is.
  EXPECT_NE(out.str().find("Zo\\u00eb"), std::string::npos);
  EXPECT_TRUE(out.str().starts_with("{\n  \"schema\": \"pelmora.install.v1\",\n"));
  EXPECT_TRUE(out.str().ends_with("}\n"));
  EXPECT_FALSE(fs::exists(dir / "c.json.pelmora-backup"));
}

}  // namespace
