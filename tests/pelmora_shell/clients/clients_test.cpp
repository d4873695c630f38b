/*
 * Checks the client string from both sides: describe() has to build it from the lower-cased uname
 * fields, and well_formed() has to accept what it builds.
 */
#include "pelmora_shell/clients.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>

#include "brindlecoast/core/ascii.hpp"

namespace pelmora_shell::clients {
namespace {

TEST(Clients, DescribeNamesThisBuildAndThePlatformInLowerCase) {
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  // Both version numbers are literals here, so a version change in the build has to be made in
  // this string too.
  const std::string expected = "pelmora-desktop/0.3.14 (" + brindlecoast::core::ascii::lower(names.sysname) + " " +
                               brindlecoast::core::ascii::lower(names.machine) + "; core 0.6.9)";
  EXPECT_EQ(describe(), expected);
  // What the account service records must accept what this build sends.
  EXPECT_TRUE(well_formed(describe()));
  EXPECT_EQ(HEADER, "x-pelmora-client");
}

TEST(Clients, AcceptedShape) {
  struct Case {
    std::string text;
    bool ok;
  };
  // 120 bytes is the longest text accepted; the empty string, commas, control characters and
  // non-ASCII bytes are refused.
  const Case cases[] = {
      {"pelmora-desktop/0.3.4 (darwin arm64; core 0.6.2)", true},
      {std::string(120, 'a'), true},
      {std::string(121, 'a'), false},
      {"", false},
      {"a,b", false},
      {"a\tb", false},
      {"abc\n", false},
      {"caf\xc3\xa9", false},
      {"A-Z a_z 0.9;:/()+-", true},
  };
  for (const auto& c : cases) EXPECT_EQ(well_formed(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace pelmora_shell::clients
