/*
 * Checks the web session helpers: the base64url codec, the tenant id derived from an address, the
 * signed session token, and the secret that signs it. A token is an encoded JSON body, a dot, and
 * the encoded HMAC-SHA256 of that encoded body. Tests take tokens apart with claims_of() and build
 * their own with signed_body(), so the format is checked apart from issue_session(). The secret
 * comes from an environment variable or from a file in a data folder, and the last tests cover its
 * length, its file mode and processes racing to create it.
 */
#include "pelmora_shell/webauth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "support/environment.hpp"
#include "support/scratch.hpp"

namespace {

namespace core = brindlecoast::core;
namespace webauth = pelmora_shell::webauth;
using test_support::ScopedEnv;
using test_support::ScratchDir;

// 40 characters, above the 32 that session_secret() demands.
const std::string kSecret = "0123456789abcdef0123456789abcdef-session";

// The claims part of a token, decoded.
std::string claims_of(const std::string& token) { return webauth::_b64url_decode(token.substr(0, token.find('.'))); }

// A token over any body text, signed as the service signs.
std::string signed_body(const std::string& json, const std::string& secret = kSecret) {
  // The HMAC is taken over the encoded text, not over the JSON, so a reader can check it before
  // decoding anything.
  const std::string body = webauth::_b64url(json);
  return body + "." + webauth::_b64url(core::hmac_sha256(secret, body));
}

TEST(B64url, EncodesWithoutPaddingAndInvertsForEveryLength) {
  EXPECT_EQ(webauth::_b64url(""), "");
  // The bits 111110 111111 1111(00) are the values 62, 63 and 60, so this input needs both symbols
  // in which the URL-safe alphabet differs from the standard one.
  EXPECT_EQ(webauth::_b64url("\xfb\xff"), "-_8");
  std::string raw;
  for (int n = 0; n < 70; ++n) {
    const std::string encoded = webauth::_b64url(raw);
    EXPECT_EQ(encoded.find('='), std::string::npos);
    EXPECT_EQ(webauth::_b64url_decode(encoded), raw);
    // Appended after the checks, so the first pass tests the empty string and the last one 69
    // bytes. The values start 200, 237, 18 (274 wrapped) and do not repeat within the run.
    raw.push_back(static_cast<char>(n * 37 + 200));
  }
}

TEST(B64url, DecodesLeniently) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"-_8", "\xfb\xff"},         // URL-safe alphabet
      {"+/8", "\xfb\xff"},         // standard alphabet too
      {"-_8=", "\xfb\xff"},        // padded and unpadded alike
      {"YW Jj", "abc"},            // a stray character is skipped
      {"Y!W*J.j", "abc"},          //   and so are others
      {"YQ==YWJj", "a"},           // a completing pad ends the decoding
      {"YQ=!=", "a"},              // pads around a stray character still complete
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(webauth::_b64url_decode(c.in), c.out);
  }
}

