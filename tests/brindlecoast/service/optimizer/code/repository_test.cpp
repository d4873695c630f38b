/*
 * Checks the two ways source text is handed out: retrieve cuts a byte range from text whose digest
 * the caller must name, and read_repository reads a file below a root folder. The fixture builds a
 * small repository with a file beside it that must stay out of reach. Tests then try path tricks,
 * links, special files, oversized files and folders swapped during a read. Failures come as two
 * kinds, IoFailure from the file system and messages for refused input. Several tests also count
 * open descriptors before and after.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/optimizer/code.hpp"
#include "support/messages.hpp"
#include "support/scratch.hpp"

namespace brindlecoast::service::optimizer::code {
namespace {

namespace fs = std::filesystem;
using test_support::failure_message;
using test_support::ScratchDir;
using test_support::write_file;

TEST(CodeRetrieve, ExactBytesOfTheNamedRevisionOnly) {
  // Longer than the 65536 bytes one call may return, so the range limit can be told from the end
  // of the source.
  const std::string source(70000, 'a');
  const std::string rev = core::sha256_hex(source);
  std::string upper = rev;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string revision;
    std::int64_t start, end;
    std::string outcome;  // the bytes' length, or the message
  };
  // Ranges are half-open, and an empty one is allowed. From 4464 to 70000 is exactly 65536 bytes
  // and passes; one byte more is refused, as is an end past the source.
  const Case cases[] = {
      {rev, 10, 10, "0"},
      {rev, 0, 65536, "65536"},
      {rev, 4464, 70000, "65536"},  // up to the end
      {rev, 0, 65537, "invalid byte range"},
      {rev, 69999, 70001, "invalid byte range"},
      {rev, -1, 5, "invalid byte range"},
      {rev, 6, 5, "invalid byte range"},
      {upper, 0, 1, "source revision changed"},
      {core::sha256_hex("other"), -1, 5, "source revision changed"},  // checked first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome + " " + std::to_string(c.start) + ".." + std::to_string(c.end));
    std::string got;
    const std::string message = failure_message([&] { got = retrieve(source, c.revision, c.start, c.end); });
    // The helper returns "ok" when nothing was thrown; only then is the length compared.
    EXPECT_EQ(message == "ok" ? std::to_string(got.size()) : message, c.outcome);
  }
  EXPECT_EQ(retrieve("hello world", core::Json(core::sha256_hex("hello world")), core::Json(6), core::Json(11)),
            "world");
  // JSON true is not taken as the number 1, although 0 to 1 would be a valid range here.
  EXPECT_EQ(failure_message([] { retrieve("x", core::Json(core::sha256_hex("x")), core::Json(0), core::Json(true)); }),
            "invalid byte range");
  // A revision that is not a string counts as a mismatch, not as a type error.
  EXPECT_EQ(failure_message([] { retrieve("x", core::Json(5), core::Json(0), core::Json(1)); }),
            "source revision changed");
}

// GoogleTest builds a new fixture for each test, so links and files added by one test are not seen
// by the next.
class RepositoryRead : public ::testing::Test {
 protected:
  RepositoryRead() {
    fs::create_directories(scratch_ / "repo" / "pkg" / "sub");
    write_file(scratch_ / "repo" / "pkg" / "sub" / "mod.py", "x = 1\n");
    write_file(scratch_ / "repo" / "empty.py", "");
    write_file(scratch_ / "outside.txt", "secret\n");
  }
  std::string root() const { return (scratch_ / "repo").string(); }
  ScratchDir scratch_;
};

TEST_F(RepositoryRead, PathsStayBelowTheRoot) {
  EXPECT_EQ(read_repository(root(), "pkg/sub/mod.py"), "x = 1\n");
  // Empty and "." components are skipped.
  EXPECT_EQ(read_repository(root(), "pkg//./sub/mod.py"), "x = 1\n");
  EXPECT_EQ(read_repository(root(), "empty.py"), "");
  // Paths that name the root itself, absolute paths and any with ".." are refused. The last one
  // would resolve to a file inside the root, so the rule is about the spelling and not the target.
  for (const char* path : {"", ".", "./", "/etc/passwd", "../outside.txt", "pkg/../pkg/sub/mod.py"}) {
    EXPECT_EQ(failure_message([&] { read_repository(root(), path); }), "path escapes root") << path;
  }
  // The root itself may be reached through a link.
  fs::create_directory_symlink(scratch_ / "repo", scratch_ / "link-to-repo");
  EXPECT_EQ(read_repository((scratch_ / "link-to-repo").string(), "pkg/sub/mod.py"), "x = 1\n");
  EXPECT_THROW(read_repository((scratch_ / "missing").string(), "a.py"), core::IoFailure);
}

TEST_F(RepositoryRead, NoSymbolicLinkIsFollowed) {
  // This link stays inside the root and is still refused: where a link points makes no difference.
  fs::create_symlink(scratch_ / "repo" / "pkg" / "sub" / "mod.py", scratch_ / "repo" / "inside-link.py");
  fs::create_directory_symlink(scratch_ / "repo" / "pkg", scratch_ / "repo" / "dir-link");
  fs::create_symlink(scratch_ / "outside.txt", scratch_ / "repo" / "out-link.txt");
  for (const char* path : {"inside-link.py", "dir-link/sub/mod.py", "out-link.txt"}) {
    EXPECT_THROW(read_repository(root(), path), core::IoFailure) << path;
  }
  // A regular file in the middle of a path is no folder.
  EXPECT_THROW(read_repository(root(), "empty.py/x"), core::IoFailure);
  EXPECT_THROW(read_repository(root(), "pkg/missing.py"), core::IoFailure);
}

TEST_F(RepositoryRead, OnlyBoundedRegularFiles) {
  // The bound is inclusive: this size is read, and one byte more is refused.
  write_file(scratch_ / "repo" / "at-limit.txt", std::string(kMaxSourceBytes, 'a'));
  write_file(scratch_ / "repo" / "over.txt", std::string(kMaxSourceBytes + 1, 'a'));
  EXPECT_EQ(read_repository(root(), "at-limit.txt").size(), kMaxSourceBytes);
  EXPECT_EQ(failure_message([&] { read_repository(root(), "over.txt"); }), "source not a bounded regular file");
  EXPECT_EQ(failure_message([&] { read_repository(root(), "pkg"); }), "source not a bounded regular file");
  // An absolute path is refused as such, before the kind of file matters.
  EXPECT_EQ(failure_message([&] { read_repository(root(), "/dev/null"); }), "path escapes root");
  // A FIFO without a writer is refused at once, not waited on.
  ASSERT_EQ(::mkfifo((scratch_ / "repo" / "pipe").c_str(), 0600), 0);
  // Runs on another thread so that a blocked open shows up as a timeout.
  auto result = std::async(std::launch::async, [&] {
    return failure_message([&] { read_repository(root(), "pipe"); });
  });
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the read blocked";
  EXPECT_EQ(result.get(), "source not a bounded regular file");
}

// Listing the folder opens a descriptor that is itself counted. Each call includes it, so two
// counts can still be compared.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(RepositoryRead, RacesNeverReadOutsideOrPastTheBound) {
  // One thread swaps a folder for a link to the outside and back, another
  // grows a file past the bound; the reads meanwhile see the real file or
  // fail, and never leave a descriptor open.
  fs::create_directories(scratch_ / "elsewhere" / "sub");
  write_file(scratch_ / "elsewhere" / "sub" / "mod.py", "outside = True\n");
  // Starts 1000 bytes under the bound, so the first appended block of 4096 crosses it.
  write_file(scratch_ / "repo" / "growing.txt", std::string(kMaxSourceBytes - 1000, 'g'));
  const std::size_t before = open_descriptors();
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path real = scratch_ / "repo" / "pkg";
    const fs::path parked = scratch_ / "repo" / "pkg-parked";
    while (!stop) {
      // The overloads taking an error code do not throw; an exception leaving the thread would end
      // the process.
      std::error_code ec;
      fs::rename(real, parked, ec);
      fs::create_directory_symlink(scratch_ / "elsewhere", real, ec);
      std::this_thread::yield();
      // Removes the link, not the folder it points to, which frees the name for the real folder.
      // The stop flag is tested only between rounds, so the loop ends after a full swap and
      // return.
      fs::remove(real, ec);
      fs::rename(parked, real, ec);
    }
  });
  std::thread grower([&] {
    std::ofstream out(scratch_ / "repo" / "growing.txt", std::ios::app | std::ios::binary);
    const std::string block(4096, 'h');
    for (int i = 0; i < 2000 && !stop; ++i) {
      out << block;
      out.flush();
    }
  });
  int real_reads = 0;
  for (int i = 0; i < 2000; ++i) {
    try {
      const std::string got = read_repository(root(), "pkg/sub/mod.py");
      // The folder swapped in holds a file of the same name with other text, so a read through the
      // link would show here.
      EXPECT_EQ(got, "x = 1\n");
      ++real_reads;
    } catch (const core::IoFailure&) {
    }
    // The growing file is read on every 20th round only, 100 times in all.
    if (i % 20 != 0) continue;
    try {
      EXPECT_LE(read_repository(root(), "growing.txt").size(), kMaxSourceBytes);
    } catch (const core::InvalidValue& e) {
      const std::string m = e.what();
      // Two messages are possible: the file is already over the bound when its status is checked,
      // or it grows past it during the read.
      EXPECT_TRUE(m == "source too large" || m == "source not a bounded regular file") << m;
    }
  }
  // Must come before the joins, since the swapper runs until it sees the flag. The descriptor
  // count follows them, when the grower's stream is closed.
  stop = true;
  swapper.join();
  grower.join();
  EXPECT_EQ(open_descriptors(), before);
  (void)real_reads;
}

TEST_F(RepositoryRead, NoDescriptorOutlivesAFailure) {
  fs::create_symlink(scratch_ / "outside.txt", scratch_ / "repo" / "link.txt");
  write_file(scratch_ / "repo" / "over.txt", std::string(kMaxSourceBytes + 1, 'a'));
  ASSERT_EQ(::mkfifo((scratch_ / "repo" / "pipe").c_str(), 0600), 0);
  const std::size_t before = open_descriptors();
  // Covers each way to fail, with a successful read last. The count is compared after every path,
  // so a leak is tied to the path that caused it.
  for (const char* path : {"link.txt", "pkg/sub/missing.py", "empty.py/x", "pkg/sub", "over.txt", "pipe",
                           "pkg/../empty.py", "pkg/sub/mod.py"}) {
    try {
      read_repository(root(), path);
    } catch (const core::Error&) {
    }
    EXPECT_EQ(open_descriptors(), before) << path;
  }
}

TEST(RepositoryReadBound, ContentLongerThanItsStatusStopsOneBytePastTheBound) {
  // A process's memory map is a regular file whose status says 0 bytes and
  // whose content grows with its mappings: split one mapping into thousands
  // so the map outgrows the bound, and read it below the process's folder.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::size_t kPages = 12000;
  void* base = ::mmap(nullptr, page * kPages, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(base, MAP_FAILED);
  // Taking access away from every other page leaves neighbours with different protection, which
  // the kernel must list apart: 12000 pages become about as many entries.
  for (std::size_t i = 0; i < kPages; i += 2) {
    ASSERT_EQ(::mprotect(static_cast<char*>(base) + i * page, page, PROT_NONE), 0);
  }
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/smaps", &st), 0);
  ASSERT_TRUE(S_ISREG(st.st_mode));
  // The status must pass the size check, so that only counting the bytes read can stop this file.
  ASSERT_LE(static_cast<std::uint64_t>(st.st_size), kMaxSourceBytes);
  std::ifstream in("/proc/self/smaps", std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Without this the refusal below would prove nothing.
  ASSERT_GT(whole.size(), kMaxSourceBytes) << "the map did not outgrow the bound";

  const std::size_t before = open_descriptors();
  // The root, /proc/self, is itself a link, which is allowed for a root.
  EXPECT_EQ(failure_message([] { read_repository("/proc/self", "smaps"); }), "source too large");
  EXPECT_EQ(open_descriptors(), before);
  ::munmap(base, page * kPages);
}

}  // namespace
}  // namespace brindlecoast::service::optimizer::code
