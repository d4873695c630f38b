// devtool async-stream URL PATH [--key KEY] [--header NAME:VALUE]...
//                      [--chunks N] [--hold FILE] < body.json
// Streams one provider request through the asynchronous client and prints
// {"chunks": [...], "ended": bool}: every chunk, or the first N before the
// stream is closed early. With --hold, once the stream is closed the tool
// says "closed" on standard error and waits, its client still open, until
// FILE exists, so that a test can look at its sockets meanwhile.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/async_sdk.hpp"
#include "devtool/devtool.hpp"

namespace devtool {
namespace {

using namespace brindlecoast;

core::Json run_async_stream(const Args& args, std::string_view input) {
  if (args.size() < 2) throw UsageError("async-stream needs a URL and a provider path");
  std::string key;
  net::Headers provider;
  long limit = -1;
  std::string hold;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (i + 1 >= args.size()) throw UsageError("async-stream: " + flag + " needs a value");
    const std::string& value = args[++i];
    if (flag == "--key") {
      key = value;
    } else if (flag == "--header") {
      const std::size_t colon = value.find(':');
      if (colon == std::string::npos) throw UsageError("async-stream: --header takes NAME:VALUE");
      provider.add(value.substr(0, colon), value.substr(colon + 1));
    } else if (flag == "--chunks") {
      limit = std::stol(value);
    } else if (flag == "--hold") {
      hold = value;
    } else {
      throw UsageError("async-stream: unknown option " + flag);
    }
  }
  const core::Json body = core::loads(utf8_input(input));
  core::JsonArray chunks;
  bool ended = false;
  net::EventLoop loop;
  loop.run([&]() -> net::Task<void> {
    const net::Executor executor = co_await net::current_executor();
    service::async_sdk::AsyncPelmoraClient client(executor, args[0], key);
    co_await client.scoped([&](service::async_sdk::AsyncPelmoraClient& c) -> net::Task<void> {
      service::async_sdk::Stream stream = c.stream(args[1], body, provider);
      while (limit < 0 || static_cast<long>(chunks.size()) < limit) {
        std::optional<std::string> chunk = co_await stream.next();
        if (!chunk) {
          ended = true;
          break;
        }
        chunks.push_back(core::Json(*chunk));
      }
      stream.close();
      // The client and its pool stay open meanwhile: only the stream's own
      // closing can have let its connection go.
      if (!hold.empty()) {
        std::fputs("closed\n", stderr);
        std::fflush(stderr);
        while (!std::filesystem::exists(hold)) co_await net::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }());
  core::JsonObject out;
  out.set("chunks", core::Json(std::move(chunks)));
  out.set("ended", core::Json(ended));
  return core::Json(std::move(out));
}

const Registration kAsyncStream("async-stream",
                                "async-stream URL PATH [--key KEY] [--header NAME:VALUE]... [--chunks N] [--hold FILE]",
                                run_async_stream);

}  // namespace
}  // namespace devtool
