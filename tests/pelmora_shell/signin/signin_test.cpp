// Sign-in and sign-out against the fake account service: the lines the user
// sees, the key file and the tenant beside it, what is sent with the key,
// and that no answer of the service can make the machine lose its old key
// or send a key where it must not go.

#include "pelmora_shell/signin.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/text.hpp"
#include "pelmora_shell/connect.hpp"
#include "support/environment.hpp"
#include "support/fake_account/fake_account.hpp"
#include "support/scratch.hpp"
#include "lines.hpp"

namespace pelmora_shell::signin {
namespace {

namespace core = brindlecoast::core;
using core::Json;
using test_support::FakeAccount;
using test_support::FakeReply;
using test_support::ScopedEnv;
using test_support::ScratchDir;
using test_support::read_file;
using test_support::write_file;

// The service's answer to a start request. An interval of 0 is raised to the 2 s floor by login,
// and an expiry of 0 gives a link that is already over, which ends login right after it has shown
// its instructions.
Json start_answer(const std::string& url = "https://example.invalid/d", double interval = 0, double expires = 30) {
  return Json::object({{"device_code", "D"},
                       {"user_code", "ABCDEF-123456"},
                       {"verification_url", url},
                       {"interval", interval},
                       {"expires_in", expires}});
}

// The key is passed on as given, so a test can wrap it in blanks or make it unusable.
Json approved(const std::string& key, const std::string& tenant = "acme") {
  return Json::object({{"status", "approved"}, {"key", key}, {"tenant", tenant}});
}

Json status(const char* state) { return Json::object({{"status", state}}); }

// Points the key file into a state folder that is not created here, so a test starts without one
// unless it makes it. Both display variables are unset, so no browser is offered by default. The
// scratch folder must stay declared before the environment members, because their initialisers use
// its path.
class SignIn : public testing::Test {
 protected:
  SignIn()
      : key_env_("PELMORA_KEY_FILE", (dir_ / "state" / "pilot.key").string()),
        display_("DISPLAY", std::nullopt),
        wayland_("WAYLAND_DISPLAY", std::nullopt) {}

  std::filesystem::path key() const { return dir_ / "state" / "pilot.key"; }

  // Runs login; the refusal's message, or "" on success.
  std::string run(std::ostringstream& out, std::vector<std::string>* opened = nullptr, bool open_ok = true) {
    LoginOptions options;
    // Stands in for the real browser launch: it records the address and answers whether the launch
    // worked, as the test chooses.
    options.opener = [opened, open_ok](const std::string& url) {
      if (opened != nullptr) opened->push_back(url);
      return open_ok;
    };
    try {
      // The two extra slashes must be dropped, or the routes recorded by the fake service would
      // not match.
      login(account_.url() + "//", out, options);
    } catch (const connect::CommandRefusal& refusal) {
      return refusal.what();
    }
    return "";
  }

