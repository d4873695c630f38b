// PelmoraClient against a scripted loopback server of the originals wire:
// the honest service, and the ways a hostile or broken one can lie about a
// chunk, its range or its digest.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/net_support.hpp"
#include "brindlecoast/service/sdk.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonObject;
namespace core = brindlecoast::core;
namespace net = brindlecoast::net;
namespace sdk = brindlecoast::service::sdk;

// The client accepts exactly 43 characters after the prefix; 42 and 44 are refused further down.
const std::string kHandle = "pmo_" + std::string(43, 'A');

// How the scripted service serves chunks; each member a way to break it.
struct Script {
  // With this size the client's second request asks for start=65536.
  std::size_t chunk = 65536;
  std::int64_t start_shift = 0;      // added to the echoed start
  std::size_t extra = 0;             // bytes added to one chunk
  bool wrong_digest = false;         // echoes another original's digest
  bool url_safe = false;             // data in the URL-safe alphabet
  bool stall_next = false;           // next_start not the new offset
  int redirect = 0;                  // answers every request with this status
  bool corrupt = false;              // one byte of the data changed
  bool upper_digest = false;         // the store reply's digest in upper case
};

// The server answers while the test thread waits in the client, so the recorded lists are guarded
// by lock_ and the counter is atomic. script has no guard: change it only while no request is
// running.
class Service {
 public:
  explicit Service(std::string original)
      : original_(std::move(original)),
        server_([this](net::Request& request) -> net::Task<net::Response> {
          std::string body = co_await request.read_body();
          co_return answer(request, body);
        }) {}

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  Script script;
  std::atomic<int> requests{0};
  // These getters return copies, so a test can go through them without holding the lock.
  std::vector<std::string> targets() {
    std::lock_guard guard(lock_);
    return targets_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard guard(lock_);
    return bodies_;
  }
  std::vector<net::Headers> headers() {
    std::lock_guard guard(lock_);
    return headers_;
  }

 private:
  // Each request is counted and recorded before the script has its say, so redirected ones show up
  // too.
  net::Response answer(const net::Request& request, const std::string& body) {
    ++requests;
    {
      std::lock_guard guard(lock_);
      targets_.push_back(request.method + " " + request.target);
      bodies_.push_back(body);
      headers_.push_back(request.headers);
    }
    if (script.redirect != 0) {
      net::Response moved = net::Response::text(script.redirect, "");
      // The target is on this same server, so a client that followed it would raise the request
      // count.
      moved.headers.add("location", "/elsewhere");
      return moved;
    }
    if (request.method == "POST" && request.path == "/pelmora/originals") {
      const Json sent = core::loads(body);
      // Digest and length are computed from the decoded bytes, so the client's check covers its
      // own encoding as well.
      const std::string raw = *core::base64_decode(sent.at("data_base64").as_string());
      std::string digest = core::sha256_hex(raw);
      if (script.upper_digest) {
        for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      return net::Response::json(200, Json::object({{"handle", Json(kHandle)},
                                                    {"sha256", Json(digest)},
                                                    {"bytes", Json(static_cast<std::int64_t>(raw.size()))}}));
    }
    if (request.method == "GET" && request.path == "/pelmora/originals/" + kHandle) {
      // The 6 skips "start=": "mode=bytes&start=65536" gives 65536.
      const std::size_t at = std::stoul(request.query.substr(request.query.find("start=") + 6));
      // The minimum keeps substr from throwing when the offset lies past the end; an offset there
      // gives an empty chunk. Of 200,000 bytes, start 196608 gives the last 3,392.
      std::string chunk = original_.substr(std::min(at, original_.size()), script.chunk);
      if (script.extra != 0) chunk += std::string(script.extra, 'x');
      // Flipping one bit keeps the length and every announced number right, so only a digest over
      // the recovered bytes can show it.
      if (script.corrupt && !chunk.empty()) chunk[0] = static_cast<char>(chunk[0] ^ 1);
      std::string data = core::base64_encode(chunk);
      if (script.url_safe) data = core::base64url_encode(chunk, true);
      // The end follows the chunk as altered, so with extra set the range still agrees with the
      // data and only its size is wrong.
      const std::int64_t end = static_cast<std::int64_t>(at + chunk.size());
      JsonObject part{{"data_base64", Json(data)},
                      {"sha256", Json(script.wrong_digest ? core::sha256_hex("other") : core::sha256_hex(original_))},
                      {"original_bytes", Json(static_cast<std::int64_t>(original_.size()))},
                      {"start", Json(static_cast<std::int64_t>(at) + script.start_shift)},
                      {"end", Json(end)},
                      {"next_start", Json(script.stall_next ? static_cast<std::int64_t>(at) : end)}};
      return net::Response::json(200, Json(std::move(part)));
    }
    if (request.method == "DELETE") return net::Response::json(200, Json::object({{"deleted", true}}));
    // Any other request is echoed with its path and body, which lets a test read what the client
    // sent.
    return net::Response::json(200, Json::object({{"path", Json(request.path)}, {"body", core::loads(body)}}));
  }

  std::string original_;
  std::mutex lock_;
  std::vector<std::string> targets_;
  std::vector<std::string> bodies_;
  std::vector<net::Headers> headers_;
  net_test::RunningServer server_;
};

// The bytes depend only on their position, so two calls with the same length agree. They start 7,
// 138, 13, and since 131 is odd every run of 256 holds each byte value once, including zero and
// the high ones.
std::string bytes_of(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + 7) % 256);
  return out;
}

