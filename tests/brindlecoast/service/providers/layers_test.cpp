/*
 * Runs the two request layers that sit in front of the application, one reading settings out of a
 * /d/ path prefix and one routing /providers/ paths to configured mounts. Each test sends a
 * request through a layer into an inner handler that records what reached it. A layer either
 * passes the request on, with path and headers rewritten, or answers by itself, and the recorded
 * result tells the two apart.
 */
#include <gtest/gtest.h>

#include "brindlecoast/service/providers/mounts.hpp"
#include "brindlecoast/service/providers/path_settings.hpp"

namespace {

using brindlecoast::core::Json;
using namespace brindlecoast::net;
using brindlecoast::service::providers::PathSettings;
using brindlecoast::service::providers::ProviderMounts;

// Its presence is what marks a request as a websocket one; each operation finishes at once, and
// receive reports the end of the stream.
class NullSocket : public WebSocket {
 public:
  Task<void> accept(Headers, std::optional<std::string>) override { co_return; }
  bool accepted() const noexcept override { return false; }
  Task<std::optional<WebSocketMessage>> receive() override { co_return std::nullopt; }
  Task<void> send(WebSocketMessage) override { co_return; }
  Task<void> close(int, std::string) override { co_return; }
  int close_code() const noexcept override { return 0; }
};

// What the inner application saw, or the layer's own answer.
struct Seen {
  // Stays false when the layer answers without calling the inner handler, in which case only the
  // response carries meaning.
  bool reached = false;
  std::string path;
  std::string raw_path;
  std::string query;
  Headers headers;
  Response response;
};

template <class Layer>
Seen run(const Layer& layer, std::string path, Headers headers = {}, bool websocket = false) {
  Request request;
  request.method = "POST";
  // Both path fields get the same undecoded text, so an escaped prefix such as f%3Dverbatim
  // reaches the layer still escaped in each.
  request.path = path;
  request.raw_path = path;
  request.query = "beta=true";
  request.headers = std::move(headers);
  if (websocket) request.websocket = std::make_shared<NullSocket>();
  Seen seen;
  // The handler is a coroutine whose captures live in the closure and not in its frame, so it is
  // kept as a named local that outlasts the loop run.
  Handler inner = [&seen](Request& r) -> Task<Response> {
    seen.reached = true;
    seen.path = r.path;
    seen.raw_path = r.raw_path;
    seen.query = r.query;
    seen.headers = r.headers;
    co_return Response::text(200, "inner");
  };
  EventLoop loop(1);
  // The result is read straight after this line, so run must not return before the task has
  // finished.
  loop.run([&]() -> Task<void> { seen.response = co_await layer(request, inner); }());
  return seen;
}

std::string setting_of(const Seen& seen) {
  return brindlecoast::core::loads(seen.response.body).at("error").at("setting").as_string();
}

TEST(PathSettings, TurnsSettingsIntoHeadersAndStripsThePrefix) {
  PathSettings layer;
  Seen seen = run(layer, "/d/f=verbatim;r=1/v1/messages", {{"accept", "x"}});
  EXPECT_TRUE(seen.reached);
  EXPECT_EQ(seen.path, "/v1/messages");
  EXPECT_EQ(seen.raw_path, "/v1/messages");
  EXPECT_EQ(seen.query, "beta=true");
  // Headers made from settings follow those the client sent, in the order the settings were
  // written.
  EXPECT_EQ(seen.headers.items(), (std::vector<Headers::Item>{{"accept", "x"},
                                                              {"x-pelmora-fidelity", "verbatim"},
                                                              {"x-pelmora-tool-recovery", "1"}}));
  struct Case {
    std::string path;
    std::string continues;  // the path passed on, or empty when refused
    // Empty when the refusal is not tied to one setting, as with "/d/" or a trailing semicolon.
    std::string setting;    // the refused setting
  };
  // Commas between the c pairs are optional, so soft=1hard=2 is read as two pairs, and one
  // trailing comma is accepted. "/d" and "/dx" do not count as the prefix and go through
  // untouched. Only the slash that ends the settings is used up, which is why a double slash
  // leaves "//v1/messages".
  const std::vector<Case> cases = {
      {"/d/c=soft=120000,hard=180000/v1/messages", "/v1/messages", ""},
      {"/d/c=soft=1hard=2/x", "/x", ""},
      {"/d/c=soft=1,/x", "/x", ""},
      {"/d/f=verbatim", "/", ""},
      {"/d/f=verbatim/", "/", ""},
      {"/d/f=verbatim//v1/messages", "//v1/messages", ""},
      {"/d/f%3Dverbatim%3Br%3D1/v1/messages", "/v1/messages", ""},
      {"/d/p=compaction/providers/azure/v1/messages", "/providers/azure/v1/messages", ""},
      {"/d/s=a;s=b/x", "/x", ""},
      {"/d", "/d", ""},
      {"/dx/v1/messages", "/dx/v1/messages", ""},
      {"/v1/d/f=verbatim", "/v1/d/f=verbatim", ""},
      {"/d/c=soft=1,hard=2,pause=3,keep=4,min=5,soft=6/x", "", "c"},
      {"/d/c=soft=1234567890/x", "", "c"},
      {"/d/c=max=5/x", "", "c"},
      {"/d//v1/messages", "", ""},
      {"/d/", "", ""},
      {"/d/f=verbatim;/v1/messages", "", ""},
      {"/d/x=1/v1/messages", "", "x"},
      {"/d/F=verbatim/v1/messages", "", "F"},
      {"/d/f=fast/v1/messages", "", "f"},
      {"/d/r=true/x", "", "r"},
      {"/d/s=" + std::string(65, 'a') + "/x", "", "s"},
  };
  for (const Case& c : cases) {
    Seen result = run(layer, c.path);
    if (!c.continues.empty()) {
      EXPECT_TRUE(result.reached) << c.path;
      EXPECT_EQ(result.path, c.continues) << c.path;
    } else {
      EXPECT_FALSE(result.reached) << c.path;
      EXPECT_EQ(result.response.status, 400) << c.path;
      EXPECT_EQ(setting_of(result), c.setting) << c.path;
    }
  }
  Seen twice = run(layer, "/d/s=a;s=b/x");
  // A repeated setting is not merged; each value becomes a header of its own, in path order.
  EXPECT_EQ(twice.headers.all("x-pelmora-session"), (std::vector<std::string>{"a", "b"}));
}

TEST(PathSettings, TheClientsOwnHeaderWinsButIsStillChecked) {
  PathSettings layer;
  Seen own = run(layer, "/d/f=verbatim/x", {{"X-Pelmora-Fidelity", "byte_exact"}});
  // Names match without regard to case, so the value from the path is dropped and not added as a
  // second header.
  EXPECT_EQ(own.headers.all("x-pelmora-fidelity"), (std::vector<std::string>{"byte_exact"}));
  Seen bad = run(layer, "/d/f=fast/x", {{"X-Pelmora-Fidelity", "byte_exact"}});
  EXPECT_EQ(bad.response.status, 400);
  // The same bad setting that gives an HTTP request 400 gives a websocket 403.
  Seen socket = run(layer, "/d/f=fast/x", {}, true);
  EXPECT_FALSE(socket.reached);
  EXPECT_EQ(socket.response.status, 403);
  EXPECT_EQ(run(layer, "/d/f=verbatim/x", {}, true).path, "/x");
}

TEST(ProviderMounts, RoutesConfiguredMountsAndRefusesTheRest) {
  ProviderMounts layer(Json::object(
      {{"azure", Json::object({{"paths", Json::object({{"/v1/chat/completions", "/deployments/d/chat/completions"},
                                                       {"/v1/responses", "/r"}})}})}}).as_object());
  Seen mounted = run(layer, "/providers/azure/v1/chat/completions", {{"accept", "x"}});
  EXPECT_TRUE(mounted.reached);
  // Only the /providers/azure part is removed. The mapped upstream path,
  // /deployments/d/chat/completions, is not applied at this stage; the map serves here to decide
  // whether the path is allowed.
  EXPECT_EQ(mounted.path, "/v1/chat/completions");
  EXPECT_EQ(mounted.raw_path, "/v1/chat/completions");
  EXPECT_EQ(mounted.query, "beta=true");
  // This header tells the inner application which mount was chosen, which is why a client may not
  // send it, as checked below.
  EXPECT_EQ(mounted.headers.items().back(), (Headers::Item{"x-pelmora-internal-mount", "azure"}));
  // No remaining path, wrong case, an unmapped path and an unknown mount all get the same 404.
  for (std::string path : {"/providers/azure", "/providers/azure/", "/providers/", "/providers/Azure/v1/responses",
                           "/providers/azure/v1/messages", "/providers/other/v1/responses"}) {
    Seen refused = run(layer, path);
    EXPECT_FALSE(refused.reached) << path;
    EXPECT_EQ(refused.response.status, 404) << path;
    EXPECT_NE(refused.response.body.find("provider_mount_not_found"), std::string::npos);
  }
  // The path is mapped, yet a websocket is still refused.
  EXPECT_EQ(run(layer, "/providers/azure/v1/responses", {}, true).response.status, 403);
  // Both spellings are refused even on a path that names no mount; the last check sends that path
  // without the header and gets through.
  for (std::string name : {"X-Pelmora-Internal-Mount", "x-morrowgather-internal-mount"}) {
    Seen reserved = run(layer, "/v1/messages", {{name, "azure"}});
    EXPECT_FALSE(reserved.reached);
    EXPECT_EQ(reserved.response.status, 400);
    EXPECT_EQ(reserved.response.body, R"({"error":{"type":"reserved_header"}})");
  }
  EXPECT_TRUE(run(layer, "/v1/messages").reached);
}

}  // namespace
