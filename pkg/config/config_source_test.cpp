#include "pkg/config/config_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/unique_fd.h"
#include "pkg/config/fake_flag_values.h"
#include "pkg/config/test_files.h"

namespace kv::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The doubly wrapped text of a load or parse failure of `value`.
std::string LoadError(const std::string& value, const std::string& cause) {
  return "Unable to create input source with context: inner error: \n'Unable to load Yaml file '" + value +
         "': inner error: \n'" + cause + "''";
}

class ConfigSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("EXPOSE_PORT"); }
  void TearDown() override { ::unsetenv("EXPOSE_PORT"); }

  // Writes `document` to a file, names it in the config option and runs the hook.
  Error Apply(const std::string& document) {
    values_.SetByOperator("config", dir_.Write("app.yaml", document));
    return ApplyConfigDocument(values_, values_.options(), "config");
  }

  TempDir dir_;
  FakeFlagValues values_;
};

TEST_F(ConfigSourceTest, NoConfigValueReadsNothing) {
  EXPECT_TRUE(ApplyConfigDocument(values_, values_.options(), "config").ok());
  values_.SetByOperator("config", "");
  EXPECT_TRUE(ApplyConfigDocument(values_, values_.options(), "config").ok());
  EXPECT_THAT(values_.assigned(), IsEmpty());
}

TEST_F(ConfigSourceTest, DocumentFillsEveryOpenOption) {
  ASSERT_TRUE(Apply("port: 9090\naddress: 127.0.0.1\nlog:\n  level: debug\nprofile: true\n").ok());
  EXPECT_THAT(values_.assigned(),
              ElementsAre("port=9090", "log.level=debug", "address=127.0.0.1", "profile=true"));
  EXPECT_EQ(values_.Integer("port"), 9090);
  EXPECT_TRUE(values_.WasSet("address"));
}

TEST_F(ConfigSourceTest, OperatorSettingsWinOverTheDocument) {
  const std::string document = "port: 9090\naddress: 127.0.0.1\nlog:\n  level: debug\nprofile: true\n";
  values_.SetByOperator("port", "7000");
  values_.SetByOperator("profile", "false");
  ASSERT_TRUE(Apply(document).ok());
  EXPECT_THAT(values_.assigned(), ElementsAre("log.level=debug", "address=127.0.0.1"));
  EXPECT_EQ(values_.Text("port"), "7000");
  EXPECT_EQ(values_.Text("profile"), "false");
}

TEST_F(ConfigSourceTest, EnvironmentVariableWithAValueKeepsTheDocumentOut) {
  ::setenv("EXPOSE_PORT", "7000", 1);
  values_.SetByOperator("port", "7000");  // as the environment fallback left it
  ASSERT_TRUE(Apply("port: 9090\n").ok());
  EXPECT_EQ(values_.Text("port"), "7000");
  EXPECT_THAT(values_.assigned(), IsEmpty());
}

TEST_F(ConfigSourceTest, EnvironmentVariablePresentButEmptyKeepsTheDocumentOut) {
  ::setenv("EXPOSE_PORT", "", 1);  // the fallback sets nothing for an empty value
  ASSERT_TRUE(Apply("port: 9090\naddress: 10.0.0.1\n").ok());
  EXPECT_EQ(values_.Text("port"), "8080");
  EXPECT_FALSE(values_.WasSet("port"));
  EXPECT_THAT(values_.assigned(), ElementsAre("address=10.0.0.1"));
}

struct Case {
  const char* name;
  const char* document;
  std::vector<std::string> assigned;  // Assign calls in order
  const char* error;                  // "" when the hook succeeds
};

class DocumentCases : public ConfigSourceTest, public ::testing::WithParamInterface<Case> {};

TEST_P(DocumentCases, AssignsOrFails) {
  const Case& c = GetParam();
  const Error error = Apply(c.document);
  EXPECT_EQ(error.message(), c.error);
  EXPECT_EQ(values_.assigned(), c.assigned);
}

