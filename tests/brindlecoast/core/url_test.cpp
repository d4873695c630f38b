/*
 * Runs tables of inputs through split(), is_ipv6() and resolve() and compares the results with
 * written-out expectations. For splitting, a row holds either eight expected strings or nothing,
 * and the loop reads nothing as a demand for InvalidValue. The address table calls is_ipv6()
 * without brackets, so it can cover spellings that no URL row contains. Resolution applies many
 * references to one base, then checks two bases whose paths differ. The tests share no changing
 * state, so they may run in any order, and a failed check prints its input to identify the row.
 */
#include "brindlecoast/core/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::core::url {
namespace {

struct Parts {
  std::string scheme, netloc, path, query, fragment, username, password, hostname;
};

struct Case {
  // May hold raw control bytes and UTF-8 given as hex escapes. Such an escape takes in every hex
  // digit after it, so a literal is broken before a letter like the "c" in "b\xc3\xbc""cher";
  // joined up, that "c" would become part of the escape.
  std::string url;
  std::optional<Parts> parts;  // nothing: the URL cannot be taken apart
};

// Expected parts as Python 3.11's urllib.parse.urlsplit gives them (username,
// password and hostname empty where it gives None).
const Case kCases[] = {
    {"https://api.example.com", Parts{"https", "api.example.com", "", "", "", "", "", "api.example.com"}},
    {"HTTPS://API.Example.COM:8443/v1/x?", Parts{"https", "API.Example.COM:8443", "/v1/x", "", "", "", "", "api.example.com"}},
    {"https://h/p#", Parts{"https", "h", "/p", "", "", "", "", "h"}},
    {"https://h/p?#", Parts{"https", "h", "/p", "", "", "", "", "h"}},
    {"http://user@h/", Parts{"http", "user@h", "/", "", "", "user", "", "h"}},
    {"http://user:pw@h/", Parts{"http", "user:pw@h", "/", "", "", "user", "pw", "h"}},
    {"http://:pw@h/", Parts{"http", ":pw@h", "/", "", "", "", "pw", "h"}},
    {"http://@h/", Parts{"http", "@h", "/", "", "", "", "", "h"}},
    {"http://u:@h", Parts{"http", "u:@h", "", "", "", "u", "", "h"}},
    {"http://a@b@c/", Parts{"http", "a@b@c", "/", "", "", "a@b", "", "c"}},
    {"  \x01""https://h/", Parts{"https", "h", "/", "", "", "", "", "h"}},
    {"ht\x09""tps://h\x0a""/x\x0d""", Parts{"https", "h", "/x", "", "", "", "", "h"}},
    {"https://h?q=1", Parts{"https", "h", "", "q=1", "", "", "", "h"}},
    {"https://h#frag", Parts{"https", "h", "", "", "frag", "", "", "h"}},
    {"https://h/p?q#f?g", Parts{"https", "h", "/p", "q", "f?g", "", "", "h"}},
    {"1http://h/", Parts{"", "", "1http://h/", "", "", "", "", ""}},
    {"+x://h", Parts{"", "", "+x://h", "", "", "", "", ""}},
    {"x+y-z.w://h", Parts{"x+y-z.w", "h", "", "", "", "", "", "h"}},
    {"h:80", Parts{"h", "", "80", "", "", "", "", ""}},
    {"localhost:8080/x", Parts{"localhost", "", "8080/x", "", "", "", "", ""}},
    {"//h/p", Parts{"", "h", "/p", "", "", "", "", "h"}},
    {"/just/path", Parts{"", "", "/just/path", "", "", "", "", ""}},
    {"", Parts{"", "", "", "", "", "", "", ""}},
    {"mailto:a@b", Parts{"mailto", "", "a@b", "", "", "", "", ""}},
    {"https:h", Parts{"https", "", "h", "", "", "", "", ""}},
    {"https:///path", Parts{"https", "", "/path", "", "", "", "", ""}},
    {"https://[::1]:80/", Parts{"https", "[::1]:80", "/", "", "", "", "", "::1"}},
    {"https://[::1%25eth0]/", Parts{"https", "[::1%25eth0]", "/", "", "", "", "", "::1%25eth0"}},
    {"https://[FE80::1%Zone]/", Parts{"https", "[FE80::1%Zone]", "/", "", "", "", "", "fe80::1%Zone"}},
    {"https://[v1.fe]/", Parts{"https", "[v1.fe]", "/", "", "", "", "", "v1.fe"}},
    {"https://[vZ.x]/", std::nullopt},
    {"https://[1.2.3.4]/", std::nullopt},
    {"https://[::ffff:1.2.3.4]/", Parts{"https", "[::ffff:1.2.3.4]", "/", "", "", "", "", "::ffff:1.2.3.4"}},
    {"https://[::1/", std::nullopt},
    {"https://::1]/", std::nullopt},
    {"https://[:::1]/", std::nullopt},
    {"https://[1:2:3:4:5:6:7:8]/", Parts{"https", "[1:2:3:4:5:6:7:8]", "/", "", "", "", "", "1:2:3:4:5:6:7:8"}},
    {"https://[1:2:3:4:5:6:7:8:9]/", std::nullopt},
    {"https://[1::2::3]/", std::nullopt},
    {"https://u@[::1]:5/", Parts{"https", "u@[::1]:5", "/", "", "", "u", "", "::1"}},
    {"https://[::1]x/", Parts{"https", "[::1]x", "/", "", "", "", "", "::1"}},
    {"https://x[::1]/", Parts{"https", "x[::1]", "/", "", "", "", "", "::1"}},
    {"https://h:port/", Parts{"https", "h:port", "/", "", "", "", "", "h"}},
    {"http://LOCALHOST:1", Parts{"http", "LOCALHOST:1", "", "", "", "", "", "localhost"}},
    {"http://127.0.0.1.", Parts{"http", "127.0.0.1.", "", "", "", "", "", "127.0.0.1."}},
    {"https://ex\xe2\x84\x80""ample.com/", std::nullopt},
    {"https://b\xc3\xbc""cher.de/", Parts{"https", "b\xc3\xbc""cher.de", "/", "", "", "", "", "b\xc3\xbc""cher.de"}},
    {"https://\xef\xbd\x8c""\xef\xbd\x8f""\xef\xbd\x83""\xef\xbd\x81""\xef\xbd\x8c""\xef\xbd\x88""\xef\xbd\x8f""\xef\xbd\x93""\xef\xbd\x94""/", Parts{"https", "\xef\xbd\x8c""\xef\xbd\x8f""\xef\xbd\x83""\xef\xbd\x81""\xef\xbd\x8c""\xef\xbd\x88""\xef\xbd\x8f""\xef\xbd\x93""\xef\xbd\x94""", "/", "", "", "", "", "\xef\xbd\x8c""\xef\xbd\x8f""\xef\xbd\x83""\xef\xbd\x81""\xef\xbd\x8c""\xef\xbd\x88""\xef\xbd\x8f""\xef\xbd\x93""\xef\xbd\x94"""}},
    {"https://[1:2:3:4:5:6:1.2.3.4]/", Parts{"https", "[1:2:3:4:5:6:1.2.3.4]", "/", "", "", "", "", "1:2:3:4:5:6:1.2.3.4"}},
    {"https://[1:2:3:4:5:6:7:1.2.3.4]/", std::nullopt},
    {"https://[::01.2.3.4]/", std::nullopt},
    {"https://[1::]/", Parts{"https", "[1::]", "/", "", "", "", "", "1::"}},
    {"https://[:1::]/", std::nullopt},
    {"https://[12345::]/", std::nullopt},
    {"https://[g::]/", std::nullopt},
    {"https://[v1.]/", std::nullopt},
    {"https://[::]/", Parts{"https", "[::]", "/", "", "", "", "", "::"}},
    {"https://[%x]/", std::nullopt},
    {"https://[::%]/", std::nullopt},
    {"https://a@[::1]@h/", Parts{"https", "a@[::1]@h", "/", "", "", "a@[", ":1]", "h"}},
    {"https://[x]@h/", std::nullopt},
    {"h t t p://x", Parts{"", "", "h t t p://x", "", "", "", "", ""}},
    {"https://h/p;params?q", Parts{"https", "h", "/p;params", "q", "", "", "", "h"}},
    {" https://h ", Parts{"https", "h ", "", "", "", "", "", "h "}},
    {"https://h:/", Parts{"https", "h:", "/", "", "", "", "", "h"}},
    {"https://[::1]:/", Parts{"https", "[::1]:", "/", "", "", "", "", "::1"}},
    {"http:", Parts{"http", "", "", "", "", "", "", ""}},
    {"http://", Parts{"http", "", "", "", "", "", "", ""}},
    {"http://?x", Parts{"http", "", "", "x", "", "", "", ""}},
    {"http://#x", Parts{"http", "", "", "", "x", "", "", ""}},
    {"HTTP://h", Parts{"http", "h", "", "", "", "", "", "h"}},
    {"Http://H", Parts{"http", "H", "", "", "", "", "", "h"}},
};

// The checks are non-fatal, so one wrong part hides neither the other parts nor the later rows. An
// exception from a row that should split is different: it leaves the test body, and the remaining
// rows are not run.
TEST(UrlSplit, MatchesTheReferenceTable) {
  for (const Case& c : kCases) {
    // Rows without parts have to leave the loop here, because the comparisons below dereference
    // the optional.
    if (!c.parts) {
      EXPECT_THROW(split(c.url), InvalidValue) << c.url;
      continue;
    }
    const SplitUrl got = split(c.url);
    EXPECT_EQ(got.scheme, c.parts->scheme) << c.url;
    // The netloc keeps its spelling: letter case, user info, brackets and port all stay, and the
    // port need not be a number, as "h:port" shows.
    EXPECT_EQ(got.netloc, c.parts->netloc) << c.url;
    EXPECT_EQ(got.path, c.parts->path) << c.url;
    EXPECT_EQ(got.query, c.parts->query) << c.url;
    EXPECT_EQ(got.fragment, c.parts->fragment) << c.url;
    EXPECT_EQ(got.username, c.parts->username) << c.url;
    EXPECT_EQ(got.password, c.parts->password) << c.url;
    // The hostname is lower-cased, without brackets or port, but a zone after "%" keeps its case:
    // "[FE80::1%Zone]" becomes "fe80::1%Zone".
    EXPECT_EQ(got.hostname, c.parts->hostname) << c.url;
  }
}

TEST(UrlSplit, Ipv6Literals) {
  const std::pair<const char*, bool> cases[] = {
      {"::1", true},
      {"::", true},
      {"1::", true},
      {"::ffff:1.2.3.4", true},
      {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7::", true},
      {"::2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1::2::3", false},
      {":1::", false},
      {"1::2:", false},
      {"1:2:3:4:5:6:7:8::", false},
      {"::1:2:3:4:5:6:7:8", false},
      {"1:2:3:4:5:6:7", false},
      {"12345::", false},
      {"fffff::", false},
      {"FFFF::", true},
      {"g::", false},
      {"::1%eth0", true},
      {"::1%", false},
      {"::1%a%b", false},
      {"1.2.3.4", false},
      {"::1.2.3", false},
      {"::1.2.3.04", false},
      {"::256.1.1.1", false},
      {"::1.2.3.4.5", false},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"1:2:3:4:5:6:7:1.2.3.4", false},
      {"::1.2.3.4:5", false},
      {"fe80::1/64", false},
      {"", false},
      {":", false},
      {"::::", false},
      {"1:::2", false},
      {"a:b:c:d:e:f:0:1", true},
      {"1::2:3:4:5:6:7", true},
      {"1::2:3:4:5:6:7:8", false},
      {":1:2:3:4:5:6:7", false},
      {"1:2:3:4:5:6:7:", false},
      {" ::1", false},
      {"::1 ", false},
      {"::+1", false},
      {"::-1", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_ipv6(text), valid) << text;
}

}  // namespace
// The normal and abnormal examples of RFC 3986 section 5.4, plus the
// cleaning that split() does, which resolve() shares.
TEST(UrlResolve, Rfc3986Examples) {
  // A relative path replaces what follows the last "/" of the base path, so "g" drops "d;p" and
  // joins "/b/c/". For "../g" the joined "/b/c/../g" shrinks to "/b/g", and surplus ".." steps
  // stop at the root. The base query survives only if the reference has neither a path nor a query
  // of its own, as with "" and "#s".
  const std::string base = "http://a/b/c/d;p?q";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"g:h", "g:h"},          {"g", "http://a/b/c/g"},       {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},        {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"}, {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"}, {"g;x?y#s", "http://a/b/c/g;x?y#s"}, {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},    {"./", "http://a/b/c/"},     {"..", "http://a/b/"},
      {"../", "http://a/b/"},    {"../g", "http://a/b/g"},    {"../..", "http://a/"},
      {"../../", "http://a/"},   {"../../g", "http://a/g"},   {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"}, {"/./g", "http://a/g"}, {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."}, {".g", "http://a/b/c/.g"},   {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"}, {"./../g", "http://a/b/g"}, {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"}, {"g/../h", "http://a/b/c/h"}, {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"}, {"g?y/./x", "http://a/b/c/g?y/./x"}, {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"}, {"g#s/../x", "http://a/b/c/g#s/../x"}, {"http:g", "http:g"},
      // An empty query or fragment is kept; a scheme hidden behind controls
      // and tabs is still the reference's own.
      {"?", "http://a/b/c/d;p?"}, {"#", "http://a/b/c/d;p?q#"}, {" \x01java\tscript:x", "javascript:x"},
      {"1a:b", "http://a/b/c/1a:b"},
  };
  for (const auto& [reference, resolved] : cases) EXPECT_EQ(resolve(base, reference), resolved) << reference;
  EXPECT_EQ(resolve("https://h", "p"), "https://h/p");
  // A reference that starts with "/" replaces the whole base path, so nothing of "/d/" remains.
  EXPECT_EQ(resolve("https://h/d/", "/p"), "https://h/p");
}

}  // namespace brindlecoast::core::url
