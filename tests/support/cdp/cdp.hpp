#pragma once
// A headless Chromium for tests, driven over the DevTools protocol on the
// network kit's WebSocket client: Debian's chromium with a profile folder of
// its own, commands sent one at a time and answered by id, events kept in
// arrival order for a test to look through.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/net/websocket_client.hpp"

namespace test_support::cdp {

namespace core = brindlecoast::core;

// A command failed, the browser did not start, or an answer did not come.
class CdpError : public core::Error {
 public:
  explicit CdpError(const std::string& message) : core::Error(message, "cdp") {}
};

// The browser program: PELMORA_CHROMIUM, else Debian's /usr/lib/chromium/chromium.
std::string chromium_path();

class Browser {
 public:
  // Starts the browser on `profile` (made when missing) and connects.
  explicit Browser(const std::filesystem::path& profile);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // One command; its `result`, or CdpError with the browser's message.
  // `session` addresses an attached page (flat sessions).
  core::Json call(const std::string& method, core::JsonObject params = {}, const std::string& session = "",
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The events received so far with this method name (and session).
  std::vector<core::Json> events(const std::string& method, const std::string& session = "") const;

  // A new browser context (a cookie jar of its own, like a second profile).
  std::string new_context();
  // A blank page in `context` (the default one when empty), attached; its
  // session id, with the Network and Page domains enabled.
  std::string open_page(const std::string& context = "");
  // Navigates and waits until the document has loaded.
  void navigate(const std::string& session, const std::string& url);
  // The value of `expression` (awaiting a promise), by value.
  core::Json evaluate(const std::string& session, const std::string& expression);

 private:
  void receive_loop();
  brindlecoast::net::Task<void> run(std::string url, std::promise<void>& ready);

  pid_t pid_ = -1;
  std::filesystem::path profile_;
  std::unique_ptr<brindlecoast::net::EventLoop> loop_;
  std::unique_ptr<brindlecoast::net::UpstreamWebSocket> socket_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  std::map<std::int64_t, core::Json> answers_;
  std::vector<core::Json> events_;
  std::int64_t next_id_ = 0;
  bool closed_ = false;
};

}  // namespace test_support::cdp