// Test names from the tables' name fields.
template <typename T>
std::string NameOfCase(const ::testing::TestParamInfo<T>& param_info) {
  return param_info.param.name;
}

std::string Mismatch(const char* flag, const char* expected, const char* actual) {
  return std::string("Mismatched type for flag '") + flag + "'. Expected '" + expected + "' but actual is '" +
         actual + "'";
}

const Case kLookupCases[] = {
    {"flat_key_wins_over_nested", "log:\n  level: debug\nlog.level: warn\n", {"log.level=warn"}, ""},
    {"nested_level", "log:\n  level: debug\n", {"log.level=debug"}, ""},
    {"log_scalar_is_no_way_to_level", "log: verbose\n", {}, ""},
    {"log_sequence_is_no_way_to_level", "log: [level]\n", {}, ""},
    {"log_null_is_no_way_to_level", "log:\n", {}, ""},
    {"capitalised_key_ignored", "Port: 9090\nPROFILE: true\n", {}, ""},
    {"unknown_keys_ignored", "colour: blue\nlevel: debug\n", {}, ""},
    {"integer_key_never_matches", "1: a\n", {}, ""},
    {"quoted_key_matches", "\"port\": 9090\n", {"port=9090"}, ""},
    {"hex_port", "port: 0x1F90\n", {"port=8080"}, ""},
    {"underscored_port", "port: 8_080\n", {"port=8080"}, ""},
    {"octal_port", "port: 010\n", {"port=8"}, ""},
    {"explicit_octal_and_binary", "port: 0o17\n", {"port=15"}, ""},
    {"negative_port_written_in_decimal", "port: -0x10\n", {"port=-16"}, ""},
    {"profile_title_case_true", "profile: True\n", {"profile=true"}, ""},
    {"profile_upper_case_false", "profile: FALSE\n", {"profile=false"}, ""},
    {"empty_quoted_address", "address: \"\"\n", {"address="}, ""},
    {"block_scalar_address", "address: |-\n  10.1.2.3\n", {"address=10.1.2.3"}, ""},
    {"int_tag_on_quoted_text", "port: !!int \"8080\"\n", {"port=8080"}, ""},
    {"str_tag_on_number", "address: !!str 10\n", {"address=10"}, ""},
    {"second_document_ignored", "port: 9090\n---\nport: 7070\n", {"port=9090"}, ""},
    {"second_document_syntax_not_read", "port: 9090\n--- !!int\n[ [ [\n", {"port=9090"}, ""},
    {"empty_document", "", {}, ""},
    {"comments_only", "# nothing here\n\n# at all\n", {}, ""},
    {"null_top_node", "~\n", {}, ""},
    {"alias_value", "defaults: &p 9090\nport: *p\n", {"port=9090"}, ""},
    {"merge_one_mapping", "base: &b {port: 9090, address: a}\n<<: *b\n", {"port=9090", "address=a"}, ""},
    {"explicit_key_wins_over_merge", "base: &b {port: 9090}\nport: 7070\n<<: *b\n", {"port=7070"}, ""},
    {"earlier_merge_wins", "<<: [{port: 1}, {port: 2, address: b}]\n", {"port=1", "address=b"}, ""},
    {"merge_inside_log", "d: &d {level: debug}\nlog:\n  <<: *d\n", {"log.level=debug"}, ""},
    {"merged_mapping_keeps_its_own_merges",
     "a: &a {port: 1}\nb: &b {<<: *a, address: x}\n<<: *b\n",
     {"port=1", "address=x"},
     ""},
};
INSTANTIATE_TEST_SUITE_P(Lookup, DocumentCases, ::testing::ValuesIn(kLookupCases), NameOfCase<Case>);

