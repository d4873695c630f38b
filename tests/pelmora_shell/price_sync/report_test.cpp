/*
 * Pins down the two texts made from a Report: the JSON of report_text and the mail text of
 * notice_text, compared in full so that a change of spacing, order or number format shows. sample
 * supplies one applied change, one pending change and one error to both. admin_emails is tested
 * through an environment variable set for the length of a scope.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "pelmora_shell/price_sync.hpp"
#include "support/environment.hpp"

namespace pelmora_shell::price_sync {
namespace {

// The pending change is consistent in itself: from 5 to 8 is (8 - 5) / 5 = 0.6. The error text has
// a two-byte and a four-byte character, so both forms of JSON escape occur.
Report sample() {
  Report r;
  r.at = 1800000000.5;
  r.applied.push_back(Change{"gpt-x", 15.0, std::nullopt, std::nullopt, std::nullopt, "new model"});
  r.pending.push_back(Change{"claude-opus-5", 8.0, 5.0, 0.6, 1e-05, "change over 50%"});
  r.unchanged = 3;
  r.errors.push_back("openai: HTTPStatusError: caf\xc3\xa9 \xf0\x9f\x98\x80");
  r.applied_n = 1;
  r.pending_n = 1;
  return r;
}

// Byte for byte what the sync has always printed (two-space indent, ": ",
// ASCII with lower-case escapes, doubles in shortest form with ".0").
TEST(PriceReport, IndentedAsciiJson) {
  // The emoji lies beyond U+FFFF and needs two escapes, a surrogate pair. Optional fields without
  // a value are printed as null, not left out.
  EXPECT_EQ(report_text(sample()), R"J({
  "at": 1800000000.5,
  "applied": [
    {
      "model": "gpt-x",
      "input": 15.0,
      "was": null,
      "change": null,
      "cross_check": null,
      "note": "new model"
    }
  ],
  "pending": [
    {
      "model": "claude-opus-5",
      "input": 8.0,
      "was": 5.0,
      "change": 0.6,
      "cross_check": 1e-05,
      "note": "change over 50%"
    }
  ],
  "unchanged": 3,
  "errors": [
    "openai: HTTPStatusError: caf\u00e9 \ud83d\ude00"
  ],
  "applied_n": 1,
  "pending_n": 1
})J");
  EXPECT_EQ(report_text(Report{}), R"J({
  "at": 0.0,
  "applied": [],
  "pending": [],
  "unchanged": 0,
  "errors": [],
  "applied_n": 0,
  "pending_n": 0
})J");
  // A change too large for a double has no JSON form: its text instead.
  Report huge;
  huge.pending.push_back(Change{"m", 1e308, 1e-3, std::numeric_limits<double>::infinity(), std::nullopt, "x"});
  EXPECT_NE(report_text(huge).find("\"change\": \"inf\""), std::string::npos);
}

TEST(PriceNotice, TextAndRecipients) {
  Report r = sample();
  r.pending.push_back(Change{"claude-new-1", 15.0, std::nullopt, std::nullopt, 20.0, "cross-check disagrees: LiteLLM 20"});
  // Applied changes are not mentioned: gpt-x is in the report but not in the notice. A missing old
  // price reads "None", and the error keeps its UTF-8 here instead of being escaped.
  EXPECT_EQ(notice_text(r),
            "Pelmora price sync\n\n"
            "- waiting for approval: claude-opus-5 input $8.0/M (was 5.0): change over 50%\n"
            "- waiting for approval: claude-new-1 input $15.0/M (was None): cross-check disagrees: LiteLLM 20\n"
            "- could not read: openai: HTTPStatusError: caf\xc3\xa9 \xf0\x9f\x98\x80\n"
            "\n"
            "Approve or reject on the server: pelmora-price-sync pending | approve ID | reject ID\n");
  Report errors_only;
  errors_only.errors.push_back("anthropic: Timeout: slow");
  EXPECT_EQ(notice_text(errors_only),
            "Pelmora price sync\n\n- could not read: anthropic: Timeout: slow\n\n"
            "Approve or reject on the server: pelmora-price-sync pending | approve ID | reject ID\n");

  {
    test_support::ScopedEnv env("PELMORA_ADMIN_EMAILS", " a@x, ,b@x,,\xc2\xa0" "A@x ,a@x");
    // Entries are trimmed, the no-break space included, and empty ones dropped. Order, letter case
    // and repeats stay as written, so a@x comes out twice.
    EXPECT_EQ(admin_emails(), (std::vector<std::string>{"a@x", "b@x", "A@x", "a@x"}));
  }
  {
    test_support::ScopedEnv env("PELMORA_ADMIN_EMAILS", " , ,");
    EXPECT_TRUE(admin_emails().empty());
  }
}

}  // namespace
}  // namespace pelmora_shell::price_sync
