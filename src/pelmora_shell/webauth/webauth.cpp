/*
 * Issues and checks signed session tokens, and supplies the base64 and secret handling they rest
 * on. A token is a base64url JSON body, a dot, and the encoded HMAC-SHA-256 of that body.
 * issue_session builds it, and read_session recomputes the signature before it decodes a claim, so
 * both need the same secret. session_secret takes that secret from the environment or from a file
 * it creates on first use. The lenient decoder also serves the Google token verification.
 */
#include "pelmora_shell/webauth.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <system_error>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/unicode.hpp"

namespace pelmora_shell::webauth {

namespace core = brindlecoast::core;

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of a base64 symbol in either alphabet, or -1.
int symbol(unsigned char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}

// HMAC-SHA-256 (RFC 2104) over the digest that core fetched once. The
// general keyed MAC sets its digest up again for every new key, which costs
// more than the whole rest of reading a cookie; a session is checked on
// every request that carries one.
std::string hmac(std::string_view key, std::string_view message) {
  // SHA-256 works on 64-byte blocks, and the key must fill exactly one. A 70-byte key is first
  // hashed to 32 bytes and then zero-filled to 64; a 64-byte key is used as it is.
  constexpr std::size_t kBlock = 64;
  std::string padded;
  if (key.size() > kBlock) {
    const auto digest = core::sha256(key);
    padded.assign(digest.begin(), digest.end());
  } else {
    padded.assign(key);
  }
  padded.resize(kBlock, '\0');
  std::string inner(kBlock + message.size(), '\0');
  for (std::size_t i = 0; i < kBlock; ++i) inner[i] = static_cast<char>(padded[i] ^ 0x36);
  std::copy(message.begin(), message.end(), inner.begin() + kBlock);
  const auto inner_digest = core::sha256(inner);
  std::string outer(kBlock + inner_digest.size(), '\0');
  for (std::size_t i = 0; i < kBlock; ++i) outer[i] = static_cast<char>(padded[i] ^ 0x5c);
  std::copy(inner_digest.begin(), inner_digest.end(), outer.begin() + kBlock);
  const auto mac = core::sha256(outer);
  // The padded blocks are the key XORed with a constant and so give it away. Only the first block
  // of inner and outer is wiped, as the message or the inner digest follows it.
  OPENSSL_cleanse(padded.data(), padded.size());
  OPENSSL_cleanse(inner.data(), kBlock);
  OPENSSL_cleanse(outer.data(), kBlock);
  return std::string(mac.begin(), mac.end());
}

std::string signature_of(std::string_view secret, std::string_view body) { return _b64url(hmac(secret, body)); }

// A claim read as Python's float() reads a JSON number; nothing otherwise.
std::optional<double> number_of(const core::Json& value) {
  switch (value.kind()) {
    case core::Json::Kind::Int:
      return static_cast<double>(value.as_int());
    case core::Json::Kind::Double:
      return value.as_double();
    case core::Json::Kind::Bool:
      return value.as_bool() ? 1.0 : 0.0;
    case core::Json::Kind::BigInt:
      return value.as_bigint().to_double();
    default:
      return std::nullopt;
  }
}

// The error number is passed in because calls made between the failure and this throw, such as
// unlink, may change errno.
[[noreturn]] void raise_errno(const std::string& what, int error) {
  throw core::Error(what + ": " + std::generic_category().message(error), "os_error");
}

}  // namespace

std::string _b64url(std::string_view raw) { return core::base64url_encode(raw, false); }

