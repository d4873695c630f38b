// Many sessions on one state folder, as separate processes (the developer
// tool's `sup start --hold` in front of the stand-in optimizer): owners die
// at random, new sessions start, and every start reaps only what is dead.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pelmora_shell/supervisor.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::supervisor {
namespace {

using namespace std::chrono_literals;
using test_support::built_executable;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

struct Owner {
  std::string log;
  pid_t pid = -1;
  bool up = false;
};

Owner start_owner(const std::filesystem::path& home, int index) {
  Owner owner;
  owner.log = (home.parent_path() / ("owner-" + std::to_string(index) + ".log")).string();
  owner.pid = test_support::start_process(
      {built_executable("tests/devtool"), "sup", "start", "--hold", "--optimizer", built_executable("tests/fake-optimizer")},
      owner.log, {"PELMORA_HOME=" + home.string()});
  return owner;
}

// Waits until each owner printed its URL or ended.
void await(std::vector<Owner*> owners) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (Owner* owner : owners) {
    while (!owner->up && std::chrono::steady_clock::now() < deadline) {
      if (read_file(owner->log).find("http://127.0.0.1:") != std::string::npos) {
        owner->up = true;
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
  }
}

std::set<std::int64_t> recorded(const std::filesystem::path& folder, std::set<std::int64_t>* optimizers = nullptr) {
  std::set<std::int64_t> owners;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::optional<Record> record = parse_record(read_file(entry.path()));
    if (!record) continue;
    owners.insert(record->owner);
    if (optimizers) optimizers->insert(record->pid);
  }
  return owners;
}

// Gone, or a zombie nobody has collected yet: its arguments are empty.
bool ended(std::int64_t pid) { return command_line(pid).empty(); }

TEST(ManySessionsTest, OwnersKilledAtRandomLoseNoLiveRecordAndNoStrangerIsSignalled) {
  const ScratchDir scratch;
  const std::filesystem::path home = scratch / "h";
  std::filesystem::create_directory(home);
  const std::filesystem::path sessions = home / "sessions";
  std::filesystem::create_directory(sessions);
  // What every start must survive: broken records and a broken tuning file.
  const char* broken[] = {"{", "[]", "{\"pid\":\"x\"}", "{\"pid\":1e400}", "{\"pid\":-1,\"owner\":9}"};
  for (std::size_t i = 0; i < std::size(broken); ++i) write_file(sessions / ("9000" + std::to_string(i) + ".json"), broken[i]);
  write_file(home / "tuning.json", "{\"optimizer_tuning\": ");
  // A stranger behind the record of a dead owner.
  const pid_t stranger = test_support::start_process({"/bin/sleep", "300"}, (scratch / "stranger.log").string());
  const pid_t dead = test_support::start_process({"/bin/true"}, (scratch / "true.log").string());
  ::waitpid(dead, nullptr, 0);
  write_file(sessions / (std::to_string(stranger) + ".json"), record_line(stranger, dead, 1, 1));

  std::vector<Owner> owners;
  for (int i = 0; i < 20; ++i) owners.push_back(start_owner(home, i));
  std::vector<Owner*> all;
  for (Owner& owner : owners) all.push_back(&owner);
  await(all);
  for (const Owner& owner : owners) ASSERT_TRUE(owner.up) << read_file(owner.log) << read_file(home / "proxy.log");
  std::set<std::int64_t> optimizers;
  EXPECT_EQ(recorded(sessions, &optimizers).size(), 20u);
  EXPECT_EQ(optimizers.size(), 20u);
  // Twenty first starts on a folder without a secret: one secret, and every
  // optimizer was handed that one.
  std::set<std::string> keys;
  const std::string log = read_file(home / "proxy.log");
  for (std::size_t at = 0; (at = log.find(" key=", at)) != std::string::npos; ++at) {
    keys.insert(log.substr(at + 5, log.find('\n', at) - at - 5));
  }
  EXPECT_EQ(keys, std::set<std::string>{read_file(home / "local.secret")});

  // Half of the owners die without stopping their sessions.
  std::mt19937 random(std::random_device{}());
  std::vector<std::size_t> order(owners.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  std::set<std::int64_t> killed, living;
  for (std::size_t k = 0; k < order.size(); ++k) {
    Owner& owner = owners[order[k]];
    if (k < 10) {
      ::kill(owner.pid, SIGKILL);
      ::waitpid(owner.pid, nullptr, 0);
      killed.insert(owner.pid);
      owner.pid = -1;
    } else {
      living.insert(owner.pid);
    }
  }
  std::set<std::int64_t> orphans;
  for (const auto& entry : std::filesystem::directory_iterator(sessions)) {
    const std::optional<Record> record = parse_record(read_file(entry.path()));
    if (record && killed.count(record->owner)) orphans.insert(record->pid);
  }
  EXPECT_EQ(orphans.size(), 10u);

  // New sessions start beside the living ones.
  std::vector<Owner> fresh;
  for (int i = 0; i < 3; ++i) fresh.push_back(start_owner(home, 100 + i));
  await({&fresh[0], &fresh[1], &fresh[2]});
  for (const Owner& owner : fresh) {
    ASSERT_TRUE(owner.up) << read_file(owner.log);
    living.insert(owner.pid);
  }
  EXPECT_EQ(recorded(sessions), living);
  for (std::int64_t pid : orphans) {
    for (int i = 0; i < 200 && !ended(pid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended(pid)) << pid;
  }
  EXPECT_FALSE(ended(stranger));
  EXPECT_EQ(::waitpid(stranger, nullptr, WNOHANG), 0);  // still running, never signalled
  EXPECT_EQ(Supervisor::create({.home = home})->sessions().size(), living.size());

  // Every living session stops cleanly and takes its record with it.
  for (Owner* owner : all) {
    if (owner->pid > 0) ::kill(owner->pid, SIGTERM);
  }
  for (Owner& owner : fresh) ::kill(owner.pid, SIGTERM);
  for (Owner* owner : all) {
    if (owner->pid > 0) {
      EXPECT_EQ(::waitpid(owner->pid, nullptr, 0), owner->pid);
    }
  }
  for (Owner& owner : fresh) EXPECT_EQ(::waitpid(owner.pid, nullptr, 0), owner.pid);
  EXPECT_TRUE(std::filesystem::is_empty(sessions));
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

}  // namespace
}  // namespace pelmora_shell::supervisor