  ScratchDir dir_;
  FakeAccount account_;
  ScopedEnv key_env_;
  ScopedEnv display_;
  ScopedEnv wayland_;
};

TEST_F(SignIn, LinksTheMachineAndReplacesTheOldKeyAfterTheNewOneIsWritten) {
  std::filesystem::create_directories(dir_ / "state");
  // The old file is made readable by others, so the 0600 checked below must be set by login and
  // cannot be carried over.
  write_file(key(), "K0");
  ::chmod(key().c_str(), 0644);
  // A marker left beside the key; a successful sign-in has to remove it.
  write_file(dir_ / "state" / "key.unlinked", "401");
  account_.script("/device/start", FakeReply::json(200, start_answer()));
  account_.script("/device/poll", FakeReply::json(200, status("pending")));
  // The blanks and the newline around the key must be gone before it is stored.
  account_.script("/device/poll", FakeReply::json(200, approved(" mg_N \n")));
  std::ostringstream out;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(run(out), "");
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(out.str(), testing_lines::kSignedIn);
  EXPECT_EQ(read_file(key()), "mg_N");
  struct stat info {};
  ASSERT_EQ(::stat(key().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(read_file(dir_ / "state" / "tenant"), "acme");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state" / "key.unlinked"));
  // Two polls with the 2 s floor between them, then the old key revoked.
  EXPECT_GE(took, 3.9);
  // One floor before each poll gives 2 + 2 = 4 s; the lower bound allows a little for clock
  // rounding, the upper one for a slow machine.
  EXPECT_LT(took, 8);
  std::vector<std::string> routes;
  for (const auto& request : account_.requests()) routes.push_back(request.target);
  // Revocation comes last. Were it sent before the new key is on disk, a failed write would leave
  // the machine with no working key.
  EXPECT_EQ(routes, (std::vector<std::string>{"/device/start", "/device/poll", "/device/poll", "/auth/key/revoke"}));
  const auto start = account_.requests_to("/device/start").at(0);
  const Json device = core::loads(start.body).at("device");
  EXPECT_EQ(device.as_string(), device_description());
  // The middle dot travels as the six ASCII characters of a JSON escape, while the decoded value
  // above equals the description itself.
  EXPECT_NE(start.body.find("\\u00b7"), std::string::npos) << start.body;
  EXPECT_EQ(account_.requests_to("/device/poll").at(0).body, R"({"device_code": "D"})");
  // The file holds mg_N by now, so login must have read the old key before it replaced the file.
  EXPECT_EQ(account_.requests_to("/auth/key/revoke").at(0).header("x-pelmora-key"), "K0");
}

TEST_F(SignIn, AStartThatFailsEndsWithItsMessage) {
  struct Case {
    FakeReply reply;
    std::string message;
  };
  // An answer of 200 does not suffice: a body without the needed fields, or one that is not an
  // object, gets the same message as a service that cannot be reached.
  const Case cases[] = {
      {FakeReply::json(429, Json::object()), start_error(429)},
      {FakeReply::json(503, Json::object()), start_error(503)},
      {FakeReply::json(404, Json::object()), "Could not start sign-in (the account service answered 404). Try again later."},
      {FakeReply::json(200, Json::object({{"user_code", "X"}})), start_error(std::nullopt)},
      {FakeReply::json(200, Json::array()), start_error(std::nullopt)},
  };
  for (const Case& c : cases) {
    account_.script("/device/start", c.reply);
    std::ostringstream out;
    EXPECT_EQ(run(out), c.message);
    // Nothing is shown until a usable start answer is in hand.
    EXPECT_EQ(out.str(), "");
  }
  // Spelled out once, because the table above takes this text from start_error itself and would
  // not notice a change in it.
  EXPECT_EQ(start_error(std::nullopt), "Could not reach Pelmora to start sign-in. Check your connection and try again.");
  EXPECT_TRUE(account_.requests_to("/device/poll").empty());
  EXPECT_FALSE(std::filesystem::exists(key()));
}

TEST_F(SignIn, AnswersThatAreNoApprovalLeaveTheOldKeyAlone) {
  std::filesystem::create_directories(dir_ / "state");
  write_file(key(), "K0");
  // The link lives for 5 s only, so a login that keeps polling after an unusable key soon ends
  // with the timeout message.
  account_.script("/device/start", FakeReply::json(200, start_answer("https://example.invalid/d", 0, 5)));
  for (const std::string& bad : std::vector<std::string>{"", " ", "a\r\nx-evil: 1", "caf\xc3\xa9", std::string(513, 'k')}) {
    account_.script("/device/poll", FakeReply::json(200, approved(bad)));
  }
  account_.script("/device/poll", FakeReply::json(200, status("expired")));
  std::ostringstream out;
  EXPECT_EQ(run(out), "Sign-in timed out. Run `pelmora login` again.");
  EXPECT_EQ(read_file(key()), "K0");
  EXPECT_TRUE(account_.requests_to("/auth/key/revoke").empty());
}

// Every 429 from the poll route lengthens the wait by 2 s: a storm of them
// never makes the polls come faster than the 2 s floor.
TEST_F(SignIn, EachTooManyRequestsAnswerSlowsThePollsByTwoSeconds) {
  account_.script("/device/start", FakeReply::json(200, start_answer()));
  account_.script("/device/poll", FakeReply::json(429, Json::object()));
  account_.script("/device/poll", FakeReply::json(200, approved("mg_N")));
  std::ostringstream out;
  // Starts as a text that run cannot be expected to return, so the check for an empty refusal
  // proves that the command finished.
  std::string refusal = "not run";
  // Login blocks while it waits, so it runs beside the test, which watches the polls arrive. The
  // stream and the refusal belong to that thread until the join.
  std::thread command([&] { refusal = run(out); });
  const auto began = std::chrono::steady_clock::now();
  std::vector<double> polls;
  while (polls.size() < 2 && std::chrono::steady_clock::now() - began < std::chrono::seconds(20)) {
    // Notes the arrival time of at most one new poll in each pass, with a precision of about the
    // 10 ms sleep. The loop gives up after 20 s, so a login that never polls cannot hang it.
    if (account_.requests_to("/device/poll").size() > polls.size()) {
      polls.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  command.join();
  EXPECT_EQ(refusal, "");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_GT(polls[0], 1.8);
  // The first wait is the 2 s floor, and the 429 makes the next one 2 + 2 = 4 s, so the gap must
  // lie around 4.
  EXPECT_GT(polls[1] - polls[0], 3.8);
  EXPECT_LT(polls[1] - polls[0], 5.5);
  EXPECT_EQ(read_file(key()), "mg_N");
}

TEST_F(SignIn, AnExpiredLinkSendsNoPoll) {
  // The link has expired before the first wait is over, so the start request is the only one sent.
  account_.script("/device/start", FakeReply::json(200, start_answer("https://example.invalid/d", 0, 0)));
  std::ostringstream out;
  EXPECT_EQ(run(out), "Sign-in timed out. Run `pelmora login` again.");
  EXPECT_TRUE(account_.requests_to("/device/poll").empty());
}

TEST_F(SignIn, OnlyASafeAddressReachesTheBrowserAndOnlyPrintableTextIsShown) {
  // Overrides the unset value of the fixture for this test; without a display the allowed
  // addresses would not be opened either.
  const ScopedEnv display("DISPLAY", ":0");
  struct Case {
    std::string url;
    bool opens;
  };
  // Addresses with https are opened, and plain http only on the loopback host. A text such as -oX
  // must not get through, since a launcher could take it for an option.
  const Case cases[] = {
      {"https://example.invalid/d", true},
      {"http://127.0.0.1:9/d", true},
      {"-oX", false},
      {"http://example.invalid/d", false},
      {"file:///etc/passwd", false},
  };
  for (const Case& c : cases) {
    Json answer = start_answer(c.url, 0, 0);
    // Holds an escape character, which would start a terminal control sequence. Only that
    // character is dropped and the printable rest stays, so the code is shown as AB[2JCD.
    answer.as_object().set("user_code", "AB\x1b[2JCD");
    account_.script("/device/start", FakeReply::json(200, answer));
    std::vector<std::string> opened;
    std::ostringstream out;
    // The returned timeout refusal is ignored: the expiry of 0 merely ends the run once the lines
    // of interest are printed.
    run(out, &opened);
    EXPECT_EQ(opened.size(), c.opens ? 1u : 0u) << c.url;
    // The wording follows what happened, so a page that was not opened is never reported as
    // opened.
    EXPECT_NE(out.str().find(c.opens ? " (opened in your browser)" : " on any device with a browser"),
              std::string::npos)
        << c.url;
    EXPECT_NE(out.str().find("Enter this code:  AB[2JCD\n"), std::string::npos) << out.str();
  }
  // A launch that fails is no opened page.
  account_.script("/device/start", FakeReply::json(200, start_answer("https://example.invalid/d", 0, 0)));
  std::ostringstream out;
  run(out, nullptr, false);
  EXPECT_NE(out.str().find(" on any device with a browser"), std::string::npos);
}

TEST_F(SignIn, AKeyFolderThatCannotBeWrittenKeepsTheOldKeyWorking) {
  // Root may write into the folder whatever its mode, so the failure this test needs would not
  // occur.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  std::filesystem::create_directories(dir_ / "state");
  // The folder then loses its write permission, which stops files from being created or renamed in
  // it, while the old key in it stays readable.
  write_file(key(), "K0");
  ::chmod((dir_ / "state").c_str(), 0500);
  account_.script("/device/start", FakeReply::json(200, start_answer()));
  account_.script("/device/poll", FakeReply::json(200, approved("mg_N")));
  std::ostringstream out;
  EXPECT_NE(run(out), "");
  ::chmod((dir_ / "state").c_str(), 0700);
  // Write access is back by now, which also lets the scratch folder be removed at the end.
  EXPECT_EQ(read_file(key()), "K0");
  // The new key never reached the disk, so the old one must stay valid at the service.
  EXPECT_TRUE(account_.requests_to("/auth/key/revoke").empty());
}

TEST(DeviceDescription, IsCutAtOneHundredTwentyCodePoints) {
  const std::string text = device_description();
  // Counted in code points, not bytes: the middle dot is one code point but two bytes in UTF-8.
  EXPECT_LE(core::text::to_code_points(text).size(), 120u);
  EXPECT_NE(text.find(" \u00b7 pelmora-desktop/"), std::string::npos) << text;
}

class SignOut : public testing::Test {
 protected:
  SignOut() : key_env_("PELMORA_KEY_FILE", (dir_ / "pilot.key").string()) {}
  // Runs logout and returns the lines it reports. An empty gateway means the fake service, and the
  // optional result receives whether the key was revoked.
  std::vector<std::string> lines(bool* result = nullptr, std::string gateway = "") {
    std::vector<std::string> out;
    const bool revoked =
        logout(gateway.empty() ? account_.url() : gateway, [&](const std::string& line) { out.push_back(line); });
    if (result != nullptr) *result = revoked;
    return out;
  }
  ScratchDir dir_;
  FakeAccount account_;
  ScopedEnv key_env_;
};

TEST_F(SignOut, RevokesThenDeletesAndSaysWhichHappened) {
  const std::string revoked = "Signed out: this machine's key was revoked and deleted.";
  const std::string offline =
      "Signed out on this machine: the key was deleted here, but Pelmora could not be reached to revoke it "
      "(offline?). Nothing on this machine can use it.";
  // Built by hand, since FakeReply::json would give it a JSON body.
  FakeReply empty;
  empty.status = 200;
  struct Case {
    const char* name;
    std::optional<FakeReply> reply;
    std::string first;
  };
  // A 200 counts as revoked with an empty body or a true flag, but not with a false flag or a body
  // that is no object. A 401 or 403 counts too, as the service then no longer accepts the key. A
  // 404 or 204 proves nothing, so the user is told that the key was only deleted here.
  const Case cases[] = {
      {"revoked", FakeReply::json(200, Json::object({{"revoked", true}})), revoked},
      {"empty body", empty, revoked},
      {"not revoked", FakeReply::json(200, Json::object({{"revoked", false}})), offline},
      {"204", FakeReply::json(204, Json::object()), offline},
      {"401", FakeReply::json(401, Json::object()), revoked},
      {"403", FakeReply::json(403, Json::object()), revoked},
      {"404", FakeReply::json(404, Json::object({{"error", Json::object({{"type", "unknown_key"}})}})), offline},
      {"not JSON", FakeReply::json(200, Json("x")), offline},
  };
  for (const Case& c : cases) {
    // Written anew in each round because logout deletes all three files. The newline must be
    // trimmed, as the header checked at the end is a bare K.
    write_file(dir_ / "pilot.key", "K\n");
    write_file(dir_ / "key.unlinked", "401");
    write_file(dir_ / "tenant", "acme");
    if (c.reply) account_.script("/auth/key/revoke", *c.reply);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           c.first, "New `pelmora run` sessions are still optimized, with the signed-out defaults; "
                                    "`pelmora login` links this machine to your account again."}))
        << c.name;
    // The local files go whatever the service answered; only the first line of the report differs.
    for (const char* name : {"pilot.key", "key.unlinked", "tenant"}) {
      EXPECT_FALSE(std::filesystem::exists(dir_ / name)) << c.name << " " << name;
    }
  }
  for (const auto& request : account_.requests_to("/auth/key/revoke")) {
    EXPECT_EQ(request.header("x-pelmora-key"), "K");
    EXPECT_EQ(request.body, "{}");
  }
}

TEST_F(SignOut, WithoutAKeyNothingIsSent) {
  for (const char* content : {"", " \n"}) {
    write_file(dir_ / "key.unlinked", "403");
    // The empty string means that no key file is made at all, while the other round leaves a file
    // with only white space. Both count as not signed in.
    if (*content != '\0') write_file(dir_ / "pilot.key", content);
    // Starts as true, so the false below must come from logout.
    bool result = true;
    EXPECT_EQ(lines(&result), (std::vector<std::string>{"Not signed in on this machine; nothing to sign out of."}));
    EXPECT_FALSE(result);
    // Leftovers are cleared even when there is no key to revoke.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "key.unlinked"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "pilot.key"));
  }
  EXPECT_TRUE(account_.requests().empty());
}

TEST_F(SignOut, RevocationNeverSendsAKeyWhereItMustNotGo) {
  struct Case {
    const char* name;
    std::string key;
    std::string gateway;
  };
  // The word URL is replaced in the loop by the fake service's address. That case aims at a
  // service that would answer, so its refusal must come from the line break in the key.
  const Case cases[] = {
      {"empty key", "", "http://127.0.0.1:1"},
      {"header injection", "a\r\nx-evil: 1", "URL"},
      {"bare word", "K", "account"},
      {"plain http elsewhere", "K", "http://192.0.2.1:1"},
      {"another scheme", "K", "ftp://127.0.0.1:1"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(revoke_key(c.key, c.gateway == "URL" ? account_.url() : c.gateway, 1)) << c.name;
  }
  EXPECT_TRUE(account_.requests().empty());
  // Extra slashes at the end of the address are dropped, so the route still begins with a single
  // one.
  EXPECT_TRUE(revoke_key("K", account_.url() + "///"));
  EXPECT_EQ(account_.requests().at(0).target, "/auth/key/revoke");
  // Nothing listens: false at once.
  EXPECT_FALSE(revoke_key("K", "http://127.0.0.1:1", 1));
}

TEST_F(SignOut, ForgetKeyListsWhatItDeleted) {
  EXPECT_TRUE(forget_key().empty());
  write_file(dir_ / "key.unlinked", "401");
  // Only files that were really there are listed, not each name that was tried.
  EXPECT_EQ(forget_key(), (std::vector<std::filesystem::path>{dir_ / "key.unlinked"}));
  // A key that cannot be deleted (a non-empty folder in its place) is
  // skipped; the rest still goes.
  std::filesystem::create_directories(dir_ / "pilot.key" / "x");
  write_file(dir_ / "key.unlinked", "401");
  write_file(dir_ / "tenant", "acme");
  // The comparison includes the order: the marker comes before the tenant.
  EXPECT_EQ(forget_key(), (std::vector<std::filesystem::path>{dir_ / "key.unlinked", dir_ / "tenant"}));
}

}  // namespace
}  // namespace pelmora_shell::signin
