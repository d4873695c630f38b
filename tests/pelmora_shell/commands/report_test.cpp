// The support report: its error scan, its reading of the local database and
// of the log's tail, and the command as a user runs it.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <random>
#include <sstream>

#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/regex.hpp"
#include "brindlecoast/core/text.hpp"
#include "pelmora_shell/commands.hpp"
#include "pelmora_shell/commands/report.hpp"
#include "support/environment.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::commands::support {
namespace {

namespace fs = std::filesystem;
namespace core = brindlecoast::core;
namespace text = brindlecoast::core::text;

// A final line feed adds no empty entry, but a blank line in the middle is kept as "", so the line
// indexes used below match the printed output.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- Error names ---------------------------------------------------------------

TEST(ReportErrors, NamesAtLineStarts) {
  struct Case {
    std::string log;
    std::vector<std::string> names;
  };
  // A name needs at least one character before its suffix, so "Error" alone is none while
  // "ErrorError" is. The name is cut after the last suffix inside it: "FooErrorBar" gives
  // "FooError". Indented lines never count, which leaves out the body of a traceback.
  const Case cases[] = {
      {"ValueError: bad value\n", {"ValueError"}},
      {"httpx.RemoteProtocolError\nrequests.exceptions.ConnectTimeout: after 15 s\n",
       {"httpx.RemoteProtocolError", "requests.exceptions.ConnectTimeout"}},
      {"Traceback (most recent call last):\n  File \"x.py\", line 1\n    raise KeyError\n\tOSError\n", {}},
      {"Error: no name before it\n", {}},
      {"ErrorError\nFooErrorBar: x\nA.TimeoutErrorx\n", {"ErrorError", "FooError", "A.TimeoutError"}},
      {"_ServerDisconnect\n9Error\n.Error\n", {"_ServerDisconnect"}},
      // Letters of any script continue a name, but it starts with an ASCII one.
      {"aÉtatError\nÉtatError\nx\u00b7Error\n", {"aÉtatError"}},
      // A line starts only after a line feed.
      {"x ValueError\ry\u2028KeyError\nz\x0bIndexError", {}},
      {"ok\nRuntimeError", {"RuntimeError"}},
  };
  for (const Case& c : cases) {
    // The scan returns views, so they are copied to strings to compare with the expected names.
    const std::vector<std::string_view> found = error_names(c.log);
    EXPECT_EQ(std::vector<std::string>(found.begin(), found.end()), c.names) << c.log;
  }
}

// The scan finds exactly what the pattern finds, in multi-line mode with
// Python's \w, on texts made of the pieces that matter.
TEST(ReportErrors, SameAsThePattern) {
  // (*LF) makes the line feed the only line end for ^, whatever default PCRE2 was built with;
  // otherwise a carriage return could start a line here and not in the scan. The optional colon is
  // outside group 1 and so never part of a name.
  const core::Regex pattern("(*LF)^([A-Za-z_](?:" + core::pychars::pcre2_word_class() +
                                "|\\.)*(?:Error|Exception|Disconnect|Timeout)):?",
                            core::RegexFlags{.multiline = true});
  // Whole suffixes are mixed with beginnings of them such as "Err" and "Tim", with characters that
  // continue a name (é, the digit U+0661) and with ones that break it (U+00B7, space, line ends).
  // Joined at random they give near misses and names with several suffixes.
  const std::string_view pieces[] = {"Error", "Exception", "Disconnect", "Timeout", "Err", "Tim", "a", "Z", "_",
                                     "9",     ".",         ":",          " ",       "\n",  "\r",  "é", "\u00b7",
                                     "\u0661", "  ", "E", "x.y"};
  // A fixed seed gives the same subjects on each run, so a failing round can be repeated.
  std::mt19937 random(43);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 30);
  for (int round = 0; round < 3000; ++round) {
    std::string subject;
    for (int i = length(random); i > 0; --i) subject += pieces[pick(random)];
    std::vector<std::string_view> expected;
    // These views point into subject, which must stay unchanged until the comparison below.
    for (const core::RegexMatch& match : pattern.find_all(subject)) expected.push_back(match.str(subject, 1));
    ASSERT_EQ(error_names(subject), expected) << subject;
  }
}

