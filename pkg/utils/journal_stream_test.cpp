/*
 * Checks the stream test against a real temporary file, whose own device and inode form the one
 * value that must match, and checks the prefixes on plain strings.
 */
#include "pkg/utils/journal_stream.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "pkg/base/unique_fd.h"

namespace kv::utils {
namespace {

// SetUp unlinks the file at once but keeps it open in file_, so its inode stays in use and nothing
// is left on disk. TearDown clears the variable for whichever test runs next.
class JournalStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/kv-journal-XXXXXX";
    file_.reset(::mkstemp(path));
    ::unlink(path);
    struct stat about;
    ASSERT_EQ(::fstat(file_.get(), &about), 0);
    name_ = std::to_string(about.st_dev) + ":" + std::to_string(about.st_ino);
  }
  void TearDown() override { ::unsetenv("JOURNAL_STREAM"); }

  UniqueFd file_;
  std::string name_;
};

TEST_F(JournalStreamTest, OnlyTheStreamTheVariableNamesExactlyIsTheJournal) {
  const std::string device = name_.substr(0, name_.find(':'));
  struct Case {
    std::string value;
    bool journal;
  } cases[] = {{name_, true},        {name_ + "0", false},   {name_ + " ", false},
               {" " + name_, false}, {device + ":", false},  {device, false},
               {"", false},          {device + ":1", false}, {name_ + ":1", false}};
  for (const Case& c : cases) {
    ::setenv("JOURNAL_STREAM", c.value.c_str(), 1);
    EXPECT_EQ(IsJournalStream(file_.get()), c.journal) << '"' << c.value << '"';
  }
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(IsJournalStream(file_.get()));
  ::setenv("JOURNAL_STREAM", name_.c_str(), 1);
  // The variable is right here, but fstat() fails on -1.
  EXPECT_FALSE(IsJournalStream(-1));
}

TEST(PriorityPrefixTest, EveryLineOfATextGetsThePrefix) {
  // The empty line gets a prefix too, and the last line needs no newline to get one.
  EXPECT_EQ(WithPriorityOnEachLine("panic: a\nb\n\nmain thread:\n#0 x", kCriticalPriority),
            "<2>panic: a\n<2>b\n<2>\n<2>main thread:\n<2>#0 x");
  EXPECT_EQ(WithPriorityOnEachLine("", kErrorPriority), "");
  std::string out = "x";
  AppendPriorityPrefix(out, kErrorPriority);
  EXPECT_EQ(out, "x<3>");
}

}  // namespace
}  // namespace kv::utils