TEST(B64url, RefusesImpossibleLengthsAndNonAscii) {
  // A single symbol carries 6 bits, less than a byte, so a count one above a multiple of four
  // cannot be decoded. Padding does not rescue it, before or after. The non-ASCII entry is refused
  // outright, although other stray characters are skipped.
  for (const std::string bad : {"Y", "YWJjZ", "Y===", "\xc3\xa9QQ", "=Y"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(webauth::_b64url_decode(bad), core::InvalidValue);
  }
}

TEST(TenantForEmail, TrimsAndLowerCasesBeforeHashing) {
  const std::string id = webauth::tenant_for_email("a@b.c");
  // The id keeps 12 hex digits, 48 bits, of the digest. Changing the trimming, the case rule or
  // this length would give existing addresses another tenant.
  EXPECT_EQ(id, "g-" + core::sha256_hex("a@b.c").substr(0, 12));
  // U+3000 is the ideographic space, so trimming goes beyond ASCII blanks; the next check shows
  // that lower-casing does too.
  EXPECT_EQ(webauth::tenant_for_email(" \u3000A@B.C\n"), id);
  EXPECT_EQ(webauth::tenant_for_email("\u00c9@b.c"), "g-" + core::sha256_hex("\u00e9@b.c").substr(0, 12));
}

TEST(WebSessionCookie, ClaimsCarryGenerationOnlyWhenSetAndExpiryFromWholeSeconds) {
  const std::string plain = webauth::issue_session("g-1", "a@b.c", kSecret, 10, 1000.75);
  // 1000.75 plus 10 is cut to 1010. The comparison is on exact text, so member order and the
  // absence of spaces are fixed as well.
  EXPECT_EQ(claims_of(plain), R"({"t":"g-1","e":"a@b.c","exp":1010})");
  const std::string third = webauth::issue_session("g-1", "a@b.c", kSecret, 10, 1000.75, 3);
  EXPECT_EQ(claims_of(third), R"({"t":"g-1","e":"a@b.c","exp":1010,"g":3})");
  // A token without "g" reads back as generation 0.
  EXPECT_EQ(webauth::read_session(plain, kSecret, 1000)->generation, 0);
  EXPECT_EQ(webauth::read_session(third, kSecret, 1000)->generation, 3);
  // These characters need no quoting or escaping in a cookie value. The cast matters because
  // isalnum is undefined for negative char values.
  for (char c : plain) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.');
}

TEST(WebSessionCookie, NonAsciiAddressTravelsAsEscapesAndReadsBack) {
  const std::string email = "j\u00f6rg@b\U0001F600.c";
  const std::string token = webauth::issue_session("g-1", email, kSecret, 60, 0.0);
  // In a raw string the escapes are literal text. The emoji lies beyond U+FFFF, so JSON writes it
  // as a surrogate pair.
  EXPECT_EQ(claims_of(token), R"({"t":"g-1","e":"j\u00f6rg@b\ud83d\ude00.c","exp":60})");
  auto claims = webauth::read_session(token, kSecret, 0.0);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->email, email);
  EXPECT_EQ(claims->tenant, "g-1");
}

TEST(WebSessionCookie, ValidUpToAndIncludingItsExpiry) {
  const std::string token = webauth::issue_session("g-1", "a@b.c", kSecret, 10, 1000.0);
  // The expiry second itself is still valid, unlike a Google token, whose exp must be later than
  // now.
  EXPECT_TRUE(webauth::read_session(token, kSecret, 1010.0));
  EXPECT_FALSE(webauth::read_session(token, kSecret, 1010.001));
  EXPECT_TRUE(webauth::read_session(webauth::issue_session("g-1", "a@b.c", kSecret), kSecret));
}

TEST(WebSessionCookie, EveryForgeryOrMalformedTokenIsAbsent) {
  const std::string token = webauth::issue_session("g-1", "a@b.c", kSecret, 100, 1000.0);
  const auto dot = token.find('.');
  std::string body_changed = token;
  // Swapping between two letters guarantees a real change whatever character was there.
  body_changed[2] = body_changed[2] == 'A' ? 'B' : 'A';
  std::string sig_changed = token;
  // 32 bytes take 43 symbols, 258 bits, so the last symbol has two unused bits. A final A turned
  // into B would decode to the same bytes and must be refused all the same.
  sig_changed.back() = sig_changed.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string token;
    std::string secret;
  };
  // The read time, 1000, is before the expiry in every row that has a numeric one, so age is not
  // the reason for refusal. The hand-signed rows carry a correct signature and so test what
  // happens after that check. A padded signature is refused even though the decoder ignores
  // padding.
  const std::vector<Case> cases = {
      {"empty token", "", kSecret},
      {"empty secret", token, ""},
      {"no dot", token.substr(0, dot) + token.substr(dot + 1), kSecret},
      {"second dot", token + ".x", kSecret},
      {"body changed", body_changed, kSecret},
      {"signature changed", sig_changed, kSecret},
      {"signature shortened", token.substr(0, token.size() - 1), kSecret},
      {"signature padded", token + "=", kSecret},
      {"another secret", token, "another-secret-of-more-than-thirty-two"},
      {"secret with a suffix", token, kSecret + ":link"},
      {"no exp", signed_body(R"({"t":"g-1","e":"a@b.c"})"), kSecret},
      {"exp not a number", signed_body(R"({"t":"g-1","exp":"9999"})"), kSecret},
      {"not an object", signed_body("[1,2]"), kSecret},
      {"not JSON", signed_body("{"), kSecret},
      {"body not base64", "Y." + webauth::_b64url(core::hmac_sha256(kSecret, "Y")), kSecret},
      {"not UTF-8", signed_body("{\"t\":\"\xff\",\"exp\":9999}"), kSecret},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(webauth::read_session(c.token, c.secret, 1000.0));
  }
  // The untouched token passes, so the refusals above come from the alterations.
  EXPECT_TRUE(webauth::read_session(token, kSecret, 1000.0));
}

