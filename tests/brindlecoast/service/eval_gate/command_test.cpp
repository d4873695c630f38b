// The eval-gate command on real files: its statuses, what it writes where,
// and how it reads the observation lines.

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/eval_gate.hpp"
#include "brindlecoast/service/eval_gate/evidence.hpp"

namespace brindlecoast::service::eval_gate {
namespace {

using core::Json;
namespace evidence = testing::eval_evidence;
namespace fs = std::filesystem;

// Runs the command's main inside the test process on real files in a temporary folder of its own.
// A test writes the protocol, the manifest and the observation lines, may then damage one of them,
// and checks the status, both output streams and the report. Status 0 stands for PASS, 1 for a
// valid run that does not establish it, and 2 for input or output that cannot be used.
class EvalGateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a writable string, and the folder
    // is read back from that same string.
    std::string pattern = (fs::temp_directory_path() / "eval-gate-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the command reads it. Binary mode keeps the line-end bytes exactly as given.
  void write(const char* name, const std::string& text) const { std::ofstream(path(name), std::ios::binary) << text; }
  void write_evidence(const evidence::Evidence& e) const {
    write("p.json", core::dumps(e.protocol));
    write("m.json", core::dumps(e.manifest));
    std::string lines;
    for (const Json& row : e.observations.as_array()) lines += core::dumps(row) + "\n";
    write("o.jsonl", lines);
  }

  struct Result {
    int status;
    std::string out, err;
  };
  // Without an argument the report goes to r.json, which is also where report() looks.
  Result run(const std::string& output = "") const {
    std::ostringstream out, err;
    const int status = main("pelmora",
                            {"--protocol", path("p.json"), "--manifest", path("m.json"), "--observations",
                             path("o.jsonl"), "--output", output.empty() ? path("r.json") : output},
                            out, err);
    return {status, out.str(), err.str()};
  }
  std::string report() const { return core::read_file(path("r.json")); }

  fs::path dir_;
};

// A single cluster is valid evidence but too little, so the status is 1 and the report must be
// there all the same.
TEST_F(EvalGateCommand, DecisionSetsTheStatusAndTheReportIsWrittenFirst) {
  write_evidence(evidence::make({.clusters = 1}));
  Result r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "NOT_ESTABLISHED\n");
  EXPECT_EQ(r.err, "");
  const std::string text = report();
  const Json parsed = core::loads(text);
  EXPECT_EQ(core::dumps(Json::array({parsed.at("net_cost_saving"), parsed.at("net_cost_saving_95pct_cluster_bootstrap"),
                                     parsed.at("quality_lower_95pct_conservative"),
                                     parsed.at("gates").at("quality_noninferiority"), parsed.at("all_attempts")})),
            "[0.5,[0.5,0.5],-0.95,false,2]");
  // Parsing the file and rendering it again must give the same bytes, so the order of the keys and
  // the layout are pinned too.
  EXPECT_EQ(text, report_text(parsed));
  EXPECT_EQ(text.substr(0, 24), "{\n  \"schema_version\": 1,");

  // Both samples meet the minimum they declare, so the step from 299 clusters to 298 fails on the
  // strength of the evidence and not on that minimum.
  write_evidence(evidence::make({.clusters = 299, .minimum_clusters = 299}));
  r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "PASS\n");
  write_evidence(evidence::make({.clusters = 298, .minimum_clusters = 298}));
  EXPECT_EQ(run().status, 1);
}

TEST_F(EvalGateCommand, InvalidEvidenceLeavesTheReportAsItWas) {
  auto e = evidence::make({.clusters = 2});
  write_evidence(e);
  // No case writes r.json again, so "old" has to survive all of the runs.
  write("r.json", "old");
  struct Case {
    std::function<void()> change;
    std::string err;
  };
  const std::vector<Case> cases = {
      {[&] {
         Json m = e.manifest;
         m["tasks"].as_array()[0]["description"] = "changed";
         write("m.json", core::dumps(m));
       },
       "Invalid evidence: Manifest differs from preregistration\n"},
      {[&] {
         Json m = e.manifest;
         m.as_object().erase("tasks");
         Json p = e.protocol;
         // Renews the manifest's fingerprint in the protocol, so the run gets past the
         // preregistration check and fails on the missing key.
         p["manifest_sha256"] = fingerprint(m);
         write("m.json", core::dumps(m));
         write("p.json", core::dumps(p));
       },
       "Invalid evidence: 'tasks'\n"},
      {[&] { write("o.jsonl", "\n \n"); }, "Invalid evidence: Missing paired outcomes; failed tasks cannot be omitted\n"},
      {[&] { write("o.jsonl", "{} {}\n"); }, ""},
      {[&] { write("o.jsonl", "{\"a\":\"x\xe2\x80\xa8y\"}\n"); }, ""},  // U+2028 ends the line inside the string
      {[&] { write("p.json", "{"); }, ""},
      {[&] { write("p.json", "\xff{}"); }, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Restores all three input files first, since the previous case has damaged at least one.
    write_evidence(e);
    cases[i].change();
    const Result r = run();
    EXPECT_EQ(r.status, 2) << i;
    EXPECT_EQ(r.out, "") << i;
    // An empty expected text means that only the prefix is fixed, not the detail after it.
    if (!cases[i].err.empty()) {
      EXPECT_EQ(r.err, cases[i].err) << i;
    } else {
      EXPECT_EQ(r.err.rfind("Invalid evidence: ", 0), 0U) << i << r.err;
    }
    EXPECT_EQ(report(), "old") << i;
  }
}

TEST_F(EvalGateCommand, ObservationLinesEndWhereverPythonEndsThem) {
  const auto e = evidence::make({.clusters = 3});
  write_evidence(e);
  const std::vector<std::string> ends = {"\n", "\r\n", "\r", "\x0b", "\x0c", "\x1c", "\xc2\x85", "\xe2\x80\xa9"};
  for (std::size_t i = 0; i < ends.size(); ++i) {
    // Opens with a line of blanks and ends each row twice, so blank lines have to be skipped for
    // every kind of line end. Status 1 shows that the rows were read, since a misread line would
    // give 2.
    std::string text = " \t" + ends[i];
    for (const Json& row : e.observations.as_array()) text += core::dumps(row) + ends[i] + ends[i];
    write("o.jsonl", text);
    EXPECT_EQ(run().status, 1) << i;
  }
  EXPECT_EQ(read_rows("{}\xe2\x80\xa8 {}").size(), 2U);
  EXPECT_EQ(read_rows("").size(), 0U);
}

TEST_F(EvalGateCommand, FilesThatCannotBeReadOrWrittenEndWithStatusTwo) {
  write_evidence(evidence::make({.clusters = 1}));
  // The folder in this path does not exist, so the report cannot be written, and then no decision
  // is printed either.
  const Result unwritable = run(path("missing/r.json"));
  EXPECT_EQ(unwritable.status, 2);
  EXPECT_EQ(unwritable.out, "");
  fs::remove(path("p.json"));
  const Result unreadable = run();
  EXPECT_EQ(unreadable.status, 2);
  EXPECT_NE(unreadable.err.find("p.json"), std::string::npos) << unreadable.err;
  // Neither run may leave a report: the first aimed elsewhere and the second had no protocol to
  // read.
  EXPECT_FALSE(fs::exists(path("r.json")));
}

}  // namespace
}  // namespace brindlecoast::service::eval_gate
