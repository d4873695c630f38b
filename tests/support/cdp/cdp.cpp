/*
 * Runs a headless Chromium as a child process and drives it over one WebSocket. A background
 * thread runs the event loop, where a coroutine receives messages and files them as answers by id
 * or as events; the caller's thread sends a command and sleeps on a condition variable until its
 * answer is filed. The mutex guards the answers, the events, the id counter and the closed flag.
 * The page helpers are all built on that one blocking call.
 */
#include "support/cdp/cdp.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "support/process.hpp"

namespace test_support::cdp {

namespace net = brindlecoast::net;

// A variable that is set but empty counts as unset.
std::string chromium_path() {
  const char* set = std::getenv("PELMORA_CHROMIUM");
  return set != nullptr && *set != '\0' ? set : "/usr/lib/chromium/chromium";
}

// The destructor does not run when a constructor throws, so each failure path here ends and reaps
// the child itself.
Browser::Browser(const std::filesystem::path& profile) : profile_(profile) {
  std::filesystem::create_directories(profile_);
  const auto port_file = profile_ / "DevToolsActivePort";
  // A port file left by an earlier run on this profile would be read as the new browser's, so it
  // goes before the start.
  std::filesystem::remove(port_file);
  pid_ = start_process({chromium_path(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                        "--no-default-browser-check", "--disable-extensions", "--disable-crash-reporter",
                        "--disable-breakpad", "--remote-debugging-port=0",
                        "--remote-allow-origins=*", "--user-data-dir=" + profile_.string(), "about:blank"},
                       (profile_ / "chromium.log").string(),
                       {"HOME=" + profile_.string(), "XDG_CONFIG_HOME=" + (profile_ / "config").string(),
                        "XDG_CACHE_HOME=" + (profile_ / "cache").string()});
  if (pid_ < 0) throw CdpError("cannot start " + chromium_path());
  std::string port;
  std::string path;
  // Port 0 lets the browser pick a free port, which it writes to the file with the socket path on
  // the second line. Lines "41233" and "/devtools/browser/x" give a URL with that port and path.
  // Both must be readable before the wait ends, since the file may be seen half written.
  const bool up = wait_until(
      [&] {
        std::ifstream in(port_file);
        return static_cast<bool>(std::getline(in, port)) && static_cast<bool>(std::getline(in, path)) &&
               !path.empty();
      },
      std::chrono::seconds(30));
  if (!up) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw CdpError("chromium did not open its DevTools port; see " + (profile_ / "chromium.log").string());
  }
  loop_ = std::make_unique<net::EventLoop>(1);
  std::promise<void> ready;
  auto connected = ready.get_future();
  // The loop must exist before the thread starts. `ready` is a local passed by reference, so the
  // coroutine must not touch it once it has reported the outcome.
  thread_ = std::thread([this, url = "ws://127.0.0.1:" + port + path, &ready] { loop_->run(run(url, ready)); });
  try {
    // Blocks until the socket is connected, or rethrows the connection error that the coroutine
    // stored.
    connected.get();
  } catch (...) {
    // Destroying a thread that is still joinable would terminate the whole program, so the join
    // comes before the rethrow.
    thread_.join();
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw;
  }
}

Browser::~Browser() {
  // Closing through the protocol ends the browser's helper processes too,
  // which a signal to the main process alone would leave behind.
  try {
    // A CdpError is swallowed because nothing may escape a destructor; the signals below still end
    // the process.
    if (thread_.joinable() && socket_) call("Browser.close", {}, "", std::chrono::seconds(5));
  } catch (const CdpError&) {
  }
  if (thread_.joinable()) {
    // Closing the socket makes the pending receive fail, which lets the coroutine return and the
    // join finish.
    if (socket_) {
      net::spawn(
          loop_->executor(), [this]() -> net::Task<void> { co_await socket_->close(); }, [](std::exception_ptr) {});
    }
    thread_.join();
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // WNOHANG polls without blocking and reaps the child once it has exited. After ten seconds
    // SIGKILL follows, with a blocking wait.
    const bool ended = wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(10));
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
}

net::Task<void> Browser::run(std::string url, std::promise<void>& ready) {
  try {
    net::WebSocketClientOptions options;
    options.max_message = 64u << 20;
    options.ping_interval = std::chrono::hours(1);
    // The socket is stored before the promise is set, so the constructor's thread finds it in
    // place when it wakes.
    socket_ = co_await net::connect_websocket(url, options);
  } catch (...) {
    ready.set_exception(std::current_exception());
    co_return;
  }
  ready.set_value();
  while (true) {
    std::optional<net::WebSocketMessage> message;
    try {
      message = co_await socket_->receive();
    } catch (const std::exception&) {
      std::lock_guard lock(mutex_);
      // Waking the waiters with the flag set makes pending calls fail at once instead of sitting
      // out their timeouts.
      closed_ = true;
      answered_.notify_all();
      co_return;
    }
    core::Json parsed;
    try {
      parsed = core::loads(message->data);
    } catch (const core::Error&) {
      continue;
    }
    std::lock_guard lock(mutex_);
    // A message with an integer id answers a command; the others, such as protocol events, carry
    // none and are kept in arrival order.
    if (const core::Json* id = parsed.is_object() ? parsed.find("id") : nullptr; id != nullptr && id->is_int64()) {
      answers_[id->as_int()] = std::move(parsed);
    } else {
      events_.push_back(std::move(parsed));
    }
    answered_.notify_all();
  }
}

core::Json Browser::call(const std::string& method, core::JsonObject params, const std::string& session,
                         std::chrono::milliseconds timeout) {
  std::int64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw CdpError("the DevTools connection is closed");
    // Taking the id under the lock gives concurrent callers different ids; the first is 1.
    id = ++next_id_;
  }
  core::JsonObject command;
  command.set("id", core::Json(id));
  command.set("method", core::Json(method));
  command.set("params", core::Json(std::move(params)));
  if (!session.empty()) command.set("sessionId", core::Json(session));
  std::string text = core::dumps(core::Json(std::move(command)));
  // The send runs on the loop's thread and its failure is dropped, so the caller learns of it only
  // through the timeout or the closed connection.
  net::spawn(
      loop_->executor(),
      [this, text = std::move(text)]() -> net::Task<void> {
        // A named message: g++ 12 destroys a temporary operand of co_await twice.
        net::WebSocketMessage message{true, text};
        co_await socket_->send(std::move(message));
      },
      [](std::exception_ptr) {});
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so an answer that came in before this wait is not
  // missed.
  if (!answered_.wait_for(lock, timeout, [&] { return closed_ || answers_.contains(id); })) {
    throw CdpError(method + ": no answer");
  }
  // The answer is looked for first, so one that arrived just before the connection closed is still
  // returned.
  if (!answers_.contains(id)) throw CdpError(method + ": the connection closed");
  core::Json answer = std::move(answers_[id]);
  answers_.erase(id);
  if (const core::Json* error = answer.find("error"); error != nullptr) {
    throw CdpError(method + ": " + core::dumps(*error));
  }
  const core::Json* result = answer.find("result");
  // An answer without a result becomes an empty object, on which callers can still look up
  // members.
  return result == nullptr ? core::Json(core::JsonObject()) : *result;
}