TEST(WebSessionCookie, SignatureIsHmacSha256UnderEverySecretLength) {
  // The lengths sit around 64 bytes, the block size of SHA-256, since HMAC hashes longer keys
  // first. Secrets below 32 bytes work here: the minimum is enforced by session_secret(), not by
  // signing or reading.
  for (std::size_t n : {1u, 31u, 32u, 63u, 64u, 65u, 130u}) {
    const std::string secret = std::string(n, '\xc3').substr(0, n - 1) + "k";
    const std::string token = webauth::issue_session("g-1", "a@b.c", secret, 60, 0.0);
    const std::string body = token.substr(0, token.find('.'));
    EXPECT_EQ(token.substr(token.find('.') + 1), webauth::_b64url(core::hmac_sha256(secret, body))) << n;
    EXPECT_TRUE(webauth::read_session(signed_body(claims_of(token), secret), secret, 0.0)) << n;
  }
}

TEST(WebSessionCookie, ReadsClaimsOfABodyMintedElsewhere) {
  // As a shell mints one with openssl: a padded body, NaN-free but spaced.
  auto claims = webauth::read_session(signed_body(R"({ "t": "g-2", "exp": 2000.5, "g": 1, "g": 4 })"), kSecret, 2000);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->tenant, "g-2");
  EXPECT_FALSE(claims->email);
  EXPECT_EQ(claims->generation, 4);  // the last duplicate wins
}

// Clears both variables before each test, so settings in the developer's own environment cannot
// decide the outcome. Tests then set what they need.
class SessionSecret : public ::testing::Test {
 protected:
  ScratchDir dir{"pelmora-secret-"};
  ScopedEnv no_secret{"PELMORA_SESSION_SECRET", std::nullopt};
  ScopedEnv no_data{"PELMORA_DATA_DIR", std::nullopt};
};

TEST_F(SessionSecret, VariableWinsAndIsUsedUnchanged) {
  ScopedEnv set("PELMORA_SESSION_SECRET", "  " + kSecret + "  ");
  // The value is returned with its spaces, whereas a secret read from the file is trimmed.
  EXPECT_EQ(webauth::session_secret(dir.path().string()), "  " + kSecret + "  ");
  EXPECT_FALSE(std::filesystem::exists(dir / "session_secret"));
}

TEST_F(SessionSecret, NeitherVariableNorFolderIsRefusedWithWhatToDo) {
  try {
    webauth::session_secret();
    FAIL() << "no secret was refused";
  } catch (const webauth::SecretUnavailable& e) {
    EXPECT_STREQ(e.what(),
                 "PELMORA_SESSION_SECRET is not set (and no PELMORA_DATA_DIR to keep one in): set it to a random "
                 "value, e.g. `openssl rand -hex 32`");
  }
}

