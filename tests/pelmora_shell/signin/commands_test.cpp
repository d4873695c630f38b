// `pelmora login`, `pelmora logout` and `pelmora status` as a user runs them:
// this build's bin/pelmora in a scratch home with nothing of the test's own
// environment, against the fake account service. What is printed, on which
// stream, the exit status, the key file and what reached the service.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "support/fake_account/fake_account.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"
#include "lines.hpp"

namespace {

namespace fs = std::filesystem;
using brindlecoast::core::Json;
using test_support::FakeAccount;
using test_support::FakeReply;
using test_support::read_file;
using test_support::write_file;
using Clock = std::chrono::steady_clock;

const char* const kFreshStatus =
    "account: not signed in (`pelmora login`)\n"
    "sessions: 0 running `pelmora run`\n"
    "optimization: on, Pelmora's default settings for Claude Code and Codex; not signed in, so sessions use the "
    "signed-out defaults and their savings stay on this machine until you sign in\n"
    "today: 0 requests, 0 tokens saved\n";
const char* const kNotSignedIn = "Not signed in on this machine; nothing to sign out of.\n";

class SignInCommands : public testing::Test {
 protected:
  fs::path home() const { return scratch_ / "home"; }
  fs::path key() const { return home() / ".pelmora" / "pilot.key"; }

  // bin/pelmora with only PATH and HOME set: no display, no key or state
  // folder of the test's own.
  test_support::ProcessResult pelmora(const std::vector<std::string>& args) const {
    fs::create_directories(home());
    std::vector<std::string> argv{"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home().string(),
                                  test_support::built_executable("bin/pelmora")};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_process(argv);
  }