const std::string kMismatchQuotedPort = Mismatch("port", "int", "string");
const std::string kMismatchFloatPort = Mismatch("port", "int", "float64");
const std::string kMismatchNullPort = Mismatch("port", "int", "<nil>");
const std::string kMismatchUint = Mismatch("port", "int", "uint64");
const std::string kMismatchSequence = Mismatch("port", "int", "sequence");
const std::string kMismatchMapping = Mismatch("port", "int", "mapping");
const std::string kMismatchTimestamp = Mismatch("port", "int", "timestamp");
const std::string kMismatchYes = Mismatch("profile", "bool", "string");
const std::string kMismatchAddress = Mismatch("address", "string", "int");
const std::string kMismatchAddressBool = Mismatch("address", "string", "bool");
const std::string kMismatchLevelNull = Mismatch("log.level", "string", "<nil>");
const std::string kMismatchStrTag = Mismatch("port", "int", "string");

const Case kMismatchCases[] = {
    {"quoted_port", "port: \"8080\"\n", {}, kMismatchQuotedPort.c_str()},
    {"float_port", "port: 8080.0\n", {}, kMismatchFloatPort.c_str()},
    {"empty_port", "port:\n", {}, kMismatchNullPort.c_str()},
    {"tilde_port", "port: ~\n", {}, kMismatchNullPort.c_str()},
    {"port_beyond_signed_range", "port: 9223372036854775808\n", {}, kMismatchUint.c_str()},
    {"port_too_long_for_64_bits", "port: 184467440737095516160\n", {}, kMismatchFloatPort.c_str()},
    {"port_infinity", "port: -.inf\n", {}, kMismatchFloatPort.c_str()},
    {"port_sequence", "port: [8080]\n", {}, kMismatchSequence.c_str()},
    {"port_mapping", "port: {value: 8080}\n", {}, kMismatchMapping.c_str()},
    {"port_date", "port: 2024-01-31\n", {}, kMismatchTimestamp.c_str()},
    {"port_str_tag", "port: !!str 8080\n", {}, kMismatchStrTag.c_str()},
    {"profile_yes", "profile: yes\n", {}, kMismatchYes.c_str()},
    {"address_integer", "address: 10\n", {}, kMismatchAddress.c_str()},
    {"address_boolean", "address: true\n", {}, kMismatchAddressBool.c_str()},
    {"level_null_in_log_mapping", "log:\n  level: null\n", {}, kMismatchLevelNull.c_str()},
    {"only_the_first_mismatch_counts", "address: 10\nport: \"x\"\n", {}, kMismatchQuotedPort.c_str()},
    {"earlier_options_keep_their_value",
     "port: 9090\naddress: 10\nprofile: true\n",
     {"port=9090"},
     kMismatchAddress.c_str()},
};
INSTANTIATE_TEST_SUITE_P(Mismatch, DocumentCases, ::testing::ValuesIn(kMismatchCases), NameOfCase<Case>);

// Parse failures come back doubly wrapped around the YAML error; the file's name is not known
// when the table is built, so these cases compare the cause only.
struct ParseCase {
  const char* name;
  const char* document;
  const char* cause;
};

class ParseFailures : public ConfigSourceTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ParseFailures, EndTheHookWithTheWrappedYamlError) {
  const ParseCase& c = GetParam();
  const Error error = Apply(c.document);
  EXPECT_EQ(error.message(), LoadError(values_.Text("config"), c.cause));
  EXPECT_THAT(values_.assigned(), IsEmpty());
}

