/*
 * Checks the logger by looking at the bytes it writes. Tests that can hand over a descriptor build
 * a ProcessLogger on a temporary file or a one-page pipe in this process. Tests that need the
 * process-wide Logger, a particular kind of standard output, or the end of the process go through
 * RunInChild and judge the exit status or signal and the captured output afterwards. Output is
 * usually split into lines and stripped of its time item before it is compared, since the time
 * differs from run to run.
 */
#include "pkg/utils/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/unique_fd.h"
#include "pkg/utils/child_process.h"

namespace kv::utils {
namespace {

using testing::ChildOutcome;
using testing::ChildStdout;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunInChild;
using ::testing::StartsWith;

// The expected lines below spell this value out as package=kestrel-vitrine, so the two must change
// together.
constexpr std::string_view kProgram = "kestrel-vitrine";

// The newlines are dropped and a last line without one still counts, so a comparison of lines
// cannot tell whether the output ended in a newline. Empty text gives an empty vector.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// True when `text` is `shape` with every '#' standing for one ASCII digit.
bool MatchesShape(std::string_view text, std::string_view shape) {
  // Equal lengths make shape[i] valid for the whole loop, and they also rule out extra text after
  // a matching start.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A '#' in the shape demands a digit, so a shape cannot ask for a literal '#'.
    if (shape[i] == '#' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

// Ends with the space that separates the time from the next item, so its size, 28, is also the
// length of the prefix to cut when a line is checked against it.
constexpr std::string_view kTimeShape = "time=\"####-##-##T##:##:##Z\" ";

// Everything after the time item of a key=value line.
std::string AfterTime(const std::string& line) {
  // Cuts at the first closing quote followed by a space, which in a stamped line is the end of the
  // time value. Given several lines at once it strips the first time only, and text without such a
  // pair, the empty string included, comes back whole.
  const auto space = line.find("\" ");
  return space == std::string::npos ? line : line.substr(space + 2);
}

// A file a logger in this process writes to, read back afterwards.
class LogFile {
 public:
  // mkstemp replaces the X characters in place, so the template has to be a writable array, and
  // the name is copied to path_ only after the call.
  LogFile() {
    char path[] = "/tmp/kv-log-file-XXXXXX";
    fd_.reset(::mkstemp(path));
    path_ = path;
  }
  // The name goes while fd_ is still open, because members are destroyed after this body.
  ~LogFile() { ::unlink(path_.c_str()); }
  int fd() const { return fd_.get(); }
  std::string Contents() const {
    std::string text;
    char buffer[4096];
    ssize_t n;
    // pread takes its own offset and leaves the file position alone. That position is shared with
    // the logger writing through the same descriptor, so reading back does not move where its next
    // record lands. The loop ends at end of file or on an error.
    for (off_t at = 0; (n = ::pread(fd_.get(), buffer, sizeof buffer, at)) > 0; at += n) {
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  // Owned here, while a logger is given just the number. The tests declare the LogFile before the
  // logger, so the descriptor outlives it.
  UniqueFd fd_;
  std::string path_;
};

// Uses the level's name as the message, so a line shows which call produced it. Logging at the
// fatal level through Log returns to the caller; ending the process belongs to Fatal and
// LogFatalDefaultFormat.
void LogEveryLevel(ProcessLogger& logger) {
  for (LogLevel level = kPanicLevel; level <= kTraceLevel; ++level)
    logger.Log(level, std::string(LevelName(level)));
}

// The expected list grows with the threshold, from one line at kPanicLevel to seven at
// kTraceLevel. Comparing whole vectors catches a missing line, an extra one and a wrong order
// alike.
TEST(ThresholdTest, WritesExactlyTheLevelsUpToIt) {
  for (LogLevel threshold = kPanicLevel; threshold <= kTraceLevel; ++threshold) {
    LogFile file;
    ProcessLogger logger(threshold, {.fd = file.fd(), .form = LogForm::kKeyValue});
    LogEveryLevel(logger);
    std::vector<std::string> expected;
    for (LogLevel level = kPanicLevel; level <= threshold; ++level) {
      expected.push_back("level=" + std::string(LevelName(level)) + " msg=" + std::string(LevelName(level)));
    }
    std::vector<std::string> written;
    for (const std::string& line : Lines(file.Contents())) written.push_back(AfterTime(line));
    EXPECT_EQ(written, expected) << "threshold " << threshold;
  }
}

TEST(ThresholdTest, HelpersAtTheDefaultAndStricterThresholds) {
  struct Case {
    LogLevel threshold;
    bool debug_written;
    bool error_written;
  } cases[] = {{kTraceLevel, true, true},
               {kInfoLevel, false, true},
               {kErrorLevel, false, true},
               {kFatalLevel, false, false}};
  // Each case gets its own child because NewLogger sets up the Logger shared by the whole process.
  for (const Case& c : cases) {
    const ChildOutcome child = RunInChild(ChildStdout::kPipe, [&] {
      NewLogger(c.threshold);
      Logger->Log(kDebugLevel, "started");
      LogErrorDefaultFormat(kProgram, "runApp", Error::Failure("use of closed network connection"),
                            "ln.Close()");
    });
    ASSERT_TRUE(child.exited && child.exit_status == 0) << child.err;
    // Comparing "was found" with the flag checks presence and absence with one expectation.
    EXPECT_EQ(child.out.find("msg=started") != std::string::npos, c.debug_written) << child.out;
    EXPECT_EQ(child.out.find(
                  "level=error msg=\"ln.Close()\" error=\"use of closed network connection\" method=runApp "
                  "package=kestrel-vitrine\n") != std::string::npos,
              c.error_written)
        << child.out;
  }
}

TEST(KeyValueOutputTest, PipeGetsKeyValueLinesStampedNow) {
  // The stamp carries whole seconds, so the lower bound is rounded down as well. If the test
  // starts at 5.7 s and the record is stamped 5, an unrounded bound would reject it. The upper
  // bound needs no rounding, as a cut-off stamp cannot lie after the later reading.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const ChildOutcome child = RunInChild(ChildStdout::kPipe, [] {
    NewLogger(kDebugLevel);
    Logger->Log(kDebugLevel, "logger setup", {{"log-level", LogLevelValue{Logger->threshold()}}});
  });
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(child.exited && child.exit_status == 0) << child.err;
  const std::string_view tail = "level=debug msg=\"logger setup\" log-level=debug\n";
  // Matches the entire output, so it also proves that there is exactly one line and that it ends
  // in a newline.
  ASSERT_TRUE(MatchesShape(child.out, std::string(kTimeShape) + std::string(tail))) << child.out;
  std::tm utc{};
  ASSERT_EQ(std::sscanf(child.out.c_str(), "time=\"%4d-%2d-%2dT%2d:%2d:%2dZ", &utc.tm_year, &utc.tm_mon,
                        &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec),
            6);
  // std::tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2. timegm then
  // reads the fields as UTC, where mktime would apply the local time zone.
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  const auto stamp = std::chrono::system_clock::from_time_t(::timegm(&utc));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TEST(KeyValueOutputTest, FileHoldsNoEscapeCharacterAndEveryLineStartsWithTime) {
  const ChildOutcome child = RunInChild(ChildStdout::kFile, [] {
    NewLogger(kDebugLevel);
    Logger->Log(kDebugLevel, "logger setup", {{"log-level", LogLevelValue{kDebugLevel}}});
    Logger->Log(kDebugLevel, "Programm Arguments",
                {{"Port", int64_t{8080}}, {"Address", std::string("0.0.0.0")}, {"Profiling", false}});
    // An Error() without a failure still produces a record, with "<nil>" as its error value.
    LogErrorDefaultFormat(kProgram, "runApp", Error(), "ln.Close()");
    LogFatalDefaultFormat(kProgram, "runApp", Error::Failure("bind: address already in use"), "net.listen");
  });
  ASSERT_TRUE(child.exited) << child.err;
  // The status comes from the fatal record, which is why that call stands last in the child.
  EXPECT_EQ(child.exit_status, 1);
  EXPECT_EQ(child.out.find('\x1b'), std::string::npos);
  const std::vector<std::string> lines = Lines(child.out);
  ASSERT_EQ(lines.size(), 4u) << child.out;
  for (const std::string& l : lines) EXPECT_THAT(l, StartsWith("time=\""));
  EXPECT_EQ(AfterTime(lines[0]), "level=debug msg=\"logger setup\" log-level=debug");
  // Fields come out sorted by name, not in the order given: Port, Address, Profiling turns into
  // Address, Port, Profiling.
  EXPECT_EQ(AfterTime(lines[1]),
            "level=debug msg=\"Programm Arguments\" Address=0.0.0.0 Port=8080 Profiling=false");
  EXPECT_EQ(AfterTime(lines[2]),
            "level=error msg=\"ln.Close()\" error=\"<nil>\" method=runApp package=kestrel-vitrine");
  EXPECT_EQ(AfterTime(lines[3]),
            "level=fatal msg=net.listen error=\"bind: address already in use\" method=runApp "
            "package=kestrel-vitrine");
}

TEST(ColouredOutputTest, TerminalGetsTheColouredForm) {
  const ChildOutcome child = RunInChild(ChildStdout::kTerminal, [] {
    NewLogger(kDebugLevel);
    Logger->Log(kDebugLevel, "logger setup", {{"log-level", LogLevelValue{kDebugLevel}}});
    LogErrorDefaultFormat(kProgram, "runApp", Error(), "ln.Close()");
  });
  ASSERT_TRUE(child.exited && child.exit_status == 0) << child.err;
  const std::string on37 = "\x1b[37m", on31 = "\x1b[31m", off = "\x1b[0m";
  // The level is padded to 7 characters and the message to 44: "logger setup" has 12 and gets 32
  // spaces, "ln.Close()" has 10 and gets 34. Two more spaces come before the fields. The number in
  // brackets varies, so its four digits are matched by shape. Level and field names take the
  // level's colour, values stay plain.
  const std::string expected = on37 + "DEBUG  " + off + "[####] logger setup" + std::string(32, ' ') + "  " +
                               on37 + "log-level" + off + "=debug\n" + on31 + "ERROR  " + off +
                               "[####] ln.Close()" + std::string(34, ' ') + "  " + on31 + "error" + off +
                               "=\"<nil>\" " + on31 + "method" + off + "=runApp " + on31 + "package" + off +
                               "=kestrel-vitrine\n";
  EXPECT_TRUE(MatchesShape(child.out, expected)) << child.out;
}

TEST(ColouredOutputTest, FormIsFixedByTheFirstRecord) {
  // The terminal question is asked once: a logger that began on a terminal keeps the coloured
  // form after its descriptor is pointed at a pipe.
  const ChildOutcome child = RunInChild(ChildStdout::kTerminal, [] {
    NewLogger(kDebugLevel);
    Logger->Log(kDebugLevel, "first");
    int fds[2];
    // Distinct exit codes tell a failed setup step in the child apart from a wrong log line, which
    // the parent checks.
    if (::pipe(fds) != 0) ::_exit(3);
    // Keeps the terminal reachable while descriptor 1 refers to the pipe, so that it can be put
    // back afterwards.
    const int terminal = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    Logger->Log(kDebugLevel, "second");
    ::dup2(terminal, STDOUT_FILENO);
    char buffer[512];
    // The record went into the pipe, where the parent cannot see it. It is read back here and
    // copied to the restored terminal, so that it becomes the second line of child.out.
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0 && ::write(STDOUT_FILENO, buffer, static_cast<size_t>(n)) != n) ::_exit(4);
  });
  ASSERT_TRUE(child.exited && child.exit_status == 0) << child.err;
  const std::vector<std::string> lines = Lines(child.out);
  ASSERT_EQ(lines.size(), 2u) << child.out;
  EXPECT_THAT(lines[1], StartsWith("\x1b[37mDEBUG  \x1b[0m["));
  EXPECT_THAT(lines[1], HasSubstr("] second "));
}

TEST(WriteFailureTest, IsReportedOnStandardErrorAndTheRecordLost) {
  struct Case {
    ChildStdout out;
    const char* report;
  } cases[] = {{ChildStdout::kClosed, "Failed to write to log, Bad file descriptor\n"},
               {ChildStdout::kFull, "Failed to write to log, No space left on device\n"}};
  for (const Case& c : cases) {
    const ChildOutcome child = RunInChild(c.out, [] {
      NewLogger(kDebugLevel);
      Logger->Log(kDebugLevel, "lost");
    });
    ASSERT_TRUE(child.exited) << child.err;
    // A record that cannot be written costs a message on standard error, but leaves the exit
    // status alone.
    EXPECT_EQ(child.exit_status, 0);
    EXPECT_EQ(child.err, c.report);
  }
}

TEST(WriteFailureTest, LoggerStaysUsable) {
  const ChildOutcome child = RunInChild(ChildStdout::kPipe, [] {
    NewLogger(kDebugLevel);
    // The duplicate keeps the parent's pipe open while descriptor 1 is closed. The first record
    // then meets a bad descriptor, and dup2 brings the output back for the second.
    const int saved = ::dup(STDOUT_FILENO);
    ::close(STDOUT_FILENO);
    Logger->Log(kDebugLevel, "lost");
    ::dup2(saved, STDOUT_FILENO);
    Logger->Log(kDebugLevel, "kept");
  });
  ASSERT_TRUE(child.exited && child.exit_status == 0) << child.err;
  EXPECT_EQ(child.err, "Failed to write to log, Bad file descriptor\n");
  const std::vector<std::string> lines = Lines(child.out);
  // One line means the lost record is neither written again later nor announced by a "log records
  // dropped" line, unlike records given up on a full pipe.
  ASSERT_EQ(lines.size(), 1u) << child.out;
  EXPECT_EQ(AfterTime(lines[0]), "level=debug msg=kept");
}

TEST(WriteFailureTest, BrokenPipeKeepsTheSignalsDefaultAction) {
  const ChildOutcome child = RunInChild(ChildStdout::kBrokenPipe, [] {
    signal(SIGPIPE, SIG_DFL);  // as a freshly started process has it
    NewLogger(kDebugLevel);
    Logger->Log(kDebugLevel, "nobody reads this");
    ::_exit(0);
  });
  // If the logger ignored or blocked SIGPIPE, the write would merely fail and the child would
  // reach _exit(0). Death by the signal shows that the default action was left in place.
  EXPECT_FALSE(child.exited);
  EXPECT_EQ(child.signal, SIGPIPE);
}

// Something the calling routine arranged to run on its way out.
class Cleanup {
 public:
  // Writes straight to the descriptor, as text left in a stdio buffer would vanish on _exit and
  // hide that the destructor ran. The 12 is the length of the text with its newline.
  ~Cleanup() { [[maybe_unused]] auto n = ::write(STDERR_FILENO, "cleanup ran\n", 12); }
};

void AtExitHandler() { [[maybe_unused]] auto n = ::write(STDERR_FILENO, "atexit ran\n", 11); }

// The destructor and the atexit handler would both leave their text on standard error. That stream
// is compared whole, so an empty or exact expected_err proves that neither ran. The cases also
// show that the status is 1 even if the record is hidden by the threshold or cannot be written.
TEST(FatalTest, EndsTheProcessWithStatusOneWithoutCleanUps) {
  struct Case {
    const char* name;
    ChildStdout out;
    LogLevel threshold;
    const char* expected_out;
    const char* expected_err;
  } cases[] = {
      {"written", ChildStdout::kPipe, kInfoLevel,
       "level=fatal msg=net.listen error=\"bind: permission denied\" method=runApp package=kestrel-vitrine\n",
       ""},
      {"hidden by the threshold", ChildStdout::kPipe, kPanicLevel, "", ""},
      {"write fails", ChildStdout::kClosed, kInfoLevel, "", "Failed to write to log, Bad file descriptor\n"},
      {"write fails on a full device", ChildStdout::kFull, kDebugLevel, "",
       "Failed to write to log, No space left on device\n"},
  };
  for (const Case& c : cases) {
    const ChildOutcome child = RunInChild(c.out, [&] {
      std::atexit(AtExitHandler);
      NewLogger(c.threshold);
      Cleanup cleanup;
      LogFatalDefaultFormat(kProgram, "runApp", Error::Failure("bind: permission denied"), "net.listen");
    });
    ASSERT_TRUE(child.exited) << c.name;
    EXPECT_EQ(child.exit_status, 1) << c.name;
    EXPECT_EQ(AfterTime(child.out), c.expected_out) << c.name;
    EXPECT_EQ(child.err, c.expected_err) << c.name;
  }
}

TEST(FatalTest, LoggerFatalEndsTheProcessToo) {
  const ChildOutcome child = RunInChild(ChildStdout::kPipe, [] {
    NewLogger(kDebugLevel);
    Logger->Fatal("http.Serve", {{"error", LogErrorValue{}}});
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(child.exit_status, 1);
  EXPECT_EQ(AfterTime(child.out), "level=fatal msg=http.Serve error=\"<nil>\"\n");
}

// The child calls no NewLogger, yet both helpers write to standard output and the fatal one still
// ends the process with status 1.
TEST(FatalTest, BeforeTheLoggerExistsAStandInWritesTheRecord) {
  const ChildOutcome child = RunInChild(ChildStdout::kPipe, [] {
    LogErrorDefaultFormat(kProgram, "runApp", Error::Failure("early"), "ln.Close()");
    LogFatalDefaultFormat(kProgram, "runApp", Error::Failure("early"), "net.listen");
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(child.exit_status, 1);
  const std::vector<std::string> lines = Lines(child.out);
  ASSERT_EQ(lines.size(), 2u) << child.out;
  EXPECT_THAT(lines[0], HasSubstr("level=error msg=\"ln.Close()\" error=early"));
  EXPECT_THAT(lines[1], HasSubstr("level=fatal msg=net.listen error=early"));
}

TEST(ConcurrencyTest, TwoThreadsWriteWholeLines) {
  constexpr int kRecordsPerThread = 500;
  LogFile file;
  ProcessLogger logger(kDebugLevel, {.fd = file.fd(), .form = LogForm::kKeyValue});
  // The long payload makes each line over 300 characters, giving the two threads more chance to
  // collide if a record were not written as a unit.
  const std::string payload(300, 'p');
  // The shared objects are captured by reference, so both threads must be joined before this
  // function leaves.
  auto writer = [&](std::string name) {
    for (int i = 0; i < kRecordsPerThread; ++i) {
      logger.Log(kDebugLevel, name, {{"n", int64_t{i}}, {"payload", payload}});
    }
  };
  std::thread first(writer, "first");
  std::thread second(writer, "second");
  first.join();
  second.join();

  int next[2] = {0, 0};
  const std::vector<std::string> lines = Lines(file.Contents());
  ASSERT_EQ(lines.size(), 2u * kRecordsPerThread);
  for (const std::string& l : lines) {
    ASSERT_TRUE(MatchesShape(l.substr(0, kTimeShape.size()), kTimeShape)) << l;
    // Each thread's lines appear whole and in the order it wrote them.
    const std::string rest = AfterTime(l);
    // A line that does not begin as the first thread's is checked as the second's, so a garbled
    // line fails the comparison below instead of being skipped.
    const int thread = rest.starts_with("level=debug msg=first ") ? 0 : 1;
    // next holds the number expected from each thread. Raising it per line means that a lost,
    // repeated or reordered record shows up as a mismatch in n.
    const std::string expected = "level=debug msg=" + std::string(thread == 0 ? "first" : "second") +
                                 " n=" + std::to_string(next[thread]++) + " payload=" + payload;
    ASSERT_EQ(rest, expected);
  }
  EXPECT_EQ(next[0], kRecordsPerThread);
  EXPECT_EQ(next[1], kRecordsPerThread);
}

TEST(JournalPrioritiesTest, EachLineStartsWithItsLevelsPriorityAndIsOtherwiseUnchanged) {
  // Indexed by the level's value, from kPanicLevel at 0 to kTraceLevel at 6. The first two levels
  // share <2> and the last two share <7>; <5> is not used.
  constexpr std::string_view kPriorities[] = {"<2>", "<2>", "<3>", "<4>", "<6>", "<7>", "<7>"};
  for (LogForm form : {LogForm::kKeyValue, LogForm::kColoured}) {
    LogFile plain, journal;
    ProcessLogger without(kTraceLevel, {.fd = plain.fd(), .form = form, .priorities = LogPriorities::kOff});
    ProcessLogger with(kTraceLevel, {.fd = journal.fd(), .form = form, .priorities = LogPriorities::kOn});
    LogEveryLevel(without);
    LogEveryLevel(with);
    const std::vector<std::string> plain_lines = Lines(plain.Contents());
    const std::vector<std::string> journal_lines = Lines(journal.Contents());
    ASSERT_EQ(plain_lines.size(), 7u);
    ASSERT_EQ(journal_lines.size(), 7u);
    for (LogLevel level = kPanicLevel; level <= kTraceLevel; ++level) {
      // The same second in both, or the lines cannot be compared: then the shape is enough.
      const std::string& line = journal_lines[level];
      ASSERT_THAT(line, StartsWith(std::string(kPriorities[level]))) << LevelName(level);
      // substr(3) removes the priority, such as "<3>". Key=value lines also lose their time, as
      // the two loggers ran one after the other; coloured lines are compared in full.
      if (form == LogForm::kKeyValue) {
        EXPECT_EQ(AfterTime(line.substr(3)), AfterTime(plain_lines[level]));
      } else {
        EXPECT_EQ(line.substr(3), plain_lines[level]);
      }
    }
  }
}

// A pipe of one page with nobody reading it: full when `fill` says so.
struct StuckPipe {
  // Both ends stay open in this process, so a write to the full pipe blocks instead of failing
  // with a broken pipe.
  UniqueFd read_end, write_end;

  explicit StuckPipe(bool fill) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    // F_SETPIPE_SZ returns the size actually set. The tests count on 4096 bytes for what fits and
    // what does not.
    EXPECT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
    if (!fill) return;
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string page(4096, 'x');
    // Runs until a write fails for lack of room. The descriptor has to be non-blocking here, or
    // the write after the last one that fits would wait forever.
    while (::write(fds[1], page.data(), page.size()) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, 0);  // blocking again, as a process is given its output
  }

  // Everything in the pipe now.
  std::string Drain() const {
    ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
    // The write end is still open, so a blocking read of the empty pipe would wait instead of
    // ending the loop. Making the read end non-blocking does not affect the write end, which has
    // its own flags.
    std::string data;
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;)
      data.append(buffer, static_cast<size_t>(n));
    return data;
  }
};

// The data must hold something besides 'x': with filler alone the search gives npos, and substr
// throws.
std::vector<std::string> LinesAfterFiller(const std::string& data) {
  std::vector<std::string> lines;
  for (const std::string& line : Lines(data.substr(data.find_first_not_of('x'))))
    lines.push_back(AfterTime(line));
  return lines;
}

TEST(StuckReaderTest, RecordsAreDroppedCountedAndTheCountWrittenOnceWritingWorksAgain) {
  StuckPipe pipe(true);
  ProcessLogger logger(
      kDebugLevel,
      {.fd = pipe.write_end.get(), .form = LogForm::kKeyValue, .wait = std::chrono::milliseconds(50)});
  // Nothing fits: each record gives up (the first after its wait, the rest at once).
  for (int i = 0; i < 3; ++i) logger.Log(kDebugLevel, "lost");
  EXPECT_EQ(logger.dropped(), 3u);
  pipe.Drain();
  // The first record that gets through is preceded by the line with the count, and the count then
  // goes back to 0.
  logger.Log(kInfoLevel, "written");
  logger.Log(kInfoLevel, "written too");
  EXPECT_EQ(logger.dropped(), 0u);
  EXPECT_EQ(LinesAfterFiller("x" + pipe.Drain()),
            (std::vector<std::string>{"level=warning msg=\"log records dropped\" dropped=3",
                                      "level=info msg=written", "level=info msg=\"written too\""}));
}

TEST(StuckReaderTest, ALineCutShortIsFinishedBeforeTheNextOne) {
  StuckPipe pipe(false);
  ProcessLogger logger(
      kDebugLevel,
      {.fd = pipe.write_end.get(), .form = LogForm::kKeyValue, .wait = std::chrono::milliseconds(50)});
  // With its time item, other text and newline the line has 10055 bytes, while the pipe takes at
  // most 4096 between two drains. After two rounds at least 1863 bytes are still waiting, so the
  // line needs the third.
  const std::string long_value(10000, 'v');  // a line of two and a half pages
  logger.Log(kInfoLevel, "long", {{"value", long_value}});
  EXPECT_EQ(logger.dropped(), 0u) << "a record begun is not dropped";
  // The pieces are joined before they are split into lines, as a drain may end in the middle of
  // the long one.
  std::string received = pipe.Drain();
  logger.Log(kInfoLevel, "waits behind the long line");
  // The room made by the drain goes to the rest of the long line first. That fills the pipe again,
  // so this record is given up and counted.
  EXPECT_EQ(logger.dropped(), 1u);
  received += pipe.Drain();
  logger.Log(kInfoLevel, "next");
  received += pipe.Drain();
  std::vector<std::string> lines;
  for (const std::string& line : Lines(received)) lines.push_back(AfterTime(line));
  EXPECT_EQ(lines, (std::vector<std::string>{"level=info msg=long value=" + long_value,
                                             "level=warning msg=\"log records dropped\" dropped=1",
                                             "level=info msg=next"}));
}

TEST(StuckReaderTest, ThreadsWaitingForTheLoggerGiveUpInTimeToo) {
  StuckPipe pipe(true);
  ProcessLogger logger(
      kDebugLevel,
      {.fd = pipe.write_end.get(), .form = LogForm::kKeyValue, .wait = std::chrono::milliseconds(50)});
  constexpr int kThreads = 4, kRecords = 20;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kRecords; ++i) logger.Log(kInfoLevel, "lost", {{"n", int64_t{i}}});
    });
  }
  // A writer that waited without limit for the logger or the pipe would keep join from returning.
  for (std::thread& writer : writers) writer.join();
  // Four threads with 20 records each must add up to exactly 80, so no drop may be missed or
  // counted twice.
  EXPECT_EQ(logger.dropped(), uint64_t{kThreads * kRecords});
  // Nothing but filler means that no dropped record left a fragment in the pipe.
  EXPECT_EQ(pipe.Drain().find_first_not_of('x'), std::string::npos);
}

TEST(StuckReaderTest, AtTheEndTheCountGoesToStandardErrorWhenTheOutputStaysFull) {
  const ChildOutcome child = RunInChild(ChildStdout::kPipe, [] {
    StuckPipe pipe(true);
    ProcessLogger logger(
        kDebugLevel,
        {.fd = pipe.write_end.get(), .form = LogForm::kKeyValue, .wait = std::chrono::milliseconds(50)});
    logger.Log(kInfoLevel, "stopping");
    logger.Log(kInfoLevel, "stopped");
    // The pipe is still full at this point, so the count line goes to standard error, and the
    // counter is 0 again afterwards. Exit status 3 tells the parent if it is not.
    logger.ReportDropped();
    if (logger.dropped() != 0) ::_exit(3);
  });
  ASSERT_TRUE(child.exited) << child.err;
  EXPECT_EQ(child.exit_status, 0);
  EXPECT_EQ(AfterTime(child.err), "level=warning msg=\"log records dropped\" dropped=2\n");
}

}  // namespace
}  // namespace kv::utils