TEST(ReportErrors, MostFrequentTenTiesInFirstOrder) {
  // The only error name is indented, so there is nothing to list.
  EXPECT_EQ(errors_line("  File \"/home/u/a.py\"\n    ValueError\n"), "recent errors: none");
  std::string log = "KeyError\nValueError: a\nKeyError\nOSError\nValueError\n";
  // This makes 13 different names for ten places. KeyError and ValueError lead with 2 each, in the
  // order first seen; the names with 1 follow the same way, so E7Error to E9Error drop out.
  for (int i = 0; i < 10; ++i) log += "E" + std::to_string(i) + "Error\n";
  EXPECT_EQ(errors_line(log),
            "recent errors: KeyError 2, ValueError 2, OSError 1, E0Error 1, E1Error 1, E2Error 1, E3Error 1, "
            "E4Error 1, E5Error 1, E6Error 1");
}

// ---- The log's tail -----------------------------------------------------------------

// What reading the whole file and keeping its last characters gives.
std::string whole_file_reading(const std::string& bytes) {
  // The order matters: bad bytes are replaced first, then line ends are joined, and only then are
  // characters counted. Counting before joining would take "\r\n" as two characters and keep too
  // little text.
  std::string decoded = text::decode_utf8_replace(bytes);
  std::string lines;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '\r') {
      lines += '\n';
      // Steps over the line feed of a "\r\n" pair, so the pair gives one line end, as a lone "\r"
      // does.
      if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
    } else {
      lines += decoded[i];
    }
  }
  const std::size_t count = text::length(lines);
  // The check keeps a short text whole; without it the unsigned subtraction would wrap round to a
  // huge start.
  return std::string(text::slice(lines, count > LOG_CHARACTERS ? count - LOG_CHARACTERS : 0, count));
}

TEST(ReportLog, TailReadsAsTheWholeFileWould) {
  test_support::ScratchDir scratch("pelmora-report-log-");
  const fs::path log = scratch / "proxy.log";
  // Sequences of every length, bad bytes and both line ends, at sizes below
  // and well above the part that is read, so the read starts inside
  // sequences of every kind.
  const std::string_view pieces[] = {"a", "é", "€", "😀", "\xff", "\xe2\x82", "\xf0\x9f\x98", "\x80", "\r\n",
                                     "\r", "\n", "ValueError: x\n"};
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  // A UTF-8 character takes at most four bytes, so the middle sizes lie around the point where the
  // file may hold more than is kept. They are lower bounds: the last piece may overshoot by up to
  // 13 bytes.
  for (const std::size_t size : {std::size_t{1000}, 4 * LOG_CHARACTERS - 5, 4 * LOG_CHARACTERS + 3,
                                 4 * LOG_CHARACTERS + 9, std::size_t{2500000}}) {
    for (int offset = 0; offset < 4; ++offset) {
      // Puts zero to three continuation bytes with no lead byte at the front; each decodes to a
      // replacement character of its own.
      std::string bytes(static_cast<std::size_t>(offset), '\x9f');
      while (bytes.size() < size) bytes += pieces[pick(random)];
      test_support::write_file(log, bytes);
      const std::string kept = kept_log_text(log);
      // A plain comparison inside ASSERT_TRUE keeps a failure from printing both texts, which can
      // be very long.
      ASSERT_TRUE(kept == whole_file_reading(bytes)) << "size " << bytes.size() << " offset " << offset;
      ASSERT_TRUE(text::is_valid(kept));
    }
  }
  // Four bytes a character: the read must reach back the full four bytes
  // for each kept one, whatever sequence it starts in.
  for (const std::string_view lead : {"", "\x98\x80", "\xf0", "\xf0\x9f"}) {
    // With seven more characters than are kept, neither the broken lead nor the first seven emoji
    // may show in the result. A read of fewer than 4 * LOG_CHARACTERS bytes would come back short.
    std::string bytes(lead);
    for (std::size_t i = 0; i < LOG_CHARACTERS + 7; ++i) bytes += "\U0001F600";
    test_support::write_file(log, bytes);
    ASSERT_TRUE(kept_log_text(log) == whole_file_reading(bytes)) << lead.size();
  }
  // Only the bad byte is replaced: "\xc3" wants a continuation byte, "(" is not one, and so "("
  // survives as itself.
  test_support::write_file(log, "\xffValueError\n\xc3(KeyError\n");
  EXPECT_EQ(kept_log_text(log), "\uFFFDValueError\n\uFFFD(KeyError\n");
}

