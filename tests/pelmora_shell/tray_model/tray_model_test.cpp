// The tray's decisions: menu lines from a summary, the code switch and the
// start-up chores.

#include "pelmora_shell/tray_model.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace pelmora_shell::tray_model {
namespace {

namespace core = brindlecoast::core;
using core::Json;

// Dumps the whole view as one JSON string, so a single comparison covers the text of each field
// and the order of the keys.
std::string lines(const char* state) { return core::dumps(view_of(core::loads(state).as_object()).to_json()); }

TEST(TrayModelTest, ViewLines) {
  struct Case {
    const char* state;
    const char* view;
  };
  // The numbers pin the formatting: saved_tokens 1000 prints as "1,000" while requests 1234 stays
  // "1234". One session is singular, yet one request still reads "1 requests". Zero sessions leave
  // the title empty, and a summary without "optimization" counts as default settings.
  const Case cases[] = {
      {R"({"signed_in":false,"sessions":0,"requests":0,"saved_tokens":0,"code":true})",
       "{\"title\":\"\",\"status\":\"Not signed in \u2014 run `pelmora login`\","
       "\"sessions\":\"No sessions \u2014 start one with `pelmora run claude`\","
       "\"savings\":\"Today: 0 requests, 0 tokens saved\","
       "\"optimization\":\"Optimization on \u2014 default settings\",\"code_on\":true}"},
      // Unlinked wins over the sign-in; "custom" is the user's own settings.
      {R"({"unlinked":true,"signed_in":false,"sessions":2,"requests":1234,"saved_tokens":999,"code":false,)"
       R"("optimization":"custom"})",
       "{\"title\":\"2\",\"status\":\"This machine was unlinked \u2014 run `pelmora login`\","
       "\"sessions\":\"2 sessions running\",\"savings\":\"Today: 1234 requests, 999 tokens saved\","
       "\"optimization\":\"Optimization on \u2014 your own settings\",\"code_on\":false}"},
      {R"({"signed_in":true,"tenant":"acme","sessions":1,"requests":1,"saved_tokens":1000,"code":true})",
       "{\"title\":\"1\",\"status\":\"acme\",\"sessions\":\"1 session running\","
       "\"savings\":\"Today: 1 requests, 1,000 tokens saved\","
       "\"optimization\":\"Optimization on \u2014 default settings\",\"code_on\":true}"},
  };
  for (const auto& c : cases) EXPECT_EQ(lines(c.state), c.view) << c.state;
  // The tenant is spliced in as raw JSON, so null arrives as a real null and "" as an empty
  // string; both must fall back to "Signed in".
  for (const char* tenant : {"null", "\"\""}) {
    const std::string state =
        std::string(R"({"signed_in":true,"sessions":0,"requests":0,"saved_tokens":0,"code":true,"tenant":)") + tenant +
        "}";
    EXPECT_EQ(view_of(core::loads(state).as_object()).status, "Signed in") << tenant;
  }
}

TEST(TrayModelTest, ViewTicksWhenGivenNoSummaryAndLetsItsFailureThrough) {
  int ticks = 0;
  TrayModel model([&] {
    ++ticks;
    return core::loads(R"({"signed_in":false,"sessions":3,"requests":0,"saved_tokens":-1234,"code":false})")
        .as_object();
  });
  // Without an argument, view() calls the tick function on each call and caches nothing, so these
  // two calls bring the count to 2.
  EXPECT_EQ(model.view().sessions, "3 sessions running");
  EXPECT_EQ(model.view().savings, "Today: 0 requests, -1,234 tokens saved");
  EXPECT_EQ(ticks, 2);
  // A summary passed in is used as it is and the count stays at 2. This one holds only "sessions",
  // so the other keys must be optional.
  model.view(core::loads(R"({"sessions":0})").as_object());
  EXPECT_EQ(ticks, 2);
  // The return type is spelled out because a lambda that only throws would otherwise deduce void
  // and not fit the tick function.
  TrayModel failing([]() -> core::JsonObject { throw std::runtime_error("tick"); });
  EXPECT_THROW(failing.view(), std::runtime_error);
}

// Stands in for the real routes: it logs the calls in order, and the flags choose how each one
// ends. The lambdas from routes() capture this object's address, so it must stay in place and
// outlive the model that uses them.
struct Calls {
  std::vector<std::string> log;
  bool retire_removes = false;
  bool retire_throws = false;
  bool ensure_throws = false;
  std::optional<std::filesystem::path> link;

  Routes routes() {
    Routes r;
    r.set_code = [this](const std::string& choice) { log.push_back("set_code " + choice); };
    r.retire_local_route = [this] {
      // Logged before the throw, so a failing call still shows in the log.
      log.push_back("retire");
      if (retire_throws) throw std::runtime_error("settings");
      return retire_removes;
    };
    r.ensure_command = [this]() -> std::optional<std::filesystem::path> {
      log.push_back("ensure");
      if (ensure_throws) throw std::runtime_error("link");
      return link;
    };
    return r;
  }
};

core::JsonObject no_state() { return {}; }

TEST(TrayModelTest, ToggleCodeRecordsOffOrTheDefault) {
  Calls calls;
  TrayModel model(no_state, calls.routes());
  // The argument is the state being left: true records "off", false records "default".
  model.toggle_code(true);
  model.toggle_code(false);
  EXPECT_EQ(calls.log, (std::vector<std::string>{"set_code off", "set_code default"}));
}

TEST(TrayModelTest, StartChores) {
  {
    Calls calls;
    // A retire that returns true ends start() with its own notice, so ensure_command is not
    // reached.
    calls.retire_removes = true;
    auto notice = TrayModel(no_state, calls.routes()).start();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->first, "Claude Code route removed");
    EXPECT_EQ(calls.log, (std::vector<std::string>{"retire"}));  // no link made at this start
  }
  {
    Calls calls;
    // A throwing retire is swallowed and must not cost the user the command: ensure still runs,
    // and the link it returns makes the notice.
    calls.retire_throws = true;
    calls.link = std::filesystem::path("/home/u/.local/bin/pelmora");
    auto notice = TrayModel(no_state, calls.routes()).start();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->first, "Pelmora is ready");
    // The text names the folder that holds the link, not the link itself.
    EXPECT_EQ(notice->second,
              "Added the `pelmora` command to /home/u/.local/bin. In a terminal: `pelmora login`, then `pelmora run "
              "claude`.");
    EXPECT_EQ(calls.log, (std::vector<std::string>{"retire", "ensure"}));
  }
  // Here retire returns false and link stays empty. Neither an ensure that made nothing nor one
  // that throws gives a notice, and the exception does not leave start().
  for (bool ensure_throws : {false, true}) {
    Calls calls;
    calls.ensure_throws = ensure_throws;
    EXPECT_FALSE(TrayModel(no_state, calls.routes()).start());
  }
}

TEST(TrayModelTest, DevtoolTrayView) {
  // The same view through a separate process, with the summary as a command-line argument; the
  // output is the JSON plus one line break.
  auto r = test_support::run_process(
      {test_support::built_executable("tests/devtool"), "tray-view",
       R"({"signed_in":true,"tenant":null,"sessions":1,"requests":1,"saved_tokens":1234567,"code":false})"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"title\":\"1\",\"status\":\"Signed in\",\"sessions\":\"1 session running\","
            "\"savings\":\"Today: 1 requests, 1,234,567 tokens saved\","
            "\"optimization\":\"Optimization on \u2014 default settings\",\"code_on\":false}\n");
}

}  // namespace
}  // namespace pelmora_shell::tray_model
