/*
 * Checks that a command result holding a log can be split into prefix, log and suffix, packed into
 * an envelope, and rebuilt to the identical text. The helpers build input text and pass it to
 * transport_candidate(); one reports why no offer was made, the other decodes the offer, compares
 * it with the input and returns the envelope for closer checks. Decoding is also tested alone, on
 * hand-made envelopes given to decode_transport() with tight limits. A last test runs random
 * command results through both directions, since the fixed cases cover only a few layouts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/optimizer/encoders_testing.hpp"
#include "brindlecoast/service/optimizer/logs.hpp"
#include "brindlecoast/service/optimizer/logs/text.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::service::optimizer::logs {
namespace {

using core::JsonObject;
using testing::message_of;
namespace codec = standalone::codec;

// 300 log lines, each ending in a line feed spelled as backslash and n.
std::string fetched_log_spelling() {
  // The doubled backslash puts two characters, backslash and n, into the result, so it can be
  // pasted between the quotes of a JSON string without further escaping.
  std::string s;
  for (int i = 1; i <= 300; ++i) s += "INFO fetched package " + std::to_string(i) + " from the registry mirror\\n";
  return s;
}

// One member stands before the log and two after it, so prefix and suffix both carry text that has
// to survive.
std::string worked_example() {
  return "{\"session_id\":\"s-1\",\"output\":\"" + fetched_log_spelling() + "\",\"wall_time_seconds\":0.5,\"exit_code\":0}";
}

// Why transport_candidate() refuses `text` ("ok" when it makes an offer;
// "raised: " and the message when it fails).
std::string refusal_of(const std::string& text, const std::vector<std::string>& disabled = {}) {
  // The lambda forwards the reason pointer, so the shared helper can read the reason that
  // transport_candidate() leaves there.
  return testing::refusal_of([&](std::string_view* why) { return transport_candidate(text, disabled, why); });
}

// Use this only for text that should be accepted. It repeats the round-trip check on each call, so
// a test that merely inspects one member still proves that the whole text comes back.
JsonObject packed_envelope(const std::string& text, const std::vector<std::string>& disabled = {}) {
  std::string_view why;
  const Encoded packed = testing::offered(transport_candidate(text, disabled, &why), why);
  EXPECT_EQ(packed.kind, "log_transport_v1");
  // The limit counts characters while size() counts bytes. Five times the byte size therefore
  // leaves ample room, and a failure here points at the content and not at the limit.
  EXPECT_EQ(codec::decode(codec::strict_loads(packed.text), 5 * static_cast<std::int64_t>(text.size())), Json(text));
  return codec::strict_loads(packed.text).as_object();
}

TEST(LogTransport, KeepsEveryByteAroundTheLog) {
  const std::string text = worked_example();
  const JsonObject env = packed_envelope(text);
  std::vector<std::string> names;
  for (const auto& [name, value] : env) names.push_back(name);
  // Comparing a list of names, not a set, fixes the order of the members as well as their
  // presence.
  EXPECT_EQ(names, (std::vector<std::string>{"format", "decode", "prefix", "suffix", "ensure_ascii", "log"}));
  // The prefix ends right after the colon and the suffix starts at the comma. The quotes around
  // the log belong to neither, because decoding writes them again when it quotes the restored log.
  EXPECT_EQ(env.at("prefix"), Json("{\"session_id\":\"s-1\",\"output\":"));
  EXPECT_EQ(env.at("suffix"), Json(",\"wall_time_seconds\":0.5,\"exit_code\":0}"));
  // This log is plain ASCII, so both quoting styles spell it alike; false is what gets recorded in
  // such a tie.
  EXPECT_EQ(env.at("ensure_ascii"), Json(false));
  EXPECT_TRUE(env.at("log").is_object());

  // Text before the object, white space inside and after it, output first or last.
  const std::string variants[] = {
      "$ make test\n{ \"output\" : \"" + fetched_log_spelling() + "\" , \"wall_time_seconds\": null }\n\n",
      "{\"wall_time_seconds\":[1,{\"a\":\"}\"}],\"output\":\"" + fetched_log_spelling() + "\"}  ",
      // A key spelled with escapes still names the output member.
      "{\"outp\\u0075t\":\"" + fetched_log_spelling() + "\",\"wall_time_seconds\":1}",
  };
  // The second variant hides a closing brace inside a nested string ahead of the output member, so
  // a scan that counted braces without tracking strings would end the object too early.
  for (const std::string& v : variants) packed_envelope(v);
  EXPECT_EQ(packed_envelope(variants[0]).at("prefix"), Json("$ make test\n{ \"output\" : "));
  EXPECT_EQ(packed_envelope(variants[1]).at("suffix"), Json("}  "));
  // The prefix is a slice of the source text, so the escaped key keeps its spelling even though it
  // was matched as output.
  EXPECT_EQ(packed_envelope(variants[2]).at("prefix"), Json("{\"outp\\u0075t\":"));
}

TEST(LogTransport, RecordsTheQuotingStyleOfTheOutput) {
  const std::string log = fetched_log_spelling();
  // Only the ASCII style spells U+00E9 as an escape.
  const JsonObject ascii = packed_envelope("{\"output\":\"caf\\u00e9\\n" + log + "\",\"wall_time_seconds\":1}");
  EXPECT_EQ(ascii.at("ensure_ascii"), Json(true));
  // Here the compiler puts the real character into the JSON text; in the case above the text holds
  // the six-character escape.
  const JsonObject raw = packed_envelope("{\"output\":\"caf\u00e9\\n" + log + "\",\"wall_time_seconds\":1}");
  EXPECT_EQ(raw.at("ensure_ascii"), Json(false));

  // Decoding can only quote the log in one of two fixed styles. Neither gives back these
  // spellings: a mix of raw and escaped, E9 where the quoting writes e9, or a slash with a
  // backslash before it. Packing them would change bytes, so they have to be refused.
  const std::string noncanonical[] = {
      "{\"output\":\"\u00e9 \\u00e9\\n" + log + "\",\"wall_time_seconds\":1}",  // both styles at once
      "{\"output\":\"\\u00E9\\n" + log + "\",\"wall_time_seconds\":1}",         // upper-case hex digits
      "{\"output\":\"a\\/b\\n" + log + "\",\"wall_time_seconds\":1}",           // escaped solidus
  };
  for (const std::string& text : noncanonical) {
    EXPECT_EQ(refusal_of(text), "noncanonical JSON string spelling");
  }
}

// These two spellings are what decoding relies on to restore the output member, so a change in
// either one breaks the byte-for-byte promise.
TEST(LogTransport, QuotingStyles) {
  struct Case {
    std::string text;
    std::string raw;
    std::string ascii;
  };
  const Case cases[] = {
      {"a\"\\/\b\f\n\r\t", "\"a\\\"\\\\/\\b\\f\\n\\r\\t\"", "\"a\\\"\\\\/\\b\\f\\n\\r\\t\""},
      {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\"", "\"\\u0000\\u0001\\u001f\""},
      {"\x7f\u00e9\u2028", "\"\x7f\u00e9\u2028\"", "\"\\u007f\\u00e9\\u2028\""},
      {"\U0001F600", "\"\U0001F600\"", "\"\\ud83d\\ude00\""},
      {"\xED\xA0\xBD", "\"\xED\xA0\xBD\"", "\"\\ud83d\""},  // a lone surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_support::quoted(c.text, false), c.raw);
    EXPECT_EQ(text_support::quoted(c.text, true), c.ascii);
  }
}

TEST(LogTransport, CandidateFailures) {
  const std::string log = fetched_log_spelling();
  const std::string object = "{\"output\":\"" + log + "\",\"wall_time_seconds\":1}";
  // Up to 1024 characters may precede the object. The third row has 1020 spaces and four two-byte
  // letters, which is 1024 characters but 1028 bytes, and still passes. The later rows show that
  // the object needs both output and wall_time_seconds, that the extra member cwd is refused, and
  // that a string output must also look like a log.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(1024, ' ') + object, "ok"},
      {std::string(1025, ' ') + object, "not command-result JSON"},
      {std::string(1020, ' ') + "\u00e9\u00e9\u00e9\u00e9" + object, "ok"},  // counted in characters
      {"no object at all", "not command-result JSON"},
      {"[1]" + object, "ok"},  // brackets do not count, braces do
      {"{\"output\":\"" + log + "\",\"wall_time_seconds\":1,\"cwd\":\"/\"}", "not command-result object"},
      {"{\"output\":\"" + log + "\"}", "not command-result object"},
      {"{\"output\":null,\"wall_time_seconds\":1}", "not command-result object"},
      {"{\"output\":\"INFO a\\nINFO b\\nplain\\n\",\"wall_time_seconds\":1}", "not log output"},
      {"{\"output\":\"INFO\\nINFO\\nINFO\\n\",\"wall_time_seconds\":1}", "not log output"},
      {"{\"output\":\"\",\"wall_time_seconds\":1}", "not log output"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(refusal_of(text), message) << text.substr(0, 120);
  }
  // A brace before the real object makes the strict parse fail: no
  // command-result JSON either.
  for (const std::string& text : {"note {\n" + object, "{ " + object, object + " x", "{" + std::string(1100, '[')}) {
    // The last text nests 1100 arrays. refusal_of() would return a "raised: " message if the parse
    // error escaped, so equality also demands that deep nesting ends as an ordinary refusal.
    EXPECT_EQ(refusal_of(text), "not command-result JSON") << text.substr(0, 60);
  }
}

TEST(LogTransport, DisabledKindsSwitchProducersOff) {
  const std::string text = worked_example();
  // With templates and the dictionary off, this call leaves text_concat_v1 on and the next leaves
  // line_runs on. Neither can pack this log alone; its lines all differ by their number, so there
  // are no repeats to fold.
  EXPECT_EQ(refusal_of(text, {"log_templates_v1", "line_runs", "dictionary"}),
            "no packed log");
  EXPECT_EQ(refusal_of(text, {"log_templates_v1", "text_concat_v1", "dictionary"}),
            "no packed log");
  // Templates stay on here. The switch is called log_templates_v1, while the envelope they produce
  // carries the format name pelmora.logs.v1.
  const JsonObject env = packed_envelope(text, {"text_concat_v1", "dictionary"});
  EXPECT_EQ(env.at("log").at("format"), Json("pelmora.logs.v1"));
}

// Builds a valid envelope and then replaces the named members, so a failing case differs from a
// working one only in what it overrides.
Json transport(std::initializer_list<JsonObject::value_type> overrides) {
  JsonObject env{{"format", "pelmora.log_transport.v1"},
                 {"decode", "rule"},
                 {"prefix", "{\"output\":"},
                 {"suffix", "}"},
                 {"ensure_ascii", false},
                 {"log", Json::object({{"pelmora.concat", Json::array({"caf\u00e9\n"})}})}};
  for (const auto& [k, v] : overrides) env.set(k, v);
  return Json(std::move(env));
}

TEST(LogTransportDecode, RestoresAndChecksInOrder) {
  EXPECT_EQ(decode_transport(transport({})), Json("{\"output\":\"caf\u00e9\\n\"}"));
  EXPECT_EQ(decode_transport(transport({{"ensure_ascii", true}})), Json("{\"output\":\"caf\\u00e9\\n\"}"));
  // Through the codec's own decoder too.
  EXPECT_EQ(codec::decode(transport({})), Json("{\"output\":\"caf\u00e9\\n\"}"));

  // It names a known format but lacks the arrays, so its own error appears only once decoding
  // reaches the inner log.
  const Json bad_log = Json::object({{"format", "pelmora.logs.v1"}});
  // The limit is a Json value so that a case can pass a boolean as well as a number.
  struct Case {
    Json value;
    Json limit;
    std::string message;
  };
  // Prefix is 10 characters and suffix 1, so 11 are charged first. The quoted log takes 8 more,
  // giving 19; the ASCII style turns one letter into six characters, giving 24. In the line_runs
  // rows "ab" three times is 6 characters: limit 16 leaves 5, so the inner decoder fails, while 18
  // leaves 7, enough for the text but not for its two quotes.
  const Case cases[] = {
      {transport({}), 19, "ok"},  // {"output":"café\n"} is 19 characters
      {transport({}), 18, "expansion limit"},
      {transport({{"ensure_ascii", true}}), 24, "ok"},
      {transport({{"ensure_ascii", true}}), 23, "expansion limit"},  // the escape lengthens it
      {transport({}), true, "invalid expansion limit"},
      {transport({}), -1, "invalid expansion limit"},
      {Json::array(), 10, "invalid transport"},
      {transport({{"format", "pelmora.logs.v1"}}), 10, "invalid transport"},
      {transport({{"ensure_ascii", 0}}), 10, "invalid transport parts"},
      {transport({{"ensure_ascii", 1}}), 10, "invalid transport parts"},
      {transport({{"prefix", nullptr}}), 10, "invalid transport parts"},
      {transport({{"suffix", 5}}), 10, "invalid transport parts"},
      // Prefix and suffix are charged before the inner log is looked at.
      {transport({{"log", bad_log}}), 10, "expansion limit"},
      {transport({{"log", bad_log}}), 11, "invalid log arrays"},
      {transport({{"log", Json::object({{"format", "pelmora.numbered_text.v1"}})}}), 100, "invalid embedded log"},
      {transport({{"log", "text"}}), 100, "invalid embedded log"},
      {transport({{"log", Json::object({{"pelmora.concat", Json::array()}, {"x", 1}})}}), 100, "invalid embedded log"},
      {transport({{"log", Json::object({{"format", "morrowgather.text.v3"},
                                        {"encoding", "line_runs"},
                                        {"decode", ""},
                                        {"runs", Json::array({Json::array({"ab", 3})})}})}}),
       19, "ok"},
      {transport({{"log", Json::object({{"format", "morrowgather.text.v3"},
                                        {"encoding", "line_runs"},
                                        {"decode", ""},
                                        {"runs", Json::array({Json::array({"ab", 3})})}})}}),
       18, "expansion limit"},  // the inner text fits, its quotes do not
      {transport({{"log", Json::object({{"format", "morrowgather.text.v3"},
                                        {"encoding", "line_runs"},
                                        {"decode", ""},
                                        {"runs", Json::array({Json::array({"ab", 3})})}})}}),
       16, "decoded evidence exceeds limit"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { decode_transport(c.value, c.limit); }), c.message) << codec::dumps(c.value);
  }
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::logs

namespace brindlecoast::service::optimizer::logs {
namespace {

// Generated command results (members in any order, white space, both quoting
// styles, text around the object): whatever transport_candidate() accepts
// decodes back to the input byte for byte.
TEST(LogTransport, RoundTripProperty) {
  // The fixed seed lets a failing round come back on the next run of the same build.
  std::mt19937 rng(5);
  int accepted = 0;
  for (int round = 0; round < 120; ++round) {
    std::string log;
    const int lines = 3 + static_cast<int>(rng() % 80);
    for (int i = 0; i < lines; ++i) {
      // About one line in six breaks the log pattern and carries non-ASCII text, and about one in
      // nine ends in CR LF, so both quoting styles and mixed line endings are exercised.
      log += (rng() % 6 ? "INFO downloaded artifact " : "note: caf\u00e9 \U0001F600 ") + std::to_string(rng() % 500) +
             " into the shared cache\tok" + (rng() % 9 ? "\n" : "\r\n");
    }
    JsonObject object;
    std::vector<std::pair<std::string, Json>> members = {{"output", Json(log)},
                                                         {"wall_time_seconds", Json(core::JsonNumber{"1.5"})},
                                                         {"exit_code", Json(static_cast<int>(rng() % 3))},
                                                         {"session_id", Json("s-" + std::to_string(round))}};
    // Shuffling moves output to the front, middle or end, which changes what falls into prefix and
    // suffix.
    std::shuffle(members.begin(), members.end(), rng);
    for (auto& [k, v] : members) object.set(k, std::move(v));
    core::DumpOptions style;
    style.ensure_ascii = rng() % 2 == 0;
    if (rng() % 2) style.indent = static_cast<int>(rng() % 3);
    style.item_separator = rng() % 2 ? ", " : ",";
    style.key_separator = rng() % 2 ? ": " : ":";
    const std::string text = (rng() % 2 ? "$ ./run.sh\n" : "") + core::dumps(Json(std::move(object)), style) +
                             (rng() % 2 ? "\n" : "");
    std::string_view why;
    if (const std::optional<Encoded> packed = transport_candidate(text, {}, &why)) {
      ++accepted;
      ASSERT_EQ(codec::decode(codec::strict_loads(packed->text), 10000000), Json(text)) << text;
    } else {
      // Each generated text is a proper command result with a log, so the only acceptable refusal
      // is that packing found nothing to offer. Another reason would mean that the text was
      // misread.
      ASSERT_EQ(why, "no packed log") << text;
    }
  }
  // Without this floor the test would also pass if nearly all rounds were refused; at least 61 of
  // the 120 have to make the round trip.
  EXPECT_GT(accepted, 60);
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::logs