// ---- The local database -----------------------------------------------------------------

class ReportDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
    // Only started is declared not null, so the tests can store requests with no status, token
    // counts or transforms.
    exec(
        "create table requests (tenant text, started real not null, provider text, status integer, input_tokens "
        "integer, cached_tokens integer, local_saved_tokens integer, transforms text)");
  }
  // Also runs after a test has closed the database itself and set db_ to null; sqlite3_close does
  // nothing on null.
  void TearDown() override { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message << "\n" << sql;
  }
  // A request `age` seconds before now.
  void row(double age, const std::string& status, const std::string& input, const std::string& cached,
           const std::string& saved, const std::string& transforms) {
    // The arguments are pasted in as SQL, so callers write null for a missing value and put JSON
    // in single quotes of its own.
    exec("insert into requests values ('local', " + std::to_string(now_ - age) + ", 'anthropic', " + status + ", " +
         input + ", " + cached + ", " + saved + ", " + transforms + ")");
  }
  // Opens the file by path, apart from db_, and passes the fixed now_, so the week's edge does not
  // move with the clock.
  std::vector<std::string> lines() const { return database_lines(path_, now_); }

  // Initialized in this order: path_ is built from scratch_, so the folder has to come first.
  test_support::ScratchDir scratch_{"pelmora-report-db-"};
  fs::path path_ = scratch_ / "local.sqlite";
  sqlite3* db_ = nullptr;
  double now_ = 1'800'000'000.5;
};

TEST_F(ReportDatabase, StatusGroupsAndTransformsOfTheWeek) {
  const std::string long_name(45, 'x');
  // New input is input less cached, with null as 0. Status 200 has seven rows in the week: 1000 +
  // 10 + 0 from the first three and 0 from the other four give 1,010. Saved tokens are 1234567 - 5
  // = 1,234,562, so a negative value is subtracted, not ignored.
  row(10, "200", "1500", "500", "1234567", "'[\"lossy_code\", \"" + long_name + "\"]'");
  // This name is 40 x's and a y, the one above 45 x's. Cut to 40 characters they are the same, so
  // they count together as 2.
  row(20, "200", "10", "0", "null", "'[\"" + long_name.substr(0, 40) + "y\", \"tool_recovery\"]'");
  row(30, "null", "null", "null", "null", "null");
  row(40, "502", "100", "100", "null", "''");
  row(50, "200", "1", "1", "-5", "'[\"tool_recovery\", \"lossy_code\"]'");
  // Values that are not an array of names count nothing.
  row(60, "200", "0", "0", "0", "'{\"lossy_code\": 1}'");
  row(61, "200", "0", "0", "0", "'not json ['");
  row(62, "200", "0", "0", "0", "'\"lossy_code\"'");
  // Elements that are not strings are skipped one by one, so "compaction" still counts.
  row(63, "200", "0", "0", "0", "'[3, null, [\"a\"], {\"b\": 1}, \"compaction\"]'");
  // Five seconds older than seven days (604800 seconds), so neither its tokens nor "old" may
  // appear.
  row(604800 + 5, "200", "9", "0", "9", "'[\"old\"]'");
  const std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0],
            "last 7 days by status: None: 1 requests, 0 saved of 0 new input, 200: 7 requests, 1,234,562 saved of "
            "1,010 new input, 502: 1 requests, 0 saved of 0 new input");
  // Three names tie at 2 and keep the order in which the rows first bring them up, not the
  // alphabet, which would put tool_recovery before the x's.
  EXPECT_EQ(got[1], "transforms: lossy_code 2, " + long_name.substr(0, 40) + " 2, tool_recovery 2, compaction 1");
}