// Returns copies and removes nothing, so a later call yields the same events again, plus newer
// ones. An empty session matches events of every session.
std::vector<core::Json> Browser::events(const std::string& method, const std::string& session) const {
  std::lock_guard lock(mutex_);
  std::vector<core::Json> out;
  for (const auto& event : events_) {
    const core::Json* name = event.find("method");
    if (name == nullptr || !name->is_string() || name->as_string() != method) continue;
    if (!session.empty()) {
      const core::Json* id = event.find("sessionId");
      if (id == nullptr || !id->is_string() || id->as_string() != session) continue;
    }
    out.push_back(event);
  }
  return out;
}

std::string Browser::new_context() {
  return call("Target.createBrowserContext").find("browserContextId")->as_string();
}

std::string Browser::open_page(const std::string& context) {
  core::JsonObject target;
  target.set("url", core::Json("about:blank"));
  if (!context.empty()) target.set("browserContextId", core::Json(context));
  const std::string id = call("Target.createTarget", std::move(target)).find("targetId")->as_string();
  // A flat session shares the one socket; its id, sent with later commands, picks out the page.
  const std::string session =
      call("Target.attachToTarget", core::Json::object({{"targetId", id}, {"flatten", true}}).as_object())
          .find("sessionId")
          ->as_string();
  // The browser reports events of a domain only once it is enabled for the session, so this
  // precedes any navigation.
  call("Network.enable", {}, session);
  call("Page.enable", {}, session);
  return session;
}

// The answer to Page.navigate can come before the document has loaded, hence the polling. The URL
// must be spelled as location.href reports it: a bare host gains a trailing slash there and would
// never match, and neither would a redirect.
void Browser::navigate(const std::string& session, const std::string& url) {
  call("Page.navigate", core::Json::object({{"url", url}}).as_object(), session);
  const bool loaded = wait_until(
      [&] {
        try {
          const core::Json state = evaluate(session, "document.readyState + ' ' + location.href");
          return state.is_string() && state.as_string() == "complete " + url;
        } catch (const CdpError&) {
          return false;  // the page was between documents
        }
      },
      std::chrono::seconds(20));
  if (!loaded) throw CdpError("page did not load: " + url);
}

core::Json Browser::evaluate(const std::string& session, const std::string& expression) {
  const core::Json result = call(
      "Runtime.evaluate",
      core::Json::object({{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}).as_object(),
      session);
  // A script that throws still gets a normal answer, with the exception inside the result, so call
  // does not raise it.
  if (const core::Json* thrown = result.find("exceptionDetails"); thrown != nullptr) {
    throw CdpError("script failed: " + core::dumps(*thrown));
  }
  const core::Json* value = result.find("result");
  // The value sits one level down: "1 + 2" gives a result object whose "value" is 3. An undefined
  // outcome has no "value" and yields a default Json.
  const core::Json* inner = value != nullptr ? value->find("value") : nullptr;
  return inner == nullptr ? core::Json() : *inner;
}

}  // namespace test_support::cdp
