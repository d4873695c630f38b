/*
 * Exercises reading one file below a configured root, with read_rooted_file for the plain text and
 * read_evidence for the JSON form that may be packed. A fixture lays out a root with one file and
 * a second file beside the root, and the tests then try paths, links, file types and sizes against
 * it. Refused paths and unsuitable files are told apart by message, failures of the file system by
 * exception type. The last test changes the folder from another thread while reads go on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/rooted_tools.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "support/messages.hpp"
#include "support/scratch.hpp"

namespace brindlecoast::service::rooted_tools {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test_support::failure_message;
using test_support::ScratchDir;
using test_support::write_file;

class RootedFile : public ::testing::Test {
 protected:
  RootedFile() {
    fs::create_directories(scratch_ / "root" / "d");
    write_file(scratch_ / "root" / "d" / "c.txt", "inside\n");
    write_file(scratch_ / "outside.txt", "secret\n");
    // Resolved to a path without links, because a root that is itself a link is refused, as a test
    // below shows.
    root_ = fs::canonical(scratch_ / "root").string();
  }
  fs::path at(std::string_view relative) const { return fs::path(root_) / relative; }
  ScratchDir scratch_;
  std::string root_;
};

TEST_F(RootedFile, PathsInsideTheRootOnly) {
  // The path d/../d/c.txt would lead to an existing file inside the root and is still refused: any
  // parent step is enough. Texts that name the root itself are refused with the same message.
  for (const char* path : {"../x", "d/../d/c.txt", "..", "/etc/passwd", "", ".", "./", "//"}) {
    EXPECT_EQ(failure_message([&] { read_rooted_file(root_, path); }), kOutsideRoot) << path;
  }
  for (const char* path : {"d/c.txt", "d//./c.txt/", "./d/c.txt", "d/./c.txt//"}) {
    EXPECT_EQ(read_rooted_file(root_, path), "inside\n") << path;
    // The answer reports the normalised path, so all four spellings give the same one.
    EXPECT_EQ(read_evidence(root_, path, true).at("path"), Json("d/c.txt")) << path;
  }
}

TEST_F(RootedFile, NoSymbolicLinkAnywhere) {
  fs::create_symlink(at("d/c.txt"), at("inner-link.txt"));
  fs::create_directory_symlink(at("d"), at("dir-link"));
  fs::create_symlink(scratch_ / "outside.txt", at("out-link.txt"));
  // The first two links stay inside the root and are refused all the same. The last two entries
  // have no link: one uses a file as a folder, the other does not exist, and both fail with the
  // same type.
  for (const char* path : {"inner-link.txt", "dir-link/c.txt", "out-link.txt", "d/c.txt/x", "d/missing.txt"}) {
    EXPECT_THROW(read_rooted_file(root_, path), core::IoFailure) << path;
  }
  // The root itself replaced by a link to where it was.
  fs::rename(root_, scratch_ / "moved");
  // The path in root_ is unchanged and the file can still be reached through the link, so the
  // failure comes from the root being a link.
  fs::create_directory_symlink(scratch_ / "moved", root_);
  EXPECT_THROW(read_rooted_file(root_, "d/c.txt"), core::IoFailure);
}

TEST_F(RootedFile, RegularFilesOfAtMostOneMegabyte) {
  write_file(at("limit.txt"), std::string(kMaxFileBytes, 'a'));
  // One byte past the limit; the file of exactly kMaxFileBytes is read in full.
  write_file(at("over.txt"), std::string(kMaxFileBytes + 1, 'a'));
  EXPECT_EQ(read_rooted_file(root_, "limit.txt").size(), kMaxFileBytes);
  EXPECT_EQ(failure_message([&] { read_rooted_file(root_, "over.txt"); }), kNotBoundedFile);
  EXPECT_EQ(failure_message([&] { read_rooted_file(root_, "d"); }), kNotBoundedFile);
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  // Opening a pipe for reading normally waits until a writer appears. The read therefore runs on
  // another thread, and the wait of one second tells a refusal from a read that hangs.
  auto result = std::async(std::launch::async, [&] {
    return failure_message([&] { read_rooted_file(root_, "pipe"); });
  });
  ASSERT_EQ(result.wait_for(std::chrono::seconds(1)), std::future_status::ready) << "the read waited for a writer";
  EXPECT_EQ(result.get(), kNotBoundedFile);

  // The byte 0xff cannot occur in UTF-8. Asking for the text verbatim does not bypass this check.
  write_file(at("bad.txt"), "ok \xff\n");
  EXPECT_THROW(read_rooted_file(root_, "bad.txt"), core::DecodeError);
  EXPECT_THROW(read_evidence(root_, "bad.txt", true), core::DecodeError);
}

TEST_F(RootedFile, EvidencePackedOrVerbatim) {
  std::string rows = "id,name,status\n";
  for (int i = 0; i < 400; ++i) rows += std::to_string(i) + ",item-" + std::to_string(i % 7) + ",ok\n";
  write_file(at("rows.csv"), rows);
  const standalone::codec::Encoded expected = standalone::codec::encode_text(rows);
  // Must stop the test here, because the optional is dereferenced below.
  ASSERT_TRUE(expected.kind.has_value()) << "the fixture should pack";

  const Json packed = read_evidence(root_, "rows.csv", false);
  // Comparing the serialised text also fixes the order of the members.
  EXPECT_EQ(core::dumps(packed), core::dumps(Json::object({{"text", expected.text},
                                                            {"encoding", *expected.kind},
                                                            {"path", "rows.csv"},
                                                            {"original_available", true}})));
  const Json verbatim = read_evidence(root_, "./rows.csv", true);
  EXPECT_EQ(verbatim.at("text"), Json(rows));
  EXPECT_TRUE(verbatim.at("encoding").is_null());
  EXPECT_EQ(verbatim.at("original_available"), Json(true));
  // A text the codec leaves as it is comes back whole, with no encoding.
  const Json small = read_evidence(root_, "d/c.txt", false);
  EXPECT_EQ(small.at("text"), Json("inside\n"));
  EXPECT_TRUE(small.at("encoding").is_null());
}

// The iterator's own descriptor is counted too. It is there in both calls, so it cancels out when
// two counts are compared.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(RootedFile, ConcurrentSwapForALinkNeverLeadsOutside) {
  // The folder d goes back and forth between the real one and a link to a
  // folder outside the root holding a file of the same name; 10,000 reads
  // meanwhile see the inside file or fail, and leave no descriptor open.
  fs::create_directories(scratch_ / "elsewhere");
  write_file(scratch_ / "elsewhere" / "c.txt", "OUTSIDE\n");
  const std::size_t before = open_descriptors();
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    const fs::path real = at("d");
    const fs::path parked = at("d-parked");
    // The calls take an error code so that a failed step does not throw, which would end the whole
    // program from this thread. For moments d is missing or a link, and a read at that time is
    // refused.
    while (!stop) {
      std::error_code ec;
      fs::rename(real, parked, ec);
      fs::create_directory_symlink(scratch_ / "elsewhere", real, ec);
      std::this_thread::yield();
      fs::remove(real, ec);
      fs::rename(parked, real, ec);
      ++swaps;
    }
  });
  int inside = 0;
  int refused = 0;
  int other = 0;
  for (int i = 0; i < 10'000; ++i) {
    try {
      const Json got = read_evidence(root_, "d/c.txt", true);
      // Increments whichever counter the text selects; anything but the inside text counts as
      // other.
      ++(got.at("text") == Json("inside\n") ? inside : other);
    } catch (const core::IoFailure&) {
      ++refused;
    }
  }
  stop = true;
  // The thread must have ended before its counter and the open descriptors are examined, since its
  // file operations could otherwise disturb the count.
  swapper.join();
  EXPECT_EQ(other, 0) << "bytes from outside the root were read";
  EXPECT_EQ(inside + refused, 10'000);
  // Without a single swap the test would have proved nothing.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace brindlecoast::service::rooted_tools