std::string _b64url_decode(std::string_view segment) {
  std::string out;
  out.reserve(segment.size() * 3 / 4 + 3);
  // The padding that brings the length to a multiple of four comes first,
  // as if appended: it only matters once the data runs out.
  const std::size_t pad = (4 - segment.size() % 4) % 4;
  int quad = 0;
  int pads = 0;
  unsigned left = 0;
  // quad counts the symbols in the current group of four, left holds the bits not yet written, and
  // pads counts the "=" since the last symbol. "TWE" has the values 19, 22 and 4: the second
  // symbol completes byte 77, the third byte 97, and the one implied pad ends the group, giving
  // "Ma".
  auto step = [&](unsigned char c) -> bool {  // false: decoding is complete
    if (c == '=') {
      // Padding ends the decoding only when it fills a group that has at least two symbols, and
      // whatever follows is ignored. An earlier "=" is skipped without being counted.
      if (quad >= 2 && quad + ++pads >= 4) return false;
      return true;
    }
    const int v = symbol(c);
    // ASCII characters outside both alphabets, line breaks for example, are skipped and do not
    // reset the pad count.
    if (v < 0) return true;
    pads = 0;
    switch (quad) {
      case 0:
        left = static_cast<unsigned>(v);
        quad = 1;
        break;
      case 1:
        out.push_back(static_cast<char>((left << 2) | (static_cast<unsigned>(v) >> 4)));
        left = static_cast<unsigned>(v) & 0x0F;
        quad = 2;
        break;
      case 2:
        out.push_back(static_cast<char>((left << 4) | (static_cast<unsigned>(v) >> 2)));
        left = static_cast<unsigned>(v) & 0x03;
        quad = 3;
        break;
      default:
        out.push_back(static_cast<char>((left << 6) | static_cast<unsigned>(v)));
        left = 0;
        quad = 0;
        break;
    }
    return true;
  };
  // This runs as a pass of its own so that a non-ASCII byte is refused even behind padding that
  // would end the decoding early.
  for (unsigned char c : segment) {
    if (c >= 0x80) throw core::InvalidValue("string argument should contain only ASCII characters");
  }
  for (unsigned char c : segment) {
    if (!step(c)) return out;
  }
  for (std::size_t i = 0; i < pad; ++i) {
    if (!step('=')) return out;
  }
  // One leftover symbol carries six bits, too few for a byte, and no padding can complete it.
  if (quad == 1) {
    throw core::InvalidValue("Invalid base64-encoded string: number of data characters cannot be 1 more than a multiple of 4");
  }
  // Reached when skipped characters made the length misleading: "QQ!!" has length 4 and so gets no
  // implied pads, but holds only two symbols.
  if (quad != 0) throw core::InvalidValue("Incorrect padding");
  return out;
}

std::string tenant_for_email(std::string_view email) {
  const std::string folded = core::unicode::lower(core::pychars::strip(email));
  // Twelve hexadecimal digits keep 48 bits of the hash. The folding and the cut define the
  // tenant's id, so changing either would give existing addresses a new tenant.
  return "g-" + core::sha256_hex(folded).substr(0, 12);
}

std::string issue_session(std::string_view tenant, std::string_view email, std::string_view secret, std::int64_t ttl,
                          std::optional<double> now, std::int64_t generation) {
  // Time is cut to whole seconds, so a session issued at 1000.9 with a ttl of 60 expires at 1060.
  const auto issued = static_cast<std::int64_t>(std::trunc(now ? *now : core::system_clock().wall()));
  core::JsonObject claims;
  claims.set("t", core::Json(std::string(tenant)));
  claims.set("e", core::Json(std::string(email)));
  claims.set("exp", core::Json(issued + ttl));
  // Generation 0 is left out of the body, and read_session then leaves the field at its default.
  if (generation != 0) claims.set("g", core::Json(generation));
  core::DumpOptions compact;
  compact.ensure_ascii = true;
  const std::string body = _b64url(core::dumps(core::Json(std::move(claims)), compact));
  return body + "." + signature_of(secret, body);
}

