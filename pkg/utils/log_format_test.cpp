/*
 * Checks the exact text that the two record writers append, comparing whole lines down to the last
 * space and newline. KeyValue and Coloured each hand an empty string to one writer and return what
 * it holds afterwards, so a test reads as input against expected line. The key=value tests cover
 * field order, quoting, reserved names and time stamps; the coloured ones cover the level column,
 * the padded message column and elapsed seconds. The tests share only constants and ListenFailure,
 * and can run in any order.
 */
#include "pkg/utils/log_format.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::utils {
namespace {

// 19787 whole days of 86400 s give 1709596800; the remaining 47229 s are 13 h, 7 min and 9 s.
constexpr int64_t kMarch5th130709 = 1709644029;  // 2024-03-05T13:07:09Z
// Terminal escape sequences as the expected lines contain them: 37 goes with debug and trace, 31
// with panic, fatal and error, and kOff ends either colour.
const std::string kOn37 = "\x1b[37m";
const std::string kOn31 = "\x1b[31m";
const std::string kOff = "\x1b[0m";

std::string KeyValue(int64_t unix_seconds, LogLevel level, std::string_view message,
                     const LogFields& fields = {}) {
  std::string out;
  AppendKeyValueRecord(out, unix_seconds, level, message, fields);
  return out;
}

std::string Coloured(int64_t elapsed, LogLevel level, std::string_view message,
                     const LogFields& fields = {}) {
  std::string out;
  AppendColouredRecord(out, elapsed, level, message, fields);
  return out;
}

// One field set for the fatal test of both forms. LogFields is a std::map, so the order written
// here is lost and the records show error, method, package. The error text holds spaces and
// colons, which forces quotes.
LogFields ListenFailure() {
  return {{"package", std::string("kestrel-vitrine")},
          {"method", std::string("runApp")},
          {"error", LogErrorValue{Error::Failure("listen tcp 0.0.0.0:8080: bind: address already in use")}}};
}

TEST(KeyValueFormTest, LoggerSetupRecord) {
  EXPECT_EQ(
      KeyValue(kMarch5th130709, kDebugLevel, "logger setup", {{"log-level", LogLevelValue{kDebugLevel}}}),
      "time=\"2024-03-05T13:07:09Z\" level=debug msg=\"logger setup\" log-level=debug\n");
}

TEST(KeyValueFormTest, FatalRecordSortsItsFields) {
  // The message net.listen stays bare because a dot needs no quotes.
  EXPECT_EQ(KeyValue(kMarch5th130709, kFatalLevel, "net.listen", ListenFailure()),
            "time=\"2024-03-05T13:07:09Z\" level=fatal msg=net.listen "
            "error=\"listen tcp 0.0.0.0:8080: bind: address already in use\" method=runApp "
            "package=kestrel-vitrine\n");
}

TEST(KeyValueFormTest, StartUpRecordsSortUpperCaseFirst) {
  // Capitals come before small letters in byte order, and Port precedes Profiling because 'o' is
  // below 'r' at the second letter.
  EXPECT_EQ(KeyValue(0, kDebugLevel, "Programm Arguments",
                     {{"Profiling", false}, {"Port", int64_t{8080}}, {"Address", std::string("0.0.0.0")}}),
            "time=\"1970-01-01T00:00:00Z\" level=debug msg=\"Programm Arguments\" Address=0.0.0.0 Port=8080 "
            "Profiling=false\n");
  // The colon before the port number is what puts listenOn in quotes; the same address without a
  // port stays bare above.
  EXPECT_EQ(
      KeyValue(0, kDebugLevel, "started",
               {{"listenOn", std::string("0.0.0.0:8080")}, {"appStart", std::string("kestrel-vitrine")}}),
      "time=\"1970-01-01T00:00:00Z\" level=debug msg=started appStart=kestrel-vitrine "
      "listenOn=\"0.0.0.0:8080\"\n");
}

TEST(KeyValueFormTest, FieldNamesSortByBytes) {
  // The first bytes are 0x31, 0x5a, 0x5f, 0x7a and 0xc3. The accented name comes last only if
  // bytes compare as unsigned; as signed chars 0xc3 would be negative and sort first.
  const LogFields fields{{"\xc3\xa9t\xc3\xa9", true}, {"z", true}, {"Z", true}, {"_", true}, {"1", true}};
  EXPECT_EQ(KeyValue(0, kInfoLevel, "", fields),
            "time=\"1970-01-01T00:00:00Z\" level=info 1=true Z=true _=true z=true \xc3\xa9t\xc3\xa9=true\n");
  // The same order holds when reserved names force a re-sort.
  LogFields with_reserved = fields;
  // The name is written as fields.msg, whose 'f' (0x66) falls between '_' (0x5f) and 'z' (0x7a).
  with_reserved.emplace("msg", true);
  EXPECT_EQ(KeyValue(0, kInfoLevel, "", with_reserved),
            "time=\"1970-01-01T00:00:00Z\" level=info 1=true Z=true _=true fields.msg=true z=true "
            "\xc3\xa9t\xc3\xa9=true\n");
}

TEST(KeyValueFormTest, ValueKinds) {
  // An absent error and an error with empty text must stay apart: c gives <nil>, quoted because of
  // its angle brackets, while f gives nothing after the equals sign, as the empty string d does.
  EXPECT_EQ(KeyValue(0, kErrorLevel, "x",
                     {{"a", int64_t{-42}},
                      {"b", true},
                      {"c", LogErrorValue{}},
                      {"d", std::string()},
                      {"e", LogLevelValue{kWarnLevel}},
                      {"f", LogErrorValue{Error::Failure("")}},
                      {"g", std::string("tab\there")}}),
            "time=\"1970-01-01T00:00:00Z\" level=error msg=x a=-42 b=true c=\"<nil>\" d= e=warning f= "
            "g=\"tab\\there\"\n");
}

// An empty message drops the msg key as well, unlike an empty field value, which keeps its name
// and equals sign.
TEST(KeyValueFormTest, EmptyMessageIsLeftOut) {
  EXPECT_EQ(KeyValue(0, kInfoLevel, ""), "time=\"1970-01-01T00:00:00Z\" level=info\n");
  EXPECT_EQ(KeyValue(0, kInfoLevel, "", {{"k", std::string("v")}}),
            "time=\"1970-01-01T00:00:00Z\" level=info k=v\n");
}

// The newline comes out as a backslash and an n, so the record still takes one line.
TEST(KeyValueFormTest, MessageIsQuotedLikeAValue) {
  EXPECT_EQ(KeyValue(0, kDebugLevel, "line\n"),
            "time=\"1970-01-01T00:00:00Z\" level=debug msg=\"line\\n\"\n");
}

TEST(KeyValueFormTest, ReservedNamesGetAPrefixAndSortByIt) {
  // The prefix goes on before sorting: time becomes fields.time and lands ahead of method, though
  // the plain name would follow it. The name error is not reserved and stays as given.
  EXPECT_EQ(KeyValue(0, kInfoLevel, "m",
                     {{"time", std::string("t")},
                      {"msg", std::string("m2")},
                      {"level", std::string("l")},
                      {"error", std::string("e")},
                      {"fields.a", std::string("x")},
                      {"method", std::string("r")}}),
            "time=\"1970-01-01T00:00:00Z\" level=info msg=m error=e fields.a=x fields.level=l fields.msg=m2 "
            "fields.time=t method=r\n");
  // Only the exact names are reserved.
  EXPECT_EQ(KeyValue(0, kInfoLevel, "m", {{"Time", std::string("t")}, {"times", std::string("u")}}),
            "time=\"1970-01-01T00:00:00Z\" level=info msg=m Time=t times=u\n");
}

TEST(KeyValueFormTest, TimeStampTable) {
  // The rows take the epoch, the leap day of 2000 (a century year divisible by 400), the last
  // second of a leap year, and the last second with a four-digit year, which needs more than 32
  // bits.
  struct Case {
    int64_t seconds;
    const char* stamp;
  } cases[] = {{0, "1970-01-01T00:00:00Z"},
               {951782400, "2000-02-29T00:00:00Z"},
               {1709644029, "2024-03-05T13:07:09Z"},
               {1735689599, "2024-12-31T23:59:59Z"},
               {253402300799, "9999-12-31T23:59:59Z"}};
  for (const Case& c : cases) {
    EXPECT_EQ(KeyValue(c.seconds, kInfoLevel, ""), "time=\"" + std::string(c.stamp) + "\" level=info\n");
  }
}

TEST(KeyValueFormTest, LevelNames) {
  const char* names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  // The level doubles as the index into names, so the array must keep the numeric order from 0 for
  // panic to 6 for trace.
  for (LogLevel level = kPanicLevel; level <= kTraceLevel; ++level) {
    EXPECT_EQ(KeyValue(0, level, ""),
              "time=\"1970-01-01T00:00:00Z\" level=" + std::string(names[level]) + "\n");
  }
}

TEST(ColouredFormTest, LoggerSetupRecord) {
  // The message has 12 characters, so 32 spaces fill the column of 44. Two more follow: one closes
  // the column, the other stands before the field.
  EXPECT_EQ(Coloured(0, kDebugLevel, "logger setup", {{"log-level", LogLevelValue{kDebugLevel}}}),
            kOn37 + "DEBUG  " + kOff + "[0000] logger setup" + std::string(32, ' ') + "  " + kOn37 +
                "log-level" + kOff + "=debug\n");
}

// Field names take the colour of the level, while values follow the same quoting as in the
// key=value form. The message has 10 characters, hence 34 spaces of padding.
TEST(ColouredFormTest, FatalRecordColoursFieldNamesAndQuotesValues) {
  EXPECT_EQ(Coloured(3, kFatalLevel, "net.listen", ListenFailure()),
            kOn31 + "FATAL  " + kOff + "[0003] net.listen" + std::string(34, ' ') + "  " + kOn31 + "error" +
                kOff + "=\"listen tcp 0.0.0.0:8080: bind: address already in use\" " + kOn31 + "method" +
                kOff + "=runApp " + kOn31 + "package" + kOff + "=kestrel-vitrine\n");
}

TEST(ColouredFormTest, LevelColumnAndColours) {
  // Each level name is padded to seven characters, the length of WARNING, so the bracketed seconds
  // line up.
  struct Case {
    LogLevel level;
    const char* head;
  } cases[] = {{kPanicLevel, "\x1b[31mPANIC  \x1b[0m"}, {kFatalLevel, "\x1b[31mFATAL  \x1b[0m"},
               {kErrorLevel, "\x1b[31mERROR  \x1b[0m"}, {kWarnLevel, "\x1b[33mWARNING\x1b[0m"},
               {kInfoLevel, "\x1b[36mINFO   \x1b[0m"},  {kDebugLevel, "\x1b[37mDEBUG  \x1b[0m"},
               {kTraceLevel, "\x1b[37mTRACE  \x1b[0m"}};
  for (const Case& c : cases) {
    // The opening sequence is five bytes long: escape, bracket, two digits and the letter m.
    // Taking it from head ties the field name's colour to that of the level.
    const std::string colour_on = std::string(c.head).substr(0, 5);
    EXPECT_EQ(
        Coloured(0, c.level, "m", {{"k", true}}),
        c.head + std::string("[0000] m") + std::string(43, ' ') + "  " + colour_on + "k" + kOff + "=true\n");
  }
}

TEST(ColouredFormTest, MessageColumn) {
  const std::string head = kOn31 + "ERROR  " + kOff + "[0000] ";
  const std::string field = " " + kOn31 + "k" + kOff + "=v\n";
  const std::string m44(44, 'm');
  const std::string m60(60, 'n');
  // Exactly 44 characters: one space, then the field's own space.
  EXPECT_EQ(Coloured(0, kErrorLevel, m44, {{"k", std::string("v")}}), head + m44 + " " + field);
  // Longer messages are written whole.
  EXPECT_EQ(Coloured(0, kErrorLevel, m60, {{"k", std::string("v")}}), head + m60 + " " + field);
  // Without fields the line ends with the column, one space and the newline.
  EXPECT_EQ(Coloured(0, kErrorLevel, "short"), head + "short" + std::string(39, ' ') + " \n");
  // An empty message still fills its column here, whereas the key=value form leaves it out.
  EXPECT_EQ(Coloured(0, kErrorLevel, ""), head + std::string(44, ' ') + " \n");
  // Characters are code points, not bytes: "café" is 4 wide, "日本" 2.
  EXPECT_EQ(Coloured(0, kErrorLevel, "café"), head + "café" + std::string(40, ' ') + " \n");
  // The two characters take six bytes, so padding by bytes would give 38 spaces instead of 42.
  EXPECT_EQ(Coloured(0, kErrorLevel, "日本"), head + "日本" + std::string(42, ' ') + " \n");
}

TEST(ColouredFormTest, MessageIsNeitherQuotedNorEscaped) {
  const std::string head = kOn37 + "DEBUG  " + kOff + "[0000] ";
  // Quotes and the tab count as one character each: seven in all, leaving 37 spaces.
  EXPECT_EQ(Coloured(0, kDebugLevel, "a \"b\"\tc"), head + "a \"b\"\tc" + std::string(37, ' ') + " \n");
}

TEST(ColouredFormTest, OneTrailingNewlineIsRemoved) {
  const std::string head = kOn37 + "DEBUG  " + kOff + "[0000] ";
  EXPECT_EQ(Coloured(0, kDebugLevel, "stopped\n"), head + "stopped" + std::string(37, ' ') + " \n");
  // The second newline stays in the message and counts towards the width: four characters and 40
  // spaces.
  EXPECT_EQ(Coloured(0, kDebugLevel, "two\n\n"), head + "two\n" + std::string(40, ' ') + " \n");
}

TEST(ColouredFormTest, ElapsedSecondsAreZeroFilledToFourDigits) {
  // Four digits is a minimum width, so from 10000 on the number grows and is never cut.
  struct Case {
    int64_t seconds;
    const char* shown;
  } cases[] = {{0, "[0000]"},    {7, "[0007]"},      {59, "[0059]"},
               {9999, "[9999]"}, {10000, "[10000]"}, {1234567, "[1234567]"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Coloured(c.seconds, kInfoLevel, std::string(44, 'x')),
              "\x1b[36mINFO   \x1b[0m" + std::string(c.shown) + " " + std::string(44, 'x') + " \n");
  }
}

TEST(ColouredFormTest, AbsentErrorAndReservedNames) {
  // Reserved names get their prefix in this form too, and the coloured part covers the prefix
  // along with the name.
  EXPECT_EQ(Coloured(0, kErrorLevel, std::string(44, 'x'),
                     {{"error", LogErrorValue{}}, {"time", std::string("t")}}),
            kOn31 + "ERROR  " + kOff + "[0000] " + std::string(44, 'x') + "  " + kOn31 + "error" + kOff +
                "=\"<nil>\" " + kOn31 + "fields.time" + kOff + "=t\n");
}

// The writer must not clear its buffer: ProcessLogger puts the syslog priority into the same
// string before it appends the record.
TEST(FormatBufferTest, AppendsToWhatIsThere) {
  std::string out = "earlier\n";
  AppendKeyValueRecord(out, 0, kInfoLevel, "x", {});
  EXPECT_EQ(out, "earlier\ntime=\"1970-01-01T00:00:00Z\" level=info msg=x\n");
}

}  // namespace
}  // namespace kv::utils
