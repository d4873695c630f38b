/*
 * Runs the uninstaller against a prepared home folder and checks what it reports and what it
 * leaves on disk. A test lays out files, calls run with callbacks for outside effects such as the
 * key's revocation or the registry, then compares report.removed, report.kept and the printed
 * lines. The order of report lines is part of the contract: agents, account key, command, PATH
 * line, data, cache, app. Several tests use front() and back() to tell how far a removal got. The
 * confirmation prompt sits in front of all this and is tested through main at the end.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <iostream>
#include <sstream>

#include "brindlecoast/core/json.hpp"
#include "fixture.hpp"
#include "pelmora_shell/agents/aider.hpp"
#include "pelmora_shell/agents/codex.hpp"
#include "pelmora_shell/agents/opencode.hpp"
#include "pelmora_shell/agents/vscode.hpp"
#include "pelmora_shell/connect.hpp"
#include "support/fake_account/fake_account.hpp"
#include "support/process.hpp"

namespace pelmora_shell::uninstall {
namespace {

using test_support::read_file;
using test_support::write_file;
using testing::listing;
using testing::Machine;
using Lines = std::vector<std::string>;

using testing::kClosing;
using testing::kProfile;

// Everything an installed, signed-in product with every agent connected
// leaves on the machine.
struct Installed : Machine {
  // These paths are built from h, which belongs to the Machine base. It is ready by then because a
  // base is constructed before the members of the derived struct.
  fs::path data = h / ".pelmora";
  fs::path link = h / ".local" / "bin" / "pelmora";
  fs::path app = h / ".local" / "share" / "pelmora";
  fs::path cache = h / ".cache" / "pelmora";
  fs::path codex = h / ".codex" / "config.toml";
  fs::path aider = h / ".aider.conf.yml";
  fs::path opencode = h / ".config" / "opencode" / "opencode.json";
  fs::path code = h / ".config" / "Code" / "User" / "settings.json";
  fs::path cursor = h / ".config" / "Cursor" / "User" / "settings.json";
  fs::path claude = h / ".claude" / "settings.json";
  // The exact text matters, down to the last newline, because expect_direct compares these files
  // as strings.
  const std::string codex_before = "model = \"o3\"\n";
  const std::string aider_before = "model: x\n";
  const std::string opencode_before = "{\"theme\": \"dark\"}\n";
  const std::string code_before = "{\n  \"a\": 1\n}\n";
  // This is the text expected after removal, not one the setup writes. connect_agents puts a
  // one-line document with an env object there, and the removal has to end with this two-space
  // layout and no env.
  const std::string claude_before = "{\n  \"model\": \"opus\"\n}\n";

  Installed() {
    testing::install_product(h);
    // The blanks and the newline around the key are deliberate: the whole-removal test expects
    // exactly "mg_test" to be sent, so the key must be trimmed after reading.
    write_file(data / "pilot.key", "  mg_test\n");
    write_file(data / "local.sqlite", "db");
    connect_agents();
  }

  // Each earlier text has to be on disk before its adapter connects, since the removal is later
  // expected to bring back exactly that text.
  void connect_agents() {
    fs::create_directories(codex.parent_path());
    write_file(codex, codex_before);
    agents::codex::adapter().connect({"http://127.0.0.1:8787", std::nullopt, std::nullopt, std::nullopt});
    write_file(aider, aider_before);
    agents::aider::adapter().connect({"http://127.0.0.1:8787", std::nullopt, std::nullopt, std::nullopt});
    fs::create_directories(opencode.parent_path());
    write_file(opencode, opencode_before);
    agents::opencode::adapter().connect({"http://127.0.0.1:8787", std::nullopt, std::nullopt, std::nullopt});
    fs::create_directories(code.parent_path());
    write_file(code, code_before);
    agents::vscode::adapter().connect_with("/opt/pelmora");
    // A wrapper left by hand in another editor, which no record names.
    fs::create_directories(cursor.parent_path());
    // Key b belongs to the user and has to survive when the wrapper entry beside it goes.
    write_file(cursor, "{\"claudeCode.claudeProcessWrapper\": \"/home/u/.local/bin/Pelmora-wrapper\", \"b\": 2}");
    // An older version's route in Claude Code's settings.
    fs::create_directories(claude.parent_path());
    // Both env entries are the product's, so once they are taken out the env object is empty and
    // has to go as well.
    write_file(claude,
               "{\"model\": \"opus\", \"env\": {\"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:8825\", "
               "\"ANTHROPIC_CUSTOM_HEADERS\": \"x-pelmora-key: mg_test\"}}");
  }

  // Every agent reads what it read before it was connected.
  void expect_direct() const {
    // Being const, this check can also run inside a revoke callback, in the middle of a removal.
    EXPECT_EQ(read_file(codex), codex_before);
    EXPECT_EQ(read_file(aider), aider_before);
    EXPECT_EQ(read_file(opencode), opencode_before);
    EXPECT_EQ(read_file(code), code_before);
    // Compared as parsed JSON, so the layout of this file may change as long as b is the one key
    // left.
    EXPECT_EQ(brindlecoast::core::loads(read_file(cursor)), brindlecoast::core::loads("{\"b\": 2}"));
    EXPECT_EQ(read_file(claude), claude_before);
  }
};

TEST(UninstallRemoval, NothingFoundLeavesTheMachineAsItWas) {
  Machine m;
  write_file(m.h / "notes", "x");
  const auto before = listing(m.h);
  bool asked = false;
  // The callback sets the flag and returns true in one expression, so even a single call would
  // show up in asked.
  const Report report = m.run({.revoke = [&](const std::string&, const std::string&) { return asked = true; }});
  EXPECT_EQ(m.lines, (Lines{"Nothing of Pelmora's was found to remove.", kClosing}));
  EXPECT_TRUE(report.removed.empty());
  EXPECT_TRUE(report.kept.empty());
  EXPECT_FALSE(asked);  // no key file, no request
  EXPECT_EQ(listing(m.h), before);  // no lock file or folder made on the way
}

// The revoke callback is the one place where the half-way state can be seen. The order it checks
// means that a removal stopped at the key leaves agents that no longer depend on the product.
TEST(UninstallRemoval, WholeRemovalKeepsEveryAgentWorkingAtEachStep) {
  Installed m;
  std::vector<std::pair<std::string, std::string>> revoked;
  ::testing::internal::CaptureStdout();
  const Report report = m.run({.revoke = [&](const std::string& key, const std::string& base) {
                                 // By the time the key goes, every agent is on its direct route
                                 // while the product is still whole.
                                 m.expect_direct();
                                 EXPECT_TRUE(fs::is_symlink(m.link));
                                 EXPECT_TRUE(fs::exists(m.app / "pelmora"));
                                 // Calls are collected in a list rather than a flag, so a second
                                 // revocation would add an element and fail the comparison below.
                                 revoked.emplace_back(key, base);
                                 return true;
                               }},
                              "https://gw.example");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "");  // the adapters' own lines stay off the terminal

  // Whole vectors are compared, so a change in the order of steps fails here too. Cursor's
  // leftover wrapper is cleaned, as expect_direct shows, but gets no line of its own.
  const Lines removed = {"claude: Pelmora's settings (the agent now runs direct)",
                         "vscode: Pelmora's settings (the agent now runs direct)",
                         "codex: Pelmora's settings (the agent now runs direct)",
                         "opencode: Pelmora's settings (the agent now runs direct)",
                         "aider: Pelmora's settings (the agent now runs direct)",
                         "account key: revoked",
                         "command: " + m.link.string(),
                         "PATH line: " + (m.h / ".profile").string(),
                         "data: " + m.data.string(),
                         "cache: " + m.cache.string(),
                         "app: " + m.app.string()};
  EXPECT_EQ(report.removed, removed);
  // The message after << is evaluated only when the check fails. That matters because front() on
  // an empty vector is undefined.
  EXPECT_TRUE(report.kept.empty()) << report.kept.front();
  // The printed form is the report with a heading, two spaces before each entry and the closing
  // line. There is no "Left in place:" heading when nothing was kept.
  Lines printed_lines = {"Removed:"};
  for (const std::string& line : removed) printed_lines.push_back("  " + line);
  printed_lines.push_back(kClosing);
  EXPECT_EQ(m.lines, printed_lines);
  EXPECT_EQ(revoked, (std::vector<std::pair<std::string, std::string>>{{"mg_test", "https://gw.example"}}));
  m.expect_direct();
  EXPECT_EQ(read_file(m.h / ".profile"), "a\n");
  // symlink_status looks at the link itself. A plain exists follows it, so a command link left
  // behind would count as gone once the app it points to was deleted.
  for (const fs::path& gone : {m.data, m.link, m.app, m.cache}) EXPECT_FALSE(fs::exists(fs::symlink_status(gone)));

  // A second run finds nothing more.
  const Report again = m.run();
  // m.lines holds just the second run's output here, so each run has to start with an empty list.
  EXPECT_EQ(m.lines, (Lines{"Nothing of Pelmora's was found to remove.", kClosing}));
}

// Deleting a folder tree must unlink the symlinks in it and not walk through them, or the user's
// files behind them would be lost.
TEST(UninstallRemoval, LinksInTheProductsFoldersLeaveTheirTargetsAlone) {
  Installed m;
  const fs::path victim = m / "victim";
  fs::create_directories(victim / "inner");
  write_file(victim / "file", "keep");
  write_file(victim / "inner" / "deep", "keep");
  // Each of the three folders gets a link to a folder and a link to a file, because a recursive
  // delete can treat the two differently.
  for (const fs::path& folder : {m.data, m.cache, m.app}) {
    fs::create_symlink(victim, folder / "to-folder");
    fs::create_symlink(victim / "file", folder / "to-file");
  }
  const auto before = listing(victim);
  const Report report = m.run({.revoke = [](const std::string&, const std::string&) { return true; }});
  EXPECT_TRUE(report.kept.empty());
  // The app is the last step, so finding it at the back shows that the links did not stop the
  // removal early.
  EXPECT_EQ(report.removed.back(), "app: " + m.app.string());
  EXPECT_EQ(listing(victim), before);
}

TEST(UninstallRemoval, AnAdapterThatFailsCostsOnlyItsOwnLine) {
  // Claude Code's settings hold no object (its disconnect refuses), or no
  // JSON at all (an ordinary error): that agent is passed over and left as
  // it is, every other one still goes direct and the removal runs on.
  for (const std::string broken : {"[1]", "{not json"}) {
    // Each broken text needs a fresh installation, since the run before it has removed the
    // product.
    Installed m;
    write_file(m.claude, broken);
    const Report report = m.run({.revoke = [](const std::string&, const std::string&) { return true; }});
    // In a full run the claude line comes first. With that agent passed over the list starts at
    // vscode, and the failure does not appear under kept either.
    EXPECT_EQ(report.removed.front(), "vscode: Pelmora's settings (the agent now runs direct)") << broken;
    EXPECT_EQ(report.removed.back(), "app: " + m.app.string()) << broken;
    EXPECT_TRUE(report.kept.empty()) << broken;
    EXPECT_EQ(read_file(m.claude), broken);
    EXPECT_EQ(read_file(m.codex), m.codex_before);
  }
}

// It does not derive from std::exception, so a handler for ordinary errors does not catch it. A
// std::runtime_error from the same callback is turned into a report line instead, as the "throws"
// case of the revocation table shows. A catch-all handler around that step would break this test.
struct Interrupt {};

TEST(UninstallRemoval, AnInterruptEndsTheRemovalWhereItIs) {
  Installed m;
  // The return type is written out because a body that only throws would be deduced as void, which
  // does not fit a callback returning bool.
  EXPECT_THROW(m.run({.revoke = [](const std::string&, const std::string&) -> bool { throw Interrupt{}; }}),
               Interrupt);
  // The agents went direct first; everything after the key is still there
  // and still works for them, and a second run finishes the job.
  m.expect_direct();
  EXPECT_TRUE(fs::is_symlink(m.link));
  // The key file has to outlast the revocation call. If it were deleted first, a second run would
  // have no key left to revoke.
  EXPECT_TRUE(fs::exists(m.data / "pilot.key"));
  EXPECT_EQ(read_file(m.h / ".profile"), kProfile);
  const Report rest = m.run({.revoke = [](const std::string&, const std::string&) { return true; }});
  // The agents already run direct after the first attempt, so the second run has no agent lines
  // and starts at the key.
  EXPECT_EQ(rest.removed.front(), "account key: revoked");
  EXPECT_FALSE(fs::exists(m.data));
}

TEST(UninstallRemoval, TheKeysRevocation) {
  struct Case {
    const char* name;
    std::optional<std::string> key_text;  // nothing: no key file
    std::optional<std::string> gateway;
    // An exception and a false answer lead to the same report line, so a failed request never
    // stops the removal.
    std::function<bool(const std::string&, const std::string&)> revoke;
    std::optional<std::string> line;
    // Nothing here means that no call was recorded: either there was no key file, or the callback
    // threw before storing its arguments.
    std::optional<std::pair<std::string, std::string>> sent;
  };
  // The default gateway is expected both when none is given and when the given one is empty.
  const std::string fallback(connect::DEFAULT_GATEWAY);
  std::optional<std::pair<std::string, std::string>> sent;
  // Builds a revoke callback that records its arguments and gives a fixed answer. The inner lambda
  // copies result, because that parameter ends when answer returns, but refers to sent, which
  // lives as long as the test.
  const auto answer = [&sent](bool result) {
    return [&sent, result](const std::string& key, const std::string& base) {
      sent.emplace(key, base);
      return result;
    };
  };
  const std::string unreached = "account key: deleted here; Pelmora could not be reached to revoke it";
  // The key is trimmed before it is sent: "mg_1\n" goes out as "mg_1", and " \n" goes out as an
  // empty string. It is the presence of the file, not its content, that decides whether a request
  // is made.
  const Case cases[] = {
      {"revoked", "mg_1\n", "http://127.0.0.1:9", answer(true), "account key: revoked",
       std::pair<std::string, std::string>{"mg_1", "http://127.0.0.1:9"}},
      {"refused", "mg_1", std::nullopt, answer(false), unreached,
       std::pair<std::string, std::string>{"mg_1", fallback}},
      {"empty gateway", "mg_1", "", answer(true), "account key: revoked",
       std::pair<std::string, std::string>{"mg_1", fallback}},
      {"blank key still sent", " \n", "http://x", answer(true), "account key: revoked",
       std::pair<std::string, std::string>{"", "http://x"}},
      {"throws", "mg_1", "http://x",
       [](const std::string&, const std::string&) -> bool { throw std::runtime_error("boom"); }, unreached,
       std::nullopt},
      {"no key file", std::nullopt, "http://x", answer(true), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Machine m;
    sent.reset();
    // The data folder exists even in the case without a key file, so the data line is expected
    // each time and only the key line varies.
    fs::create_directories(m.h / ".pelmora");
    if (c.key_text) write_file(m.h / ".pelmora" / "pilot.key", *c.key_text);
    const Report report = m.run({.revoke = c.revoke}, c.gateway);
    const Lines expected = c.line ? Lines{*c.line, "data: " + (m.h / ".pelmora").string()}
                                  : Lines{"data: " + (m.h / ".pelmora").string()};
    EXPECT_EQ(report.removed, expected) << c.name;
    EXPECT_EQ(sent, c.sent) << c.name;
  }
}

TEST(UninstallRemoval, TheStandardRevocationAgainstTheAccountService) {
  test_support::FakeAccount account;
  {
    Machine m;
    fs::create_directories(m.h / ".pelmora");
    write_file(m.h / ".pelmora" / "pilot.key", "mg_test\n");
    // With no callbacks given, the built-in revocation runs and sends a real request to the fake
    // service.
    const Report report = m.run({}, account.url());
    EXPECT_EQ(report.removed.front(), "account key: revoked");
    const auto requests = account.requests_to("/auth/key/revoke");
    // Asserted rather than expected, because the next checks index into the list.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("x-pelmora-key"), "mg_test");
    EXPECT_EQ(requests[0].body, "{}");
  }
  {
    // A closed port: the key is gone here all the same, and the rest runs.
    Machine m;
    fs::create_directories(m.h / ".pelmora");
    write_file(m.h / ".pelmora" / "pilot.key", "mg_test\n");
    const test_support::ClosedPort nothing;
    const Report report = m.run({}, nothing.url());
    // The report has to say that the key was not revoked at the service, while the local copy
    // still goes with the data folder.
    EXPECT_EQ(report.removed, (Lines{"account key: deleted here; Pelmora could not be reached to revoke it",
                                     "data: " + (m.h / ".pelmora").string()}));
  }
}

// Other commands in ~/.local/bin may depend on the PATH line, so it is kept and reported as long
// as anything besides the product's link is there.
TEST(UninstallRemoval, ThePathLineStaysWhileTheLocalCommandFolderHoldsOthers) {
  struct Case {
    std::vector<std::string> others;
    // At most three names are shown. The second case sorts to .hidden, Zeta, aider, claude, zed,
    // and the last two are dropped from the message.
    std::string listed;
  } cases[] = {
      {{"claude"}, "claude"},
      {{"zed", "Zeta", "claude", "aider", ".hidden"}, ".hidden, Zeta, aider"},  // byte order, upper case first
  };
  for (const Case& c : cases) {
    Machine m;
    const fs::path bin = m.h / ".local" / "bin";
    fs::create_directories(bin);
    // The link's target does not exist on this machine. The link is still recognised by its text
    // and removed.
    fs::create_symlink("../share/pelmora/pelmora", bin / "pelmora");
    for (const std::string& name : c.others) write_file(bin / name, "x");
    write_file(m.h / ".profile", kProfile);
    // A profile without the installer's mark is neither changed nor mentioned, so there is one
    // kept line and not two.
    write_file(m.h / ".bash_profile", "no mark here\n");
    const Report report = m.run();
    EXPECT_EQ(report.removed, (Lines{"command: " + (bin / "pelmora").string()}));
    EXPECT_EQ(report.kept, (Lines{"the PATH line in " + (m.h / ".profile").string() + " (" + bin.string() +
                                  " still holds " + c.listed + ")"}));
    EXPECT_EQ(read_file(m.h / ".profile"), kProfile);
    EXPECT_EQ(m.lines, (Lines{"Removed:", "  " + report.removed[0], "Left in place:", "  " + report.kept[0], kClosing}));
  }
}

// The name pelmora is not enough to be removed. One entry is a link that leads to another program,
// the other a regular file, and neither may be touched or reported.
TEST(UninstallRemoval, OnlyTheProductsLinkGoes) {
  Machine m;
  const fs::path system = m.h / "usr-local-bin";
  const fs::path local = m.h / ".local" / "bin";
  fs::create_directories(system);
  fs::create_directories(local);
  fs::create_symlink("/usr/bin/other", system / "pelmora");  // somebody else's
  write_file(local / "pelmora", "a script of the user's");
  const auto before = listing(m.h);
  const Report report = m.run();
  EXPECT_TRUE(report.removed.empty());
  EXPECT_TRUE(report.kept.empty());
  EXPECT_EQ(listing(m.h), before);
}

// A folder chosen through PELMORA_HOME may be shared with the user's own files. A single unknown
// name keeps the whole folder, including the product's files in it.
TEST(UninstallRemoval, ADataFolderElsewhereGoesOnlyWhenItHoldsNothingElse) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool goes;
    // Names are sorted, taken from the top level and cut after three. The case "many" sorts to
    // .git, a, b, c, d, tenant.docx, so .git/config shows up as .git and the message stops at b.
    std::string why;
  } cases[] = {
      {"only the desktop's entries",
       {"pilot.key", "tenant", "local.sqlite", "local.sqlite-wal", ".proxy.json.12.AbCd.tmp", ".pilot.key.lock",
        "sessions/1.json", "meter.state.7-0.tmp", "code.off"},
       true, ""},
      {"a file of the user's", {"notes.txt", "pilot.key"}, false, "notes.txt"},
      {"many", {"d", "c", "b", "a", "pilot.key", "tenant.docx", ".git/config"}, false, ".git, a, b"},
  };
  for (const Case& c : cases) {
    Machine m;
    const fs::path w = m / "w";
    for (const std::string& file : c.files) {
      // Entries such as sessions/1.json need their parent folder before the file can be written.
      fs::create_directories((w / file).parent_path());
      write_file(w / file, "x");
    }
    m.set("PELMORA_HOME", w.string());
    const auto before = listing(w);
    const Report report = m.run({.revoke = [](const std::string&, const std::string&) { return true; }});
    if (c.goes) {
      EXPECT_EQ(report.removed.back(), "data: " + w.string()) << c.name;
      EXPECT_FALSE(fs::exists(w)) << c.name;
    } else {
      EXPECT_EQ(report.kept, (Lines{w.string() + ": holds files that are not Pelmora's (" + c.why +
                                    "); delete Pelmora's files in it yourself"}))
          << c.name;
      EXPECT_EQ(listing(w), before) << c.name;
      // The key was still revoked; its file stays with the folder.
      EXPECT_EQ(report.removed, Lines{"account key: revoked"}) << c.name;
    }
  }
}

TEST(UninstallRemoval, TheRootFolderIsNeverTheDataFolder) {
  Machine m;
  // In a mount namespace whose root is read-only, so that nothing could go
  // even if the refusal failed.
  const int status = testing::in_mount_namespace([&] {
    // With MS_BIND, the remount changes the flags of this mount alone and leaves the underlying
    // filesystem's own setting as it is.
    if (::mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return 98;
    const Report report = m.run({}, std::nullopt, {.data_home = fs::path("/")});
    // Searching with rfind from position 0 tests for a prefix. The rest of the message lists names
    // from the real root folder, which differ between machines.
    if (report.kept.size() != 1 || report.kept[0].rfind("/: holds files that are not Pelmora's (", 0) != 0) return 1;
    return report.removed.empty() ? 0 : 2;
  });
  ASSERT_NE(status, 99) << "no mount namespace";
  EXPECT_EQ(status, 0);
}

TEST(UninstallRemoval, TheHomeFolderIsNeverTheDataFolder) {
  {
    Machine m;
    write_file(m.h / ".bashrc", "x");
    m.set("PELMORA_HOME", m.h.string());
    const auto before = listing(m.h);
    const Report report = m.run();
    EXPECT_EQ(report.kept, (Lines{m.h.string() + ": holds files that are not Pelmora's (.bashrc); delete "
                                                 "Pelmora's files in it yourself"}));
    EXPECT_EQ(listing(m.h), before);
    EXPECT_EQ(m.lines.front(), "Nothing of Pelmora's was found to remove.");
  }
  {
    // A folder holding the home folder, even when every name in it looks
    // like one of the desktop's.
    Machine m;
    const fs::path above = m / "above";
    // The only entry in the outer folder is "sessions", which an earlier test accepts as one of
    // the product's names. The check of the contents would let the folder go, so the check against
    // the home folder has to refuse it.
    const fs::path home = above / "sessions";
    fs::create_directories(home);
    m.set("HOME", home.string());
    m.set("PELMORA_HOME", above.string());
    const Report report = m.run();
    EXPECT_EQ(report.kept, (Lines{above.string() + ": is your home folder or holds it; delete Pelmora's files in it "
                                                   "yourself"}));
    EXPECT_TRUE(fs::exists(home));
  }
  {
    // A file of the user's named as the data folder.
    Machine m;
    write_file(m / "important.txt", "mine");
    // The setting names a regular file, so the folder rules do not apply. It is reported and left
    // alone even though the path was given explicitly.
    m.set("PELMORA_HOME", (m / "important.txt").string());
    const Report report = m.run();
    EXPECT_EQ(report.kept, (Lines{(m / "important.txt").string() +
                                  ": is not a folder Pelmora made; delete it yourself if it is Pelmora's"}));
    EXPECT_EQ(read_file(m / "important.txt"), "mine");
  }
}

TEST(UninstallRemoval, StepsThatFailAreReportedAndTheRestRuns) {
  Installed m;
  // The key file is a FIFO: it cannot be read, and nothing waits on it.
  fs::remove(m.data / "pilot.key");
  ASSERT_EQ(::mkfifo((m.data / "pilot.key").c_str(), 0600), 0);
  // A profile that is a FIFO is passed over.
  ASSERT_EQ(::mkfifo((m.h / ".zprofile").c_str(), 0600), 0);
  // A plain blocking open of a FIFO for reading waits for a writer, so a careless read of the key
  // or of the profile would hang this test rather than fail it.
  const Report report = m.run();
  ASSERT_EQ(report.kept.size(), 1u);
  // The bracketed text is the system's message for EINVAL. The key cannot be read, yet the data
  // folder goes anyway and takes the FIFO with it.
  EXPECT_EQ(report.kept[0], (m.data / "pilot.key").string() + " (Invalid argument)");
  EXPECT_EQ(report.removed.back(), "app: " + m.app.string());
  EXPECT_FALSE(fs::exists(m.data));
  EXPECT_EQ(read_file(m.h / ".profile"), "a\n");
}

// A bind mount is a real folder and not a link, so the protection for symlinks does not cover it.
// A recursive delete that crossed it would destroy the user's files.
TEST(UninstallRemoval, AMountInTheDataFolderKeepsIt) {
  Installed m;
  const fs::path victim = m / "victim";
  fs::create_directories(victim);
  write_file(victim / "precious", "keep");
  fs::create_directories(m.data / "mnt");
  const int status = testing::in_mount_namespace([&] {
    if (::mount(victim.c_str(), (m.data / "mnt").c_str(), nullptr, MS_BIND, nullptr) != 0) return 98;
    const Report report = m.run({.revoke = [](const std::string&, const std::string&) { return true; }});
    if (report.kept != Lines{m.data.string() + ": still in use; close `pelmora run` sessions, then delete it"}) {
      return 1;
    }
    // A data folder that has to stay does not hold back the later steps; the app still goes.
    if (report.removed.back() != "app: " + m.app.string()) return 2;
    return read_file(victim / "precious") == "keep" ? 0 : 3;
  });
  ASSERT_NE(status, 99) << "no mount namespace";
  EXPECT_EQ(status, 0);
  // The mount showed the same files under a second path, so anything deleted through it would be
  // missing here as well.
  EXPECT_EQ(read_file(victim / "precious"), "keep");
}

// The Windows steps run on any host, because the platform is an override and the registry and
// clean-up work are callbacks.
TEST(UninstallRemoval, WindowsSteps) {
  Machine m;
  const fs::path local = m / "Local";
  fs::create_directories(local / "Pelmora" / "bin");
  fs::create_directories(local / "Pelmora.previous");
  fs::create_directories(m.h / ".pelmora");
  std::vector<std::string> calls;
  Actions actions{
      .user_path =
          [&](const fs::path& entry, bool remove) {
            // The suffix records whether the entry was to be removed, so a call that asked for
            // less would differ from the expected "remove".
            calls.push_back("path " + entry.string() + (remove ? " remove" : ""));
            return true;
          },
      .remove_later =
          [&](const fs::path& folder) {
            calls.push_back("later " + folder.string());
            return true;
          },
      .apps_entry =
          [&] {
            calls.push_back("apps");
            return true;
          },
      .running_from = [&](const fs::path& folder) { return folder == local / "Pelmora"; },
  };
  const PathOverrides paths{.platform = "win32", .local_appdata = local};
  const Report report = m.run(actions, std::nullopt, paths);
  EXPECT_EQ(report.removed, (Lines{"PATH entry: " + (local / "Pelmora" / "bin").string(), "Settings > Apps entry",
                                   "data: " + (m.h / ".pelmora").string(),
                                   "app: " + (local / "Pelmora").string() + " (finishes once this command exits)",
                                   "app: " + (local / "Pelmora.previous").string()}));
  EXPECT_EQ(calls, (Lines{"path " + (local / "Pelmora" / "bin").string() + " remove", "apps",
                          "later " + (local / "Pelmora").string()}));
  EXPECT_TRUE(fs::exists(local / "Pelmora"));  // left to the clean-up process
  EXPECT_FALSE(fs::exists(local / "Pelmora.previous"));

  // Errors of the registry steps, and a hand-over that fails.
  fs::create_directories(local / "Pelmora.previous");
  const Report failing = m.run(
      {.user_path = [](const fs::path&, bool) -> bool {
         // The text "RegOpenKeyEx" does not show up in the report. Only the message of the error
         // code does, so the user reads "Permission denied".
         throw std::system_error(std::make_error_code(std::errc::permission_denied), "RegOpenKeyEx");
       },
       .remove_later = [](const fs::path&) { return false; },
       .apps_entry = []() -> bool { throw std::system_error(std::make_error_code(std::errc::permission_denied)); },
       .running_from = [](const fs::path&) { return true; }},
      std::nullopt, paths);
  EXPECT_TRUE(failing.removed.empty());
  // Four separate failures give four lines in step order, each telling the user what is left to do
  // by hand where there is something to do.
  EXPECT_EQ(failing.kept,
            (Lines{(local / "Pelmora" / "bin").string() +
                       " on your user PATH (Permission denied; remove it in Settings > Edit environment variables for "
                       "your account)",
                   "the Pelmora entry in Settings > Apps (Permission denied)",
                   (local / "Pelmora").string() + ": close Pelmora and any `pelmora run` terminals, then delete this "
                                                  "folder",
                   (local / "Pelmora.previous").string() +
                       ": close Pelmora and any `pelmora run` terminals, then delete this folder"}));
}

TEST(UninstallRemoval, ApplicationOnMacosAndLinux) {
  for (const bool writable : {true, false}) {
    Machine m;
    const fs::path applications = m / "Applications";
    fs::create_directories(applications / "Pelmora.app" / "Contents");
    bool asked_to_quit = false;
    const Report report = m.run({.quit_app =
                                     [&] {
                                       // The request to quit has to come before the bundle is
                                       // deleted, so the bundle must still exist at this moment.
                                       EXPECT_TRUE(fs::exists(applications / "Pelmora.app"));
                                       asked_to_quit = true;
                                     },
                                 .writable = [&](const fs::path&) { return writable; }},
                                std::nullopt, {.platform = "darwin", .applications = std::vector<fs::path>{applications}});
    // If the bundle cannot be deleted, the app is not asked to quit, since nothing would follow
    // from it.
    EXPECT_EQ(asked_to_quit, writable);
    if (writable) {
      EXPECT_EQ(report.removed, (Lines{"app: " + (applications / "Pelmora.app").string()}));
    } else {
      EXPECT_EQ(report.kept, (Lines{(applications / "Pelmora.app").string() + ": drag it to the Trash to finish"}));
    }
  }
  Machine m;
  fs::create_directories(m.h / ".local" / "share" / "pelmora");
  // An app folder that cannot be written to gets different advice on Linux: a command to run with
  // sudo instead of the Trash.
  const Report report = m.run({.writable = [](const fs::path&) { return false; }});
  EXPECT_EQ(report.kept, (Lines{(m.h / ".local" / "share" / "pelmora").string() + ": remove it with sudo rm -rf"}));
}

TEST(UninstallCommand, ConfirmationAnswers) {
  struct Case {
    // Answers are trimmed and compared without regard to case, so " YES \n" counts as yes. "yep"
    // does not, because the whole word has to match. No value stands for the end of input and
    // declines.
    std::optional<std::string> answer;
    bool runs;
  } cases[] = {{"y", true},     {"Y", true},      {" YES \n", true}, {"yes", true}, {"", false},
               {"n", false},    {"no", false},    {"yep", false},   {std::nullopt, false}};
  for (const Case& c : cases) {
    Machine m;
    fs::create_directories(m.h / ".pelmora");
    std::ostringstream out;
    std::vector<std::string> prompts;
    const Ask ask = [&](const std::string& prompt) {
      prompts.push_back(prompt);
      return c.answer;
    };
    // main returns a report only when the removal ran, so an empty result means the user declined.
    // Passing m.paths() ties the run to the prepared machine.
    const std::optional<Report> result = main(false, std::nullopt, out, ask, m.paths());
    const std::string intro =
        "This removes Pelmora from this machine: agent and editor settings it wrote, the account key (revoked), the "
        "pelmora command, the PATH line the installer added, " +
        (m.h / ".pelmora").string() + ", its caches and the app.\n";
    EXPECT_EQ(prompts, Lines{"Remove Pelmora? [y/N] "});
    EXPECT_EQ(result.has_value(), c.runs) << c.answer.value_or("<end>");
    EXPECT_EQ(fs::exists(m.h / ".pelmora"), !c.runs);
    if (c.runs) {
      EXPECT_EQ(out.str(), intro + "Removed:\n  data: " + (m.h / ".pelmora").string() + "\n" + kClosing + "\n");
    } else {
      EXPECT_EQ(out.str(), intro + "Nothing removed.\n");
    }
  }
  // With --yes nothing is said or asked first.
  Machine m;
  std::ostringstream out;
  const Ask never = [](const std::string&) -> std::optional<std::string> {
    ADD_FAILURE() << "asked";
    return std::nullopt;
  };
  // A run that finds nothing still returns a report, so this holds although nothing was removed.
  EXPECT_TRUE(main(true, std::nullopt, out, never, m.paths()));
  EXPECT_EQ(out.str(), "Nothing of Pelmora's was found to remove.\n" + kClosing + "\n");
}

}  // namespace
}  // namespace pelmora_shell::uninstall