TEST_F(ReportDatabase, NothingRecentAndUnreadable) {
  // One second past the week: the table is readable but has nothing to count, so both lines are
  // still printed with their empty wording.
  row(604801, "200", "1", "0", "1", "'[\"lossy_code\"]'");
  EXPECT_EQ(lines(), (std::vector<std::string>{"last 7 days by status: no requests", "transforms: none"}));

  exec("drop table requests");
  // A failed query gives one line in place of both, ending in SQLite's own message.
  EXPECT_EQ(lines(), std::vector<std::string>{"local database unreadable: no such table: requests"});

  sqlite3_close(db_);
  // Cleared so that TearDown does not close the same handle a second time.
  db_ = nullptr;
  // The file has to be closed before it is overwritten; filled with z's it has no SQLite header.
  test_support::write_file(path_, std::string(4096, 'z'));
  EXPECT_EQ(lines(), std::vector<std::string>{"local database unreadable: file is not a database"});

  // A file that cannot be opened at all says so the same way.
  ::chmod(path_.c_str(), 0);
  // Permission bits do not stop root, so the check is made only where the file really became
  // unreadable.
  if (::access(path_.c_str(), R_OK) != 0) {
    EXPECT_EQ(lines(), std::vector<std::string>{"local database unreadable: unable to open database file"});
  }
}

TEST(ReportNumbers, GroupedLikePythonFormat) {
  // Commas go into the whole part only, and the sign is not counted as a digit. 1e16 is already in
  // exponent form, so there is nothing to group.
  const std::pair<double, std::string_view> cases[] = {
      {1234567.0, "1,234,567.0"}, {-1234.5, "-1,234.5"}, {999.25, "999.25"}, {1e16, "1e+16"}, {0.0001, "0.0001"}};
  for (const auto& [value, expected] : cases) EXPECT_EQ(grouped_double(value), expected) << value;
}

// ---- The command -------------------------------------------------------------------------

class ReportCommand : public ::testing::Test {
 protected:
  test_support::ProcessResult report() const {
    // Runs the built program as a process of its own, so it is steered by the environment
    // variables set below.
    return test_support::run_process({test_support::built_executable("bin/pelmora"), "report"});
  }
  // The report file the command names on its "Saved to" line.
  static fs::path saved(const std::string& out) {
    // Looking for the line feed as well finds the words only at a line start. The text searched
    // for is 10 characters long, so the path begins at at + 10, and the search for its end starts
    // after that first line feed.
    const std::size_t at = out.find("\nSaved to ");
    const std::size_t end = out.find('\n', at + 1);
    return out.substr(at + 10, end - at - 10);
  }

  test_support::ScratchDir scratch_{"pelmora-report-"};
  fs::path user_ = scratch_ / "user";
  // Puts the home folder inside the scratch folder, so the command works there and not on the
  // files of whoever runs the tests.
  test_support::ScopedEnv home_env_{"HOME", user_.string()};
  test_support::ScopedEnv state_{"PELMORA_HOME", std::nullopt};
  test_support::ScopedEnv key_{"PELMORA_KEY_FILE", std::nullopt};
};

