// The hidden switch by which the worker pool starts this executable as its
// optimizer worker.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "packaging/pelmora_app/entry.hpp"

namespace packaging::pelmora_app {
namespace {

TEST(OptimizerWorkerMode, SwitchHandsTheRestToTheWorkerAndKeepsItsStatus) {
  Arguments received;
  bool ran = false;
  Modes modes;
  modes.optimizer_worker = [&](const Arguments& argv) {
    ran = true;
    received = argv;
    return 2;
  };
  std::ostringstream out;
  std::ostringstream err;
  const Arguments argv = {"pelmora", "--optimizer-worker", "--memory-mb", "512", "--proxy"};
  EXPECT_EQ(dispatch(Invocation{argv, std::nullopt}, modes, out, err), 2);
  EXPECT_TRUE(ran);
  EXPECT_EQ(received, (Arguments{"--memory-mb", "512", "--proxy"}));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
}

TEST(OptimizerWorkerMode, SwitchIsNotInTheUsage) {
  EXPECT_EQ(std::string(kUsage).find("worker"), std::string::npos);
  // A near miss is an unknown option like any other.
  Modes modes;
  modes.optimizer_worker = [](const Arguments&) { return 0; };
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(dispatch(Invocation{{"pelmora", "--optimizer-workers"}, std::nullopt}, modes, out, err), 2);
  EXPECT_EQ(err.str(), std::string(kUsage) + "\n");
}

}  // namespace
}  // namespace packaging::pelmora_app