  test_support::ScratchDir scratch_{"pelmora-signin-commands-"};
  FakeAccount account_;
};

TEST_F(SignInCommands, LoginLinksTheMachineAndStatusAndLogoutFollow) {
  fs::create_directories(key().parent_path());
  write_file(key(), "K0");
  account_.script("/device/start",
                  FakeReply::json(200, Json::object({{"device_code", "D"},
                                                     {"user_code", "ABCDEF-123456"},
                                                     {"verification_url", "https://example.invalid/d"},
                                                     {"interval", 0},
                                                     {"expires_in", 30}})));
  account_.script("/device/poll", FakeReply::json(200, Json::object({{"status", "pending"}})));
  account_.script("/device/poll",
                  FakeReply::json(200, Json::object({{"status", "approved"}, {"key", " mg_N \n"}, {"tenant", "acme"}})));

  // The moments the polls arrive, watched while the command waits.
  test_support::ProcessResult login;
  std::thread command([&] { login = pelmora({"login", "--url", account_.url() + "/"}); });
  const Clock::time_point began = Clock::now();
  std::vector<double> polls;
  while (polls.size() < 2 && Clock::now() - began < std::chrono::seconds(20)) {
    if (account_.requests_to("/device/poll").size() > polls.size()) {
      polls.push_back(std::chrono::duration<double>(Clock::now() - began).count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  command.join();

  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(login.out, pelmora_shell::signin::testing_lines::kSignedIn);
  EXPECT_EQ(login.err, "");
  EXPECT_EQ(read_file(key()), "mg_N");
  struct stat info {};
  ASSERT_EQ(::stat(key().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  // The interval of 0 is held at the 2 s floor: one floor to the first
  // poll, one more to the second.
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_GT(polls[1] - polls[0], 1.8);
  EXPECT_LT(polls[1] - polls[0], 3.5);
  std::vector<std::string> routes;
  for (const auto& request : account_.requests()) routes.push_back(request.target);
  EXPECT_EQ(routes, (std::vector<std::string>{"/device/start", "/device/poll", "/device/poll", "/auth/key/revoke"}));
  EXPECT_EQ(account_.requests_to("/auth/key/revoke").at(0).header("x-pelmora-key"), "K0");

  const auto status = pelmora({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out,
            "account: acme\n"
            "sessions: 0 running `pelmora run`\n"
            "optimization: on, Pelmora's default settings for Claude Code and Codex\n"
            "today: 0 requests, 0 tokens saved\n");

  const auto logout = pelmora({"logout", "--url", account_.url()});
  EXPECT_EQ(logout.status, 0) << logout.err;
  EXPECT_EQ(logout.out,
            "Signed out: this machine's key was revoked and deleted.\n"
            "New `pelmora run` sessions are still optimized, with the signed-out defaults; `pelmora login` links "
            "this machine to your account again.\n");
  EXPECT_EQ(account_.requests_to("/auth/key/revoke").back().header("x-pelmora-key"), "mg_N");
  EXPECT_FALSE(fs::exists(key()));
  EXPECT_FALSE(fs::exists(key().parent_path() / "tenant"));

  const auto again = pelmora({"logout", "--url", account_.url()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, kNotSignedIn);
  EXPECT_EQ(account_.requests_to("/auth/key/revoke").size(), 2u);
  EXPECT_EQ(pelmora({"status"}).out, kFreshStatus);
}

TEST_F(SignInCommands, AFreshHomeShowsFourLinesAndHasNothingToSignOutOf) {
  const auto status = pelmora({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, kFreshStatus);
  EXPECT_EQ(status.err, "");
  const auto logout = pelmora({"logout", "--url", account_.url()});
  EXPECT_EQ(logout.status, 0) << logout.err;
  EXPECT_EQ(logout.out, kNotSignedIn);
  EXPECT_EQ(logout.err, "");
  EXPECT_TRUE(account_.requests().empty());
  EXPECT_FALSE(fs::exists(key()));
}

// A start the service refuses ends the command with its message alone on
// standard error and status 1, and leaves the old key as it was.
TEST_F(SignInCommands, ARefusedStartEndsWithStatusOneAndKeepsTheOldKey) {
  fs::create_directories(key().parent_path());
  write_file(key(), "K0");
  const std::pair<int, std::string> cases[] = {
      {429, "Too many sign-in attempts; wait a minute, then run `pelmora login` again.\n"},
      {503,
       "Pelmora's account service is unavailable right now; your agent still works directly (`pelmora run "
       "claude` starts it on the direct API). Try `pelmora login` again later.\n"},
      {404, "Could not start sign-in (the account service answered 404). Try again later.\n"},
  };
  for (const auto& [code, message] : cases) {
    account_.script("/device/start", FakeReply::json(code, Json::object()));
    const auto login = pelmora({"login", "--url", account_.url()});
    EXPECT_EQ(login.status, 1) << code;
    EXPECT_EQ(login.out, "") << code;
    EXPECT_EQ(login.err, message) << code;
  }
  EXPECT_EQ(read_file(key()), "K0");
  EXPECT_TRUE(account_.requests_to("/device/poll").empty());
}

// Ctrl-C while the command waits for approval, and a new key that cannot be
// written (a file size limit of 0 fails the write with EFBIG even for root,
// which no folder mode stops): the old key stays, and is neither revoked nor
// replaced.
TEST_F(SignInCommands, AnInterruptedOrFailedSignInKeepsTheOldKey) {
  fs::create_directories(key().parent_path());
  write_file(key(), "K0");
  const Json start = Json::object({{"device_code", "D"},
                                   {"user_code", "ABCDEF-123456"},
                                   {"verification_url", "https://example.invalid/d"},
                                   {"interval", 0},
                                   {"expires_in", 60}});

  // The link stays pending (the service's own answer) until the interrupt.
  account_.script("/device/start", FakeReply::json(200, start));
  const fs::path log = scratch_ / "login.out";
  const pid_t login = test_support::start_process(
      {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home().string(),
       test_support::built_executable("bin/pelmora"), "login", "--url", account_.url()},
      log.string());
  ASSERT_GT(login, 0);
  ASSERT_TRUE(test_support::wait_until([&] { return !account_.requests_to("/device/poll").empty(); },
                                       std::chrono::seconds(20)))
      << read_file(log);
  ASSERT_EQ(::kill(login, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(login, &status, 0), login);
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(log);
  EXPECT_EQ(read_file(key()), "K0");

  account_.script("/device/start", FakeReply::json(200, start));
  account_.script("/device/poll",
                  FakeReply::json(200, Json::object({{"status", "approved"}, {"key", "mg_N"}, {"tenant", "acme"}})));
  const auto full = test_support::run_process(
      {"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$@\"", "login", "/usr/bin/env", "-i",
       "PATH=/usr/bin:/bin", "HOME=" + home().string(), test_support::built_executable("bin/pelmora"), "login",
       "--url", account_.url()});
  EXPECT_EQ(full.status, 1) << full.out << full.err;
  EXPECT_NE(full.err.find("File too large"), std::string::npos) << full.err;
  EXPECT_EQ(read_file(key()), "K0");
  EXPECT_FALSE(fs::exists(key().parent_path() / "tenant"));
  EXPECT_TRUE(account_.requests_to("/auth/key/revoke").empty());
  // Nothing half-written is left beside the key.
  for (const auto& entry : fs::directory_iterator(key().parent_path())) {
    EXPECT_EQ(entry.path().filename(), "pilot.key") << entry.path();
  }
}

}  // namespace