TEST_F(ReportCommand, FreshHomeEightLines) {
  // Only the home folder is made; .pelmora is left for the command to create, and its mode is
  // checked at the end.
  fs::create_directories(user_);
  const test_support::ProcessResult run = report();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = split(run.out);
  // Eight report lines, a blank one, the "Saved to" line and the closing line.
  ASSERT_EQ(lines.size(), 11u) << run.out;
  // rfind with position 0 matches only at the very start, so it is a prefix test and the date
  // after it may vary.
  EXPECT_EQ(lines[0].rfind("Pelmora support report, ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("app: pelmora-desktop/", 0), 0u);
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(lines[2].rfind(std::string("os: ") + names.sysname + " " + names.release + " " + names.machine, 0), 0u);
  // The host name must not be in the report. A name under four characters could turn up inside
  // other words by chance, so it is not checked.
  if (std::string_view(names.nodename).size() >= 4) EXPECT_EQ(run.out.find(names.nodename), std::string::npos);
  EXPECT_EQ(lines[3], "account: not signed in");
  EXPECT_EQ(lines[4], "code compression: on");
  EXPECT_EQ(lines[5], "running sessions: 0");
  EXPECT_EQ(lines[6], "today: 0 requests, 0 tokens saved");
  EXPECT_EQ(lines[7], "prompt-cache history changes: no trace yet");
  EXPECT_EQ(lines[8], "");
  const fs::path file = saved(run.out);
  EXPECT_EQ(file.parent_path(), user_ / ".pelmora");
  EXPECT_EQ(lines[10], "Attach it to an email to " + std::string(SUPPORT_EMAIL) + ". It contains no prompts, code or keys.");
  // The saved file is the report alone: the + 1 keeps the line feed of its last line, and the
  // blank line and the two lines after it are left out.
  EXPECT_EQ(test_support::read_file(file), run.out.substr(0, run.out.find("\n\nSaved to ") + 1));
  struct stat info {};
  ASSERT_EQ(::stat((user_ / ".pelmora").c_str(), &info), 0);
  // The mask takes in the setuid, setgid and sticky bits too, so the mode must be exactly 0700.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(ReportCommand, LeavesOutWhatFollowsTheName) {
  const fs::path state = user_ / ".pelmora";
  fs::create_directories(state);
  const std::string key = "mg_LTFYTBb7Sp3DzM8cAgC7xDpZ3nPcUqXjIvHpScRlYaQ";
  // Paths of the user's own work, in a folder whose name shows up nowhere
  // else in the report.
  const fs::path work = user_ / "quarterly_plans";
  // Each line puts private text where a careless scan would copy it. "Error:" has no name before
  // it, the File line is indented and the last line starts with the key, so only two ValueError
  // lines and one httpx.ReadTimeout count.
  test_support::write_file(state / "proxy.log",
                           "INFO started on 127.0.0.1:50123\n"
                           "Error: " + key + " refused at " + (work / "secret_plan.py").string() + "\n"
                           "ValueError: summarize the merger memo for ACME\n"
                           "Traceback (most recent call last):\n"
                           "  File \"" + (work / "app.py").string() + "\", line 3, in <module>\n"
                           "httpx.ReadTimeout: " + key + "\n"
                           "ValueError\n" +
                           key + " " + (work / "x").string() + "\n");
  // With this file and the log in place the report gains the database and error lines, which the
  // fresh home above does not show.
  test_support::write_file(state / "local.sqlite", "");
  const test_support::ProcessResult run = report();
  ASSERT_EQ(run.status, 0) << run.err;
  // All these words stand after an error name or on a line without one, so any of them in the
  // output means more than the names was copied.
  for (const std::string_view secret : {"SECRET", "quarterly_plans", "merger", "ACME", "secret_plan", "refused"}) {
    EXPECT_EQ(run.out.find(secret), std::string::npos) << secret;
  }
  const std::vector<std::string> lines = split(run.out);
  // Stops here if lines are missing, before the indexes below could read past the end.
  ASSERT_GE(lines.size(), 11u);
  // An empty file is a database without the table.
  EXPECT_EQ(lines[7], "local database unreadable: no such table: requests");
  EXPECT_EQ(lines[9], "recent errors: ValueError 2, httpx.ReadTimeout 1");
}

}  // namespace
}  // namespace pelmora_shell::commands::support