std::optional<Claims> read_session(std::string_view token, std::string_view secret, std::optional<double> now) {
  const double at = now ? *now : core::system_clock().wall();
  // An empty secret is refused because a signature under an empty key could be computed by anyone.
  if (token.empty() || secret.empty()) return std::nullopt;
  // The base64url body contains no dot, so the first one ends it. A further dot stays in the given
  // signature and makes the comparison fail.
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view body = token.substr(0, dot);
  const std::string_view given = token.substr(dot + 1);
  const std::string expected = signature_of(secret, body);
  // Only the length shows in the time taken, never where the texts differ.
  if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  try {
    const core::Json parsed = core::loads_bytes(_b64url_decode(body));
    if (!parsed.is_object()) return std::nullopt;
    const core::Json* exp = parsed.find("exp");
    double expiry = 0;
    // Without the claim the expiry stays 0, which reads as long past.
    if (exp != nullptr) {
      auto n = number_of(*exp);
      if (!n) return std::nullopt;
      expiry = *n;
    }
    // A session is still good at the exact second of its expiry, whereas verify_google_identity
    // refuses a token at that moment.
    if (expiry < at) return std::nullopt;
    const core::Json* t = parsed.find("t");
    if (t == nullptr || !t->is_string()) return std::nullopt;
    Claims claims;
    claims.tenant = t->as_string();
    if (const core::Json* e = parsed.find("e"); e != nullptr && e->is_string()) claims.email = e->as_string();
    if (const core::Json* g = parsed.find("g"); g != nullptr) {
      auto n = number_of(*g);
      // Converting a double outside the 64-bit range is undefined, so the bound stays below 2^63,
      // about 9.22e18.
      if (!n || !std::isfinite(*n) || std::fabs(*n) > 9.0e18) return std::nullopt;
      claims.generation = static_cast<std::int64_t>(std::trunc(*n));
    }
    return claims;
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

std::string session_secret(std::string_view data_dir) {
  auto check = [](std::string value) {
    if (value.size() < MIN_SECRET_BYTES) {
      throw SecretUnavailable(
          "PELMORA_SESSION_SECRET is too short: use at least 32 characters, e.g. `openssl rand -hex 32`");
    }
    return value;
  };
  // A value from the environment wins over the file and is used as it stands, without the
  // stripping that file content gets.
  if (const char* set = std::getenv("PELMORA_SESSION_SECRET"); set != nullptr && *set != '\0') {
    return check(set);
  }
  std::string folder(data_dir);
  if (folder.empty()) {
    if (const char* env = std::getenv("PELMORA_DATA_DIR"); env != nullptr) folder = env;
  }
  if (folder.empty()) {
    throw SecretUnavailable(
        "PELMORA_SESSION_SECRET is not set (and no PELMORA_DATA_DIR to keep one in): set it to a random value, e.g. "
        "`openssl rand -hex 32`");
  }
  const std::string path = folder + "/session_secret";
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // The temporary file sits in the same folder because a hard link cannot cross file systems;
    // the process id and random digits keep concurrent starters apart.
    const std::string temporary =
        path + "." + std::to_string(::getpid()) + "." + core::hex_lower(core::random_bytes(4));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) raise_errno(temporary, errno);
    int failure = 0;
    {
      const std::string secret = core::hex_lower(core::random_bytes(32));
      // The mode is set whatever the umask made of the one asked for.
      if (::fchmod(fd, 0600) != 0) failure = errno;
      std::size_t written = 0;
      // write may take only part of the data or be interrupted by a signal, so the loop goes on
      // from the bytes already written.
      while (failure == 0 && written < secret.size()) {
        const ssize_t n = ::write(fd, secret.data() + written, secret.size() - written);
        if (n < 0) {
          if (errno == EINTR) continue;
          failure = errno;
          break;
        }
        written += static_cast<std::size_t>(n);
      }
      // A failed close can be the first sign of a lost write, but it does not replace an earlier
      // error.
      if (::close(fd) != 0 && failure == 0) failure = errno;
    }
    // Linking makes the finished file appear in one step and fails if the path exists. A process
    // that loses the race thus keeps the winner's secret, where a rename would replace one already
    // in use.
    if (failure == 0 && ::link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) failure = errno;
    ::unlink(temporary.c_str());
    if (failure != 0) raise_errno(path, failure);
  }
  // The secret is read back even when this call generated one, so processes starting together all
  // end up with the one in the file.
  const std::string content = core::read_file(path);
  if (!core::text::is_valid(content)) throw SecretUnavailable(path + " is not UTF-8 text");
  // Stripping lets a file written by hand end in a newline; the length check then applies to what
  // remains.
  const std::string_view stripped = core::pychars::strip(content);
  if (stripped.empty()) throw SecretUnavailable(path + " is empty");
  return check(std::string(stripped));
}

}  // namespace pelmora_shell::webauth
