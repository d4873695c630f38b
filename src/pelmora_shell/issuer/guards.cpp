/*
 * Helpers the issuer's handlers share: reading a bounded JSON body, parsing cookies, checking
 * origins and return paths, finding the caller's address and limiting request rates. The parsers
 * take a request or a text and keep no state; origins and proxies are built once from a text or
 * the environment and then passed in. RateLimits alone holds changing state: a map of buckets and
 * an index of them by newest hit, both guarded by one mutex and changed together.
 */
#include <algorithm>
#include <cstdlib>
#include <utility>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "pelmora_shell/issuer.hpp"

namespace pelmora_shell::issuer {

namespace {

std::string_view trim_ascii(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A double-quoted cookie value without its quotes, "\ooo" octal escapes and
// "\c" escapes resolved; anything else as it is.
std::string unquote(std::string_view value) {
  // The size test keeps a lone quote as it is: there front and back are the same character, and
  // the length of the inner text would wrap below zero.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  const std::string_view inner = value.substr(1, value.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as a plain character.
    if (inner[i] != '\\' || i + 1 == inner.size()) {
      out.push_back(inner[i]);
      continue;
    }
    // The first digit stops at 3 so that the value fits one byte: "\377" is 255. "\073" gives 0*64
    // + 7*8 + 3 = 59, a semicolon, which could not stand unescaped because cookies_of splits on it
    // first.
    const auto octal = [&](std::size_t at) { return at < inner.size() && inner[at] >= '0' && inner[at] <= '3'; };
    const auto digit = [&](std::size_t at) { return at < inner.size() && inner[at] >= '0' && inner[at] <= '7'; };
    if (octal(i + 1) && digit(i + 2) && digit(i + 3)) {
      out.push_back(static_cast<char>((inner[i + 1] - '0') * 64 + (inner[i + 2] - '0') * 8 + (inner[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(inner[i + 1]);
      i += 1;
    }
  }
  return out;
}

}  // namespace

net::Headers NO_STORE() { return net::Headers{{"cache-control", "no-store"}}; }

net::Task<std::optional<core::JsonObject>> payload_of(net::Request& request, std::size_t limit) {
  std::string buffer;
  while (auto chunk = co_await request.body->next()) {
    // The buffer never grows past the limit, so the subtraction cannot wrap, whereas adding the
    // two sizes could. An oversized chunk is turned away before it is copied.
    if (chunk->size() > limit - buffer.size()) co_return std::nullopt;  // more than `limit` bytes
    buffer += *chunk;
  }
  try {
    core::Json value = core::loads_bytes(buffer);
    if (!value.is_object()) co_return std::nullopt;
    co_return std::move(value.as_object());
  } catch (const core::Error&) {
    co_return std::nullopt;
  }
}

std::string safe_return_path(std::string_view value) {
  // The checks run on the decoded text, which is also what is returned: "%2F%2Fhost" becomes
  // "//host", which a browser would read as another host, and falls back to the app page.
  const std::string decoded = net::percent_decode(value);
  if (decoded.empty() || decoded.front() != '/' || decoded.starts_with("//")) return "/app.html";
  // Browsers treat a backslash like a slash, so "/\host" would also lead to another host.
  if (decoded.find('\\') != std::string::npos) return "/app.html";
  if (core::text::length(decoded) > 2048) return "/app.html";
  for (unsigned char c : decoded) {
    if (c < 0x20 || c == 0x7F) return "/app.html";
  }
  return decoded;
}

std::map<std::string, std::string> cookies_of(const net::Request& request) {
  std::map<std::string, std::string> cookies;
  for (const std::string& header : request.headers.all("cookie")) {
    std::string_view rest = header;
    while (true) {
      const auto semi = rest.find(';');
      const std::string_view chunk = rest.substr(0, semi);
      std::string_view key;
      std::string_view value;
      if (const auto eq = chunk.find('='); eq != std::string_view::npos) {
        key = chunk.substr(0, eq);
        value = chunk.substr(eq + 1);
      } else {
        value = chunk;
      }
      key = trim_ascii(key);
      value = trim_ascii(value);
      // A chunk without "=" is kept under the empty name, a wholly blank one is dropped, and a
      // repeated name keeps its last value.
      if (!key.empty() || !value.empty()) cookies[std::string(key)] = unquote(value);
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return cookies;
}

// Max-Age=0 makes the browser drop the cookie at once; it matches the stored cookie by name and
// path, so both must agree with the ones it was set with.
std::string clearing_cookie() { return std::string(SESSION_COOKIE) + "=; Max-Age=0; Path=/; SameSite=Lax"; }

Origins Origins::of(std::string_view origin) {
  constexpr std::string_view scheme = "https://";
  if (!origin.starts_with(scheme) || origin.size() == scheme.size() ||
      origin.find_first_of("/?#@ ", scheme.size()) != std::string_view::npos) {
    throw core::InvalidValue("PELMORA_SITE_ORIGIN must be an https origin such as https://example.com");
  }
  std::string_view host = origin.substr(scheme.size());
  if (host.starts_with("www.")) host.remove_prefix(4);
  return Origins{std::string(scheme) + std::string(host), std::string(scheme) + "www." + std::string(host)};
}

Origins Origins::from_env() {
  const char* set = std::getenv("PELMORA_SITE_ORIGIN");
  return of(set != nullptr && *set != '\0' ? std::string_view(set) : std::string_view(billing::DEFAULT_SITE_URL));
}

bool same_origin(const net::Request& request, const Origins& origins) {
  const auto origin = request.headers.find("origin");
  // A request without an Origin header, or with an empty one, passes. Any other value must match
  // in full, so the literal "null" matches nothing.
  if (!origin || origin->empty()) return true;
  const std::string host = request.headers.get("host");
  return *origin == "https://" + host || *origin == "http://" + host || *origin == origins.bare ||
         *origin == origins.www;
}

TrustedProxies TrustedProxies::of(std::string_view list) {
  TrustedProxies proxies;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view entry = trim_ascii(list.substr(0, comma));
    // Entries are kept as text and later compared whole with the peer's address, so a network
    // range would not match its members.
    if (!entry.empty()) proxies.addresses.emplace(entry);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return proxies;
}

TrustedProxies TrustedProxies::from_env() {
  const char* set = std::getenv("PELMORA_TRUSTED_PROXIES");
  return of(set == nullptr ? "" : set);
}

std::string client_ip(const net::Request& request, const TrustedProxies& proxies) {
  auto cut = [](std::string_view s) { return std::string(core::text::slice(s, 0, 64)); };
  const std::string& peer = request.client_host;
  // The forwarding headers count only when the direct peer is a listed proxy, since any other
  // caller can write them at will.
  if (!proxies.addresses.contains(peer)) return cut(peer);
  if (auto real = request.headers.find("x-real-ip"); real && !trim_ascii(*real).empty()) {
    return cut(trim_ascii(*real));
  }
  const auto forwarded = request.headers.all("x-forwarded-for");
  if (!forwarded.empty()) {
    std::string_view last = forwarded.back();
    // Proxies append to this header, so the last entry is the one the nearest proxy wrote: "a, b"
    // gives "b".
    if (const auto comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
    last = trim_ascii(last);
    if (!last.empty()) return cut(last);
  }
  return cut(peer);
}

RateLimits::RateLimits(const core::Clock& clock, std::size_t capacity)
    : clock_(clock),
      capacity_(capacity) {}

std::size_t RateLimits::buckets() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

// Moves a bucket's index entry to its new newest-hit time. The caller holds the mutex; `before`
// must be the time the entry was filed under, or the old entry would stay behind.
void RateLimits::touch(const std::string& key, double before, double after) {
  if (before == after) return;
  by_newest_.erase({before, key});
  by_newest_.emplace(after, key);
}

void RateLimits::sweep(double now) {
  last_sweep_ = now;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    const Bucket& b = it->second;
    // A bucket goes once its newest hit has left its window. Its index entry is erased first,
    // while the key is still alive; an empty bucket is filed under 0.0.
    if (b.hits.empty() || b.hits.back() <= now - b.window) {
      by_newest_.erase({b.hits.empty() ? 0.0 : b.hits.back(), it->first});
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
}

// Sliding window: with limit 3 and window 60, hits at 0, 10 and 20 pass, one at 30 is refused, and
// one at 60 passes because the hit at 0 has expired. Refused calls are not recorded, so retrying
// does not prolong the wait. A key that is empty or ends in ":" is not counted.
bool RateLimits::limited(const std::string& bucket, std::size_t limit, double window) {
  if (bucket.empty() || bucket.back() == ':') return false;
  std::lock_guard lock(mutex_);
  const double now = clock_.wall();
  if (now - last_sweep_ >= SWEEP_EVERY) sweep(now);
  auto found = buckets_.find(bucket);
  if (found == buckets_.end()) {
    if (limit == 0) return true;
    // At capacity the buckets whose newest hit is oldest make room. The test for an empty index
    // ends the loop even with a capacity of zero.
    while (buckets_.size() >= capacity_ && !by_newest_.empty()) {
      auto oldest = by_newest_.begin();
      buckets_.erase(oldest->second);
      by_newest_.erase(oldest);
    }
    Bucket fresh;
    fresh.window = window;
    fresh.hits.push_back(now);
    buckets_.emplace(bucket, std::move(fresh));
    by_newest_.emplace(now, bucket);
    return false;
  }
  Bucket& b = found->second;
  const double newest_before = b.hits.empty() ? 0.0 : b.hits.back();
  // The widest window asked for is kept, so that sweep does not drop the bucket too early.
  b.window = std::max(b.window, window);
  while (!b.hits.empty() && b.hits.front() <= now - window) b.hits.pop_front();
  if (b.hits.size() >= limit) {
    // With a limit of zero the hits may all have expired here; 0.0 is the time sweep expects for
    // an empty bucket.
    touch(bucket, newest_before, b.hits.empty() ? 0.0 : b.hits.back());
    return true;
  }
  b.hits.push_back(now);
  touch(bucket, newest_before, now);
  return false;
}

}  // namespace pelmora_shell::issuer