const ParseCase kParseCases[] = {
    {"sequence_document", "- a\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into mapping"},
    {"plain_word_document", "hello\n",
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into mapping"},
    {"long_word_is_cut", "\n\nabcdefghijk\n",
     "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `abcdefg...` into mapping"},
    {"ten_characters_are_not_cut", "1234567890\n",
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `1234567890` into mapping"},
    {"duplicate_keys_all_reported",
     "port: 9090\naddress: a\nport: 9090\nlog:\n  level: a\n  level: b\nport: 1\n",
     "yaml: unmarshal errors:\n"
     "  line 3: mapping key \"port\" already defined at line 1\n"
     "  line 6: mapping key \"level\" already defined at line 5\n"
     "  line 7: mapping key \"port\" already defined at line 1"},
    {"syntax_error", "port: 9090\naddress: [a, b\n", "yaml: line 3: flow sequence without a closing bracket"},
    {"control_bytes_are_escaped_and_the_cut_kept", "\"\\e[31m\\e[1mred\\u0085\"\n",
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `\\x1b[31m\\x1b[...` into mapping"},
    {"short_text_with_a_control_byte_is_not_cut", "\"a\\x7fb\"\n",
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `a\\x7fb` into mapping"},
    {"bad_int_tag", "port: !!int eighty\n", "yaml: line 1: cannot read `eighty` as !!int"},
};
INSTANTIATE_TEST_SUITE_P(Parse, ParseFailures, ::testing::ValuesIn(kParseCases), NameOfCase<ParseCase>);

TEST_F(ConfigSourceTest, LoadFailuresNameTheValueAsGiven) {
  const std::string directory = dir_.path().string();
  const struct {
    std::string value;
    std::string cause;
  } cases[] = {
      {"x.yaml", "Cannot read from file: 'x.yaml' because it does not exist."},
      {directory, "read " + directory + ": is a directory"},
      {"file:///etc/app.yaml", "Cannot read from file: 'file:///etc/app.yaml' because it does not exist."},
      {"ftp://host/a.yaml", "scheme of ftp://host/a.yaml is unsupported"},
      {"//host/a.yaml", "scheme of //host/a.yaml is unsupported"},
      {"a%zz.yaml", "parse \"a%zz.yaml\": invalid percent escape \"%zz\""},
      {"c:\\app.yaml", "unable to determine how to load from path c:\\app.yaml"},
      {"?only=query", "unable to determine how to load from path ?only=query"},
      {"ftp://user:hunter2@host/a.yaml", "scheme of ftp://user:***@host/a.yaml is unsupported"},
  };
  for (const auto& c : cases) {
    FakeFlagValues values;
    values.SetByOperator("config", c.value);
    const Error error = ApplyConfigDocument(values, values.options(), "config");
    const std::string shown =
        c.value.find("hunter2") == std::string::npos ? c.value : "ftp://user:***@host/a.yaml";
    EXPECT_EQ(error.message(), LoadError(shown, c.cause)) << c.value;
    EXPECT_EQ(error.message().find("hunter2"), std::string_view::npos);
    EXPECT_THAT(values.assigned(), IsEmpty());
  }
}

TEST_F(ConfigSourceTest, UnreadableFileGivesTheOpenError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens any file";
  const std::string path = dir_.Write("locked.yaml", "port: 1\n");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  values_.SetByOperator("config", path);
  EXPECT_EQ(ApplyConfigDocument(values_, values_.options(), "config").message(),
            LoadError(path, "open " + path + ": permission denied"));
}

TEST_F(ConfigSourceTest, SocketFileGivesTheOpenError) {
  // A socket has a status but cannot be opened, whoever runs the test.
  const std::string path = (dir_.path() / "socket.yaml").string();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  values_.SetByOperator("config", path);
  EXPECT_EQ(ApplyConfigDocument(values_, values_.options(), "config").message(),
            LoadError(path, "open " + path + ": no such device or address"));
}

TEST_F(ConfigSourceTest, EndlessFileIsCutOffInsteadOfFillingMemory) {
  values_.SetByOperator("config", "/dev/zero");
  EXPECT_EQ(ApplyConfigDocument(values_, values_.options(), "config").message(),
            LoadError("/dev/zero", "read /dev/zero: document is larger than 64 MiB"));
}

TEST_F(ConfigSourceTest, RelativeNameIsTakenFromTheWorkingDirectory) {
  dir_.Write("relative.yaml", "port: 4242\n");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  values_.SetByOperator("config", "relative.yaml");
  const Error error = ApplyConfigDocument(values_, values_.options(), "config");
  std::filesystem::current_path(before);
  EXPECT_TRUE(error.ok()) << error.message();
  EXPECT_THAT(values_.assigned(), ElementsAre("port=4242"));
}

}  // namespace
}  // namespace kv::config