TEST_F(SessionSecret, ShortSecretsAreRefusedFromVariableAndFile) {
  const std::string message =
      "PELMORA_SESSION_SECRET is too short: use at least 32 characters, e.g. `openssl rand -hex 32`";
  {
    ScopedEnv set("PELMORA_SESSION_SECRET", "short");
    try {
      webauth::session_secret();
      FAIL();
    } catch (const webauth::SecretUnavailable& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  // 32 bytes on disk but 31 once the newline is trimmed, so the length is judged after trimming.
  test_support::write_file(dir / "session_secret", std::string(31, 'x') + "\n");
  try {
    webauth::session_secret(dir.path().string());
    FAIL();
  } catch (const webauth::SecretUnavailable& e) {
    EXPECT_EQ(e.what(), message);
  }
  test_support::write_file(dir / "session_secret", std::string(32, 'x') + "\n");
  EXPECT_EQ(webauth::session_secret(dir.path().string()), std::string(32, 'x'));
}

TEST_F(SessionSecret, FileIsMadeOnceWithMode600AndKept) {
  ScopedEnv data("PELMORA_DATA_DIR", dir.path().string());
  const std::string first = webauth::session_secret();
  // 64 lower-case hex digits stand for 32 bytes.
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "session_secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(webauth::session_secret(), first);
  // A single entry means the secret file is there and no temporary was left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(SessionSecret, EmptyFileNamesItsPath) {
  // Whitespace alone trims to nothing. It is reported as an empty file with its path, not as a
  // short secret, and is not replaced by a new one.
  test_support::write_file(dir / "session_secret", " \n\t");
  try {
    webauth::session_secret(dir.path().string());
    FAIL();
  } catch (const webauth::SecretUnavailable& e) {
    EXPECT_EQ(e.what(), (dir / "session_secret").string() + " is empty");
  }
}

TEST_F(SessionSecret, MissingFolderIsTheSystemsError) {
  EXPECT_THROW(webauth::session_secret((dir / "absent").string()), core::Error);
}

TEST_F(SessionSecret, ProcessesStartingTogetherAgreeOnOneFileUnderAnyUmask) {
  // With no umask to strip bits, mode 0600 can come only from the mode the code asks for. The
  // children inherit this setting through fork.
  const mode_t old = ::umask(0);
  constexpr int kProcesses = 20;
  std::vector<pid_t> children;
  std::vector<int> pipes;
  for (int i = 0; i < kProcesses; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    // The child leaves through _exit on both paths, so it does not run on into the parent's loop
    // or flush output buffers copied from it.
    if (pid == 0) {
      ::close(fds[0]);
      std::string secret;
      try {
        secret = webauth::session_secret(dir.path().string());
      } catch (...) {
        _exit(1);
      }
      (void)!::write(fds[1], secret.data(), secret.size());
      _exit(0);
    }
    ::close(fds[1]);
    children.push_back(pid);
    pipes.push_back(fds[0]);
  }
  ::umask(old);
  std::vector<std::string> seen;
  for (int i = 0; i < kProcesses; ++i) {
    std::string got(128, '\0');
    // The parent closed its write end before the next fork, so a child that wrote nothing yields
    // end of file here, not a hang. The 64 bytes fit in the pipe, so children can finish before
    // they are read.
    const ssize_t n = ::read(pipes[i], got.data(), got.size());
    ::close(pipes[i]);
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    int status = 0;
    ::waitpid(children[i], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    seen.push_back(got);
  }
  for (const auto& s : seen) EXPECT_EQ(s, seen.front());
  // Needed beside the comparison above, which would also pass if every child had sent nothing.
  EXPECT_EQ(seen.front().size(), 64u);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "session_secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exactly one secret with no newline, so the racing processes did not append to one another.
  EXPECT_EQ(st.st_size, 64);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left
}

}  // namespace
