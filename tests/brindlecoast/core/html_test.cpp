/*
 * Runs html::unescape over named, decimal and hexadecimal character references, whole and damaged.
 * Text that is not a reference must come back unchanged, and a decimal reference with too many
 * digits must throw.
 */
#include "brindlecoast/core/html.hpp"

#include <gtest/gtest.h>

#include <string>

#include "brindlecoast/core/errors.hpp"

namespace {

namespace html = brindlecoast::core::html;

// Each text against what CPython's html.unescape gives for it.
TEST(HtmlUnescape, AgreesWithPython) {
  struct Case {
    const char* text;
    const char* plain;
  };
  // Names match by longest known prefix where the semicolon form is unknown: "&notit;" gives the
  // sign for "not" and keeps "it;". Among the numbers, 0, surrogates and values above U+10FFFF
  // become U+FFFD, 128 becomes the euro sign, and 1 and U+FFFE vanish. Expected bytes are in octal
  // because such an escape ends after three digits.
  const Case cases[] = {
      {"plain", "plain"},
      {"&amp;", "&"},
      {"&amp", "&"},
      {"&ampx", "&x"},
      {"&notit;", "\302\254it;"},
      {"&notin;", "\342\210\211"},
      {"&&amp;", "&&"},
      {"& x", "& x"},
      {"&#65;", "A"},
      {"&#65", "A"},
      {"&#x41;", "A"},
      {"&#X41z", "Az"},
      {"&#0;", "\357\277\275"},
      {"&#13;", "\015"},
      {"&#128;", "\342\202\254"},
      {"&#x81;", "\302\201"},
      {"&#xD800;", "\357\277\275"},
      {"&#1114112;", "\357\277\275"},
      {"&#x110000;", "\357\277\275"},
      {"&#1;", ""},
      {"&#xFFFE;", ""},
      {"&#x;", "&#x;"},
      {"&#;", "&#;"},
      {"&#0x41", "\357\277\275x41"},
      {"&nbsp;Claude", "\302\240Claude"},
      {"&NotNestedGreaterGreater;", "\342\252\242\314\270"},
      {"&ab&amp;", "&ab&"},
      {"&abcdefghijklmnopqrstuvwxyzabcdefghij;", "&abcdefghijklmnopqrstuvwxyzabcdefghij;"},
      {"&lt\303\251", "<\303\251"},
      {"&quot;&QUOT", "\042\042"},
      {"&amp;amp;", "&amp;"},
      {"a&b;c", "a&b;c"},
      {"&#000000000000000065;", "A"},
      {"&\303\251;", "&\303\251;"},
      {"&lt;&gt;", "<>"},
      {"&#x1F600;", "\360\237\230\200"},
      {"&eacute", "\303\251"},
      {"&Eacute;x", "\303\211x"},
      {"&\015;", "&\015;"},
  };
  for (const Case& c : cases) EXPECT_EQ(html::unescape(c.text), c.plain) << c.text;
}

// Python's int() takes at most 4,300 decimal digits, leading zeros
// included; hex digits are not limited.
TEST(HtmlUnescape, DecimalReferencesHaveADigitLimit) {
  // The two digits of "65" count as well: 4,298 zeros make 4,300 digits and pass, 4,299 make 4,301
  // and throw.
  EXPECT_EQ(html::unescape("&#" + std::string(4298, '0') + "65;"), "A");
  EXPECT_THROW(html::unescape("&#" + std::string(4299, '0') + "65;"), brindlecoast::core::InvalidValue);
  EXPECT_EQ(html::unescape("&#x" + std::string(5000, '0') + "41;"), "A");
  // A long name is cut at 32 characters and read no further.
  const std::string run(100000, 'a');
  EXPECT_EQ(html::unescape("&" + run), "&" + run);
}

}  // namespace