// This gives a record without a store call, so a test's request count holds recovery alone.
Json record_of(const std::string& raw) {
  return Json::object({{"handle", Json(kHandle)},
                       {"sha256", Json(core::sha256_hex(raw))},
                       {"bytes", Json(static_cast<std::int64_t>(raw.size()))}});
}

// The result is the message of an exception of type E, or "" when nothing was thrown. Other types
// pass through and fail the test, so comparing the message checks the type as well.
template <class E>
std::string failure(const std::function<void()>& action) {
  try {
    action();
  } catch (const E& error) {
    return error.what();
  }
  return "";
}

TEST(PelmoraClient, OriginRule) {
  for (const char* good : {"http://localhost:8080", "http://LOCALHOST/", "http://127.0.0.1:9000/base", "http://[::1]:8825",
                           "https://svc.test", "https://192.0.2.10/base///"}) {
    EXPECT_NO_THROW(sdk::PelmoraClient client(good)) << good;
  }
  const struct {
    const char* url;
    const char* message;
  } refused[] = {
      {"http://10.0.0.5", "Remote gateways must use HTTPS"},
      {"http://127.0.0.2", "Remote gateways must use HTTPS"},
      {"http://testserver", "Remote gateways must use HTTPS"},
      {"ftp://svc.test", "A valid gateway origin is required"},
      {"https://", "A valid gateway origin is required"},
      {"https://u@svc.test", "A valid gateway origin is required"},
      {"https://u:p@svc.test", "A valid gateway origin is required"},
      {"https://svc.test/?q", "A valid gateway origin is required"},
      {"https://svc.test/#f", "A valid gateway origin is required"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(failure<core::InvalidValue>([&] { sdk::PelmoraClient client(c.url); }), c.message) << c.url;
  }
  // All trailing slashes go, but the path before them stays.
  EXPECT_EQ(sdk::PelmoraClient("https://192.0.2.10/base///").base_url(), "https://192.0.2.10/base");
  // Without a key no header is set at all, rather than an empty one.
  EXPECT_TRUE(sdk::PelmoraClient("https://svc.test").headers().empty());
  EXPECT_EQ(sdk::PelmoraClient("https://svc.test", "k").headers().get("x-pelmora-key"), "k");
}

TEST(PelmoraClient, StoresAndRecoversFourMegabytesIn62Requests) {
  const std::string raw = bytes_of(sdk::kMaxOriginal);
  Service service(raw);
  // The extra slash shows that the origin is trimmed before paths are joined to it.
  sdk::PelmoraClient client(service.url() + "/", "sk-1");
  const Json record = client.store_bytes(raw);
  EXPECT_EQ(record.at("bytes").as_int(), 4000000);
  const std::string sent = service.bodies()[0];
  // The body is compared as text, so the order of its fields and the default ttl of 3600 are fixed
  // here.
  EXPECT_TRUE(sent.starts_with("{\"data_base64\":\"")) << sent.substr(0, 40);
  EXPECT_TRUE(sent.ends_with("\",\"ttl\":3600,\"retrieval_capability\":\"pelmora.originals.v1\"}"));
  // Only the counter is reset. The recorded targets still begin with the store call, so index 1 is
  // the first chunk and index 2 the second.
  service.requests = 0;
  EXPECT_EQ(client.recover_bytes(record), raw);
  // 61 full chunks of 65,536 cover 3,997,696 bytes, and a 62nd request brings the last 2,304.
  EXPECT_EQ(service.requests, 62);
  EXPECT_EQ(service.targets()[2], "GET /pelmora/originals/" + kHandle + "?mode=bytes&start=65536");
  for (const net::Headers& headers : service.headers()) EXPECT_EQ(headers.get("x-pelmora-key"), "sk-1");
  EXPECT_EQ(failure<core::InvalidValue>([&] { client.store_bytes(std::string(sdk::kMaxOriginal + 1, 'x')); }),
            "Original must be bytes, at most 4 MB");
  EXPECT_EQ(client.delete_original(Json(kHandle)), Json(true));
  EXPECT_EQ(client.component("policy-apply", JsonObject{{"version", 3}}).at("body").at("version").as_int(), 3);
  EXPECT_EQ(client.compress("t").at("body").at("fidelity").as_string(), "value_preserving");
}

TEST(PelmoraClient, RefusesWhatAServiceGetsWrong) {
  // This length takes four chunks from an honest service, three full ones and one of 3,392 bytes.
  const std::string raw = bytes_of(200000);
  struct Case {
    std::string name;
    std::function<void(Script&)> breaks;
    std::string message;
  };
  // Each case changes one member of the script, so the message can be traced to that fault alone.
  const std::vector<Case> cases = {
      {"a chunk of 65,537 bytes", [](Script& s) { s.extra = 1; }, "Inconsistent recovery range"},
      {"a start that is not the offset", [](Script& s) { s.start_shift = 1; }, "Inconsistent recovery range"},
      {"another original's digest", [](Script& s) { s.wrong_digest = true; }, "Inconsistent recovery range"},
      {"the URL-safe alphabet", [](Script& s) { s.url_safe = true; }, "Invalid recovery bytes"},
      {"no progress announced", [](Script& s) { s.stall_next = true; }, "Recovery made no progress"},
      {"one byte a reply", [](Script& s) { s.chunk = 1; }, "Recovery call budget exceeded"},
  };
  for (const Case& c : cases) {
    // A new server for each case starts the request count at zero.
    Service service(raw);
    c.breaks(service.script);
    sdk::PelmoraClient client(service.url());
    EXPECT_EQ(failure<sdk::RecoveryError>([&] { client.recover_bytes(record_of(raw)); }), c.message) << c.name;
    // One byte a reply would need 200,000 requests; the client must give up after 64 at most.
    EXPECT_LE(service.requests, 64) << c.name;
  }
  // 64 one-byte replies are just enough for 64 bytes.
  Service small(bytes_of(64));
  small.script.chunk = 1;
  EXPECT_EQ(sdk::PelmoraClient(small.url()).recover_bytes(record_of(bytes_of(64))), bytes_of(64));
  EXPECT_EQ(small.requests, 64);
  // Every chunk agrees with the record, but the bytes do not.
  Service corrupt(raw);
  // Each announced digest is that of the true original, so the fault shows only once the whole has
  // been put together.
  corrupt.script.corrupt = true;
  EXPECT_EQ(failure<sdk::RecoveryError>([&] { sdk::PelmoraClient(corrupt.url()).recover_bytes(record_of(raw)); }),
            "Recovered original checksum differs");
  const Json record = record_of(raw);
  // Bad records and handles are refused before any request.
  Service none(raw);
  sdk::PelmoraClient client(none.url());
  // A boolean does not count as a number, and 4,000,001 is one over the limit.
  for (const Json& bytes : {Json(true), Json(-1), Json(4000001)}) {
    Json bad = record;
    bad.as_object().set("bytes", bytes);
    EXPECT_EQ(failure<sdk::RecoveryError>([&] { client.recover_bytes(bad); }), "Invalid original size");
  }
  // The third handle has the right length but holds a character that is not allowed.
  for (const std::string& handle : {"pmo_" + std::string(42, 'a'), "pmo_" + std::string(44, 'a'),
                                    "pmo_" + std::string(42, 'a') + "."}) {
    Json bad = record;
    bad.as_object().set("handle", Json(handle));
    EXPECT_EQ(failure<sdk::RecoveryError>([&] { client.recover_bytes(bad); }), "Invalid original handle");
    EXPECT_EQ(failure<sdk::RecoveryError>([&] { client.delete_original(Json(handle)); }), "Invalid original handle");
  }
  for (const char* action : {"Policy-Apply", "policy/apply", ""}) {
    EXPECT_EQ(failure<core::InvalidValue>([&] { client.component(action); }), "Invalid component action");
  }
  // This count has to be read before the store call below, which does reach the server.
  EXPECT_EQ(none.requests, 0);
  // A store reply whose digest is written in upper case does not match.
  none.script.upper_digest = true;
  EXPECT_EQ(failure<sdk::RecoveryError>([&] { client.store_bytes("abc"); }),
            "Stored original checksum or length differs");
}

// One client makes its own HTTP client and the other borrows a shared one; both must report the
// 307 as an error.
TEST(PelmoraClient, FollowsNoRedirectWhoeverOwnsTheHttpClient) {
  Service service(bytes_of(10));
  service.script.redirect = 307;
  auto shared = std::make_shared<sdk::Http>(5);
  {
    sdk::PelmoraClient own(service.url());
    EXPECT_THROW(own.compress("t"), sdk::StatusError);
    sdk::PelmoraClient borrowed(service.url(), "", sdk::PelmoraClient::Options{.client = shared});
    EXPECT_FALSE(borrowed.owned_client());
    // It stays 0 if nothing is thrown, so the check on 307 also catches a call that wrongly
    // succeeds.
    int status = 0;
    try {
      borrowed.recover_bytes(record_of(bytes_of(10)));
    } catch (const sdk::StatusError& error) {
      status = error.status();
    }
    EXPECT_EQ(status, 307);  // not followed
  }
  EXPECT_FALSE(shared->closed());  // closing the borrower left it open
  // One request came from each client; following either redirect would have made more.
  EXPECT_EQ(service.requests, 2);
}

}  // namespace
