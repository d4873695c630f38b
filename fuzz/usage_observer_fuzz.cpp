// fuzz-deps: pelmora_usage
// Properties of the stream usage observer on any reply:
// - feed and finish never throw, whatever the bytes;
// - a reply below the size bound gives the same finish() whether it is fed
//   whole or split at points taken from the input;
// - while observing, the heap grows by less than 4 × LIMIT;
// - a gzip bomb (up to 1 GiB of zeros, compressed while fed) ends in
//   overflow after at most a few MiB of compressed input.
//
// Input: byte 0 picks provider, body kind and encoding; byte 1 seeds the
// split points; the rest is the body. For event streams the body's lines
// become one frame each (a chunk event carrying the line), so the frame
// decoder is reached; byte 0's top bit flips one byte of the result.

#include <zlib.h>

#include <atomic>
#include <map>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/usage.hpp"
#include "brindlecoast/service/usage/eventstream.hpp"
#include "fuzz_support.hpp"

namespace usage = brindlecoast::service::usage;
namespace dialect = brindlecoast::service::dialect;

// Live heap bytes, for the memory property. Each block carries its size in
// a header of max_align_t.
namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n + kHeader);
  if (!p) throw std::bad_alloc();
  std::memcpy(p, &n, sizeof n);
  const std::size_t live = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + kHeader;
}
void counted_free(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - kHeader;
  std::size_t n = 0;
  std::memcpy(&n, base, sizeof n);
  g_live.fetch_sub(n);
  std::free(base);
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
// libFuzzer allocates with the non-throwing forms; they must pair with the
// counted delete above.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace {

using fuzz::expect;
constexpr std::size_t kLimit = usage::UsageObserver::LIMIT;

std::string compress(std::string_view body, int window_bits) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, body.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string frames_of(std::string_view body) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = body.substr(pos, end - pos);
    if (line.rfind("!", 0) == 0) {
      out += usage::eventstream::encode({{":message-type", "event"}, {":event-type", std::string(line.substr(1))}}, "");
    } else {
      out += usage::eventstream::encode({{":event-type", "chunk"}, {":message-type", "event"}},
                                        R"({"bytes":")" + brindlecoast::core::base64_encode(line) + "\"}");
    }
    pos = end + 1;
  }
  return out;
}

std::string result(usage::UsageObserver& o) {
  const std::optional<usage::Usage> u = o.finish();
  return u ? brindlecoast::core::dumps(u->json()) : "absent";
}

// The compressed pieces of 2^exponent zero bytes, as a server would send
// them, up to the point where an observer has given up; made once per size.
const std::vector<std::string>& bomb_pieces(int exponent) {
  static std::map<int, std::vector<std::string>> made;
  std::vector<std::string>& pieces = made[exponent];
  if (!pieces.empty()) return pieces;
  const std::size_t size = std::size_t{1} << exponent;
  z_stream z;
  std::memset(&z, 0, sizeof z);
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(std::size_t{1} << 20, '\0');
  std::string out(std::size_t{1} << 16, '\0');
  usage::UsageObserver probe(dialect::Provider::openai, "text/event-stream", "gzip");
  std::size_t fed = 0;
  while (fed < size && !probe.overflow()) {
    const std::size_t n = std::min(zeros.size(), size - fed);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(n);
    fed += n;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, fed == size ? Z_FINISH : Z_NO_FLUSH);
      pieces.emplace_back(out, 0, out.size() - z.avail_out);
      probe.feed(pieces.back());
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  expect(fed <= (std::size_t{64} << 20));
  return pieces;
}

void bomb(int exponent) {
  const std::vector<std::string>& pieces = bomb_pieces(exponent);
  const std::size_t baseline = g_live.load();
  g_peak.store(baseline);
  usage::UsageObserver o(dialect::Provider::openai, "text/event-stream", "gzip");
  for (const std::string& piece : pieces) o.feed(piece);
  expect(g_peak.load() - baseline < 4 * kLimit);
  expect(o.overflow() == (exponent > 20));
  expect(!o.finish());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view input = fuzz::bytes_of(data, size);
  const unsigned mode = static_cast<unsigned char>(input[0]);
  const unsigned seed = static_cast<unsigned char>(input[1]);
  std::string_view body = input.substr(2);
  if (mode == 0xFF) {
    bomb(10 + static_cast<int>(seed % 21));
    return 0;
  }
  static const char* const kProviders[] = {"anthropic", "openai", "gemini", "codex"};
  static const char* const kTypes[] = {"text/event-stream", "application/json", "application/vnd.amazon.eventstream",
                                       "text/event-stream; application/vnd.amazon.eventstream"};
  const dialect::Provider provider = dialect::parse(kProviders[mode & 3]).value();
  const char* type = kTypes[(mode >> 2) & 3];
  const unsigned coding = (mode >> 4) & 3;
  std::string wire(body);
  if ((mode >> 2 & 3) >= 2) wire = frames_of(body);
  if (mode & 0x80 && !wire.empty()) wire[seed % wire.size()] ^= static_cast<char>(1 + (seed >> 3));
  const char* encoding = "";
  if (coding == 1) {
    encoding = "gzip";
    wire = compress(wire, 31);
  } else if (coding == 2) {
    encoding = "deflate";
    wire = compress(wire, 15);
  } else if (coding == 3) {
    encoding = "gzip";  // the body itself as (usually corrupt) compressed data
  }

  const std::size_t baseline = g_live.load();
  g_peak.store(baseline);
  usage::UsageObserver whole(provider, type, encoding);
  whole.feed(wire);
  const std::string expected = result(whole);
  expect(g_peak.load() - baseline < 4 * kLimit);

  usage::UsageObserver split(provider, type, encoding);
  std::mt19937 rng(seed);
  std::size_t pos = 0;
  while (pos < wire.size()) {
    const std::size_t n = std::min<std::size_t>(wire.size() - pos, rng() % (seed % 3 == 0 ? 3 : 64));
    split.feed(std::string_view(wire).substr(pos, n));
    pos += n;
  }
  if (wire.size() <= kLimit) expect(result(split) == expected);
  expect(result(split) == result(split));
  return 0;
}
