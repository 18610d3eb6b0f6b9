// The .env syntax, and how the file's variables meet the real environment.
#include "app/config/DotEnv.hpp"

#include <gtest/gtest.h>

#include "Fixtures.hpp"

namespace config {
namespace {

using configtest::EnvGuard;
using configtest::TempCwd;

// Checks the .env reader at two levels. The table rows hand a string straight to parseDotEnv and
// compare the assignments or the exact error text, with no file or environment involved. The
// LoadDotEnvTest cases put a .env into a temporary working directory, call loadDotEnv and read the
// outcome back with getenv. Their fixture puts the directory and the variables back after each
// test.
struct ParseCase {
  std::string name;
  std::string content;
  // Not looked at when err is set, so the failing rows leave it as A{}.
  EnvAssignments want;
  std::string err;  // empty: success
};

class ParseDotEnvTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDotEnvTest, ParsesOrFails) {
  const ParseCase& c = GetParam();
  auto got = parseDotEnv(c.content, ".env");
  if (c.err.empty()) {
    // Has to be an ASSERT: it leaves the test before a failed result is dereferenced below.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

using A = EnvAssignments;

INSTANTIATE_TEST_SUITE_P(
    Table, ParseDotEnvTest,
    ::testing::Values(
        ParseCase{"Empty", "", A{}, ""},
        ParseCase{"Simple", "A=1\nB=two\n", A{{"A", "1"}, {"B", "two"}}, ""},
        ParseCase{"NoFinalNewline", "A=1", A{{"A", "1"}}, ""},
        ParseCase{"BlanksAroundKeyAndValue", "  A  =  1 2  \n", A{{"A", "1 2"}}, ""},
        ParseCase{"EmptyValue", "A=\nB=   \n", A{{"A", ""}, {"B", ""}}, ""},
        ParseCase{"CommentsAndBlankLines", "# head\n\n   \n  # indented\nA=1\n", A{{"A", "1"}}, ""},
        ParseCase{"CrLf", "A=1\r\nB='x'\r\n", A{{"A", "1"}, {"B", "x"}}, ""},
        ParseCase{"ByteOrderMark", "\xEF\xBB\xBF" "A=1\n", A{{"A", "1"}}, ""},
        ParseCase{"ExportPrefix", "export A=1\nexport\tB=2\n", A{{"A", "1"}, {"B", "2"}}, ""},
        ParseCase{"ExportAsKey", "export=1\nexporter=2\n", A{{"export", "1"}, {"exporter", "2"}}, ""},
        ParseCase{"InlineComment", "A=abc # note\nB=abc#def\nC= # only a comment\nD=#x\n",
                  A{{"A", "abc"}, {"B", "abc#def"}, {"C", ""}, {"D", "#x"}}, ""},
        ParseCase{"EqualsInValue", "DSN=u:p@tcp(h:1)/n?a=b\n", A{{"DSN", "u:p@tcp(h:1)/n?a=b"}}, ""},
        ParseCase{"SingleQuotesAreLiteral", "A='x # y \\n $B'\n", A{{"A", "x # y \\n $B"}}, ""},
        ParseCase{"DoubleQuoteEscapes", "A=\"l1\\nl2\\t\\\"q\\\" \\\\ \\$ \\z\"\n",
                  A{{"A", "l1\nl2\t\"q\" \\ $ \\z"}}, ""},
        ParseCase{"QuotedKeepsBlanksAndHash", "A=\"  # not a comment  \"  # comment\n",
                  A{{"A", "  # not a comment  "}}, ""},
        ParseCase{"EmptyQuoted", "A=''\nB=\"\"\n", A{{"A", ""}, {"B", ""}}, ""},
        ParseCase{"MultiLineQuoted", "A=\"one\ntwo\"\nB='x\ny'\nC=3\n",
                  A{{"A", "one\ntwo"}, {"B", "x\ny"}, {"C", "3"}}, ""},
        ParseCase{"NoExpansion", "A=$HOME\nB=\"${HOME}\"\n", A{{"A", "$HOME"}, {"B", "${HOME}"}}, ""},
        ParseCase{"LastValueWinsInFirstPlace", "A=1\nB=2\nA=3\n", A{{"A", "3"}, {"B", "2"}}, ""},
        ParseCase{"DottedKey", "a.b_C9=1\n", A{{"a.b_C9", "1"}}, ""},
        ParseCase{"MissingEquals", "A=1\nJUSTAKEY\n", A{}, R"(.env:2: expected "=" after the variable name)"},
        ParseCase{"MissingKey", "=1\n", A{}, R"(.env:1: missing variable name before "=")"},
        ParseCase{"InvalidKey", "\nA B=1\n", A{}, ".env:2: invalid variable name"},
        ParseCase{"DashInKey", "A-B=1\n", A{}, ".env:1: invalid variable name"},
        ParseCase{"UnterminatedDouble", "A=1\nB=\"open\nC=3\n", A{}, ".env:2: unterminated double-quoted value of B"},
        ParseCase{"UnterminatedSingle", "B='open\n", A{}, ".env:1: unterminated single-quoted value of B"},
        ParseCase{"BackslashAtEnd", "B=\"x\\", A{}, ".env:1: unterminated double-quoted value of B"},
        ParseCase{"TextAfterQuote", "A=\"x\" y\n", A{}, ".env:1: unexpected text after the quoted value of A"},
        ParseCase{"LineCountAfterMultiLine", "A='a\nb'\nB=\"c\nd\" e\n", A{},
                  ".env:4: unexpected text after the quoted value of B"},
        ParseCase{"NulByte", std::string("A=x\0y\n", 6), A{}, ".env:1: NUL byte in the value of A"}),
    [](const auto& info) { return info.param.name; });

TEST(ParseDotEnvTest, ErrorsNeverQuoteValues) {
  auto got = parseDotEnv("SECRET=\"hunter2\" trailing\n", ".env");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().find("hunter2"), std::string::npos);
  // Without "=" the line is neither key nor value, yet it may be a pasted secret, so the message
  // must not echo it either.
  got = parseDotEnv("hunter2\n", ".env");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().find("hunter2"), std::string::npos);
}

class LoadDotEnvTest : public ::testing::Test {
 protected:
  TempCwd cwd;
  // loadDotEnv sets variables behind the guard's back, so each name a test file assigns must be
  // listed here to be restored. Unsetting them first also keeps a value from the caller's shell
  // from winning over the file.
  EnvGuard env{{"TMT_A", "TMT_B", "TMT_C"}};
};

TEST_F(LoadDotEnvTest, MissingFile) {
  errors::Error err = loadDotEnv(".env");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open .env: no such file or directory");
}

TEST_F(LoadDotEnvTest, DirectoryInsteadOfFile) {
  // A directory can be opened for reading on Unix and fails only when read, hence "read" and not
  // "open" in the message.
  std::filesystem::create_directory(cwd.Dir() / ".env");
  errors::Error err = loadDotEnv(".env");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "read .env: is a directory");
}

TEST_F(LoadDotEnvTest, OversizedFileIsRefused) {
  // Seven bytes over the limit: six for the key and "=", one for the line break.
  cwd.Write(".env", "TMT_A=" + std::string(kMaxDotEnvBytes, 'x') + "\n");
  errors::Error err = loadDotEnv(".env");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "read .env: file larger than 1048576 bytes");
  EXPECT_EQ(std::getenv("TMT_A"), nullptr);
}

TEST_F(LoadDotEnvTest, EnvironmentWinsEvenWhenEmpty) {
  env.Set("TMT_A", "from-env");
  // Set to nothing still counts as set: getenv returns an empty string, not null.
  env.Set("TMT_B", "");
  cwd.Write(".env", "TMT_A=file\nTMT_B=file\nTMT_C=file\n");
  ASSERT_FALSE(loadDotEnv(".env"));
  EXPECT_STREQ(std::getenv("TMT_A"), "from-env");
  EXPECT_STREQ(std::getenv("TMT_B"), "");
  EXPECT_STREQ(std::getenv("TMT_C"), "file");
}

TEST_F(LoadDotEnvTest, ParseFailureSetsNothing) {
  cwd.Write(".env", "TMT_A=1\nTMT_B=\"open\n");
  errors::Error err = loadDotEnv(".env");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), ".env:2: unterminated double-quoted value of TMT_B");
  // The line of TMT_A is valid and comes first; null here shows that nothing is set until the
  // whole text has parsed.
  EXPECT_EQ(std::getenv("TMT_A"), nullptr);
  EXPECT_EQ(std::getenv("TMT_B"), nullptr);
}

}  // namespace
}  // namespace config
