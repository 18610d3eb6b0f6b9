// Command-line parsing: argument vectors against outcome, flag values, the rest and the texts
// written to standard error.
#include "cli/FlagSet.hpp"

#include <gtest/gtest.h>

namespace cli {
namespace {

// Usage text for a set that holds only -version. It follows the message in each error row of the
// table below and is the whole text of the help rows, so a change to the layout or to the flag's
// help string must be made here as well.
const std::string kUsage = "Usage of prog:\n  -version\n    \tShow version information\n";

// One row of the parsing table. The value of -version is compared for errors and help too, because
// a flag read before the parse stopped keeps its new value; rest is compared only for Ok, so the
// other rows leave it empty.
struct Case {
  std::string name;
  std::vector<std::string> args;
  Outcome outcome;
  bool version;                   // value of -version afterwards
  std::vector<std::string> rest;  // Args() after success
  std::string stderrText;         // DiagnosticText
};

class VersionFlagTest : public ::testing::TestWithParam<Case> {};

TEST_P(VersionFlagTest, Parses) {
  const Case& c = GetParam();
  FlagSet fs("prog");
  // The reference is to the variable that Parse writes. A plain bool here would copy the default
  // and still be false after the parse.
  bool& version = fs.Bool("version", false, "Show version information");
  ParseResult r = fs.Parse(c.args);
  EXPECT_EQ(r.Status, c.outcome) << r.Message;
  EXPECT_EQ(version, c.version);
  if (c.outcome == Outcome::Ok) {
    EXPECT_EQ(fs.Args(), c.rest);
  }
  EXPECT_EQ(fs.DiagnosticText(r), c.stderrText);
  // Help counts as a normal end with status 0, just like Ok; only Error gives 2.
  EXPECT_EQ(FlagSet::ExitStatus(r), c.outcome == Outcome::Error ? 2 : 0);
}

using V = std::vector<std::string>;

// Arguments are taken from left to right until the first non-flag, a lone "--", or a failure. With
// "-version", "-y" the first sets the flag to true and the second fails, so the row expects Error
// together with true. A boolean takes a value only after "=", which is why "false" as a separate
// argument ends up in the rest. Messages name the flag with one dash and no value: "--port=80" is
// reported as -port. The lambda turns each row's name into a test name, so names must be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionFlagTest,
    ::testing::Values(
        Case{"NoArguments", V{}, Outcome::Ok, false, V{}, ""},
        Case{"OneDash", V{"-version"}, Outcome::Ok, true, V{}, ""},
        Case{"TwoDashes", V{"--version"}, Outcome::Ok, true, V{}, ""},
        Case{"ExplicitTrue", V{"-version=true"}, Outcome::Ok, true, V{}, ""},
        Case{"ExplicitFalse", V{"-version=false"}, Outcome::Ok, false, V{}, ""},
        Case{"OtherSpellings", V{"--version=T"}, Outcome::Ok, true, V{}, ""},
        Case{"ZeroIsFalse", V{"-version", "-version=0"}, Outcome::Ok, false, V{}, ""},
        Case{"BoolTakesNoSeparateValue", V{"-version", "false"}, Outcome::Ok, true, V{"false"}, ""},
        Case{"StopsAtFirstNonFlag", V{"serve", "-version"}, Outcome::Ok, false, V{"serve", "-version"}, ""},
        Case{"RestAfterFlag", V{"-version", "a", "-x"}, Outcome::Ok, true, V{"a", "-x"}, ""},
        Case{"DoubleDashEnds", V{"--", "-version"}, Outcome::Ok, false, V{"-version"}, ""},
        Case{"LoneDashIsAnArgument", V{"-", "-version"}, Outcome::Ok, false, V{"-", "-version"}, ""},
        Case{"EmptyArgumentIsAnArgument", V{"", "-version"}, Outcome::Ok, false, V{"", "-version"}, ""},
        Case{"Undefined", V{"-x"}, Outcome::Error, false, V{}, "flag provided but not defined: -x\n" + kUsage},
        Case{"UndefinedWithValue", V{"--port=80"}, Outcome::Error, false, V{},
             "flag provided but not defined: -port\n" + kUsage},
        Case{"UndefinedAfterDefined", V{"-version", "-y"}, Outcome::Error, true, V{},
             "flag provided but not defined: -y\n" + kUsage},
        Case{"CaseMatters", V{"-Version"}, Outcome::Error, false, V{},
             "flag provided but not defined: -Version\n" + kUsage},
        Case{"BadBool", V{"-version=abc"}, Outcome::Error, false, V{},
             "invalid boolean value \"abc\" for -version: parse error\n" + kUsage},
        Case{"EmptyBool", V{"-version="}, Outcome::Error, false, V{},
             "invalid boolean value \"\" for -version: parse error\n" + kUsage},
        Case{"QuotedBadBool", V{"-version=a\"b\n"}, Outcome::Error, false, V{},
             "invalid boolean value \"a\\\"b\\n\" for -version: parse error\n" + kUsage},
        Case{"ThreeDashes", V{"---version"}, Outcome::Error, false, V{}, "bad flag syntax: ---version\n" + kUsage},
        Case{"EqualsFirst", V{"-=x"}, Outcome::Error, false, V{}, "bad flag syntax: -=x\n" + kUsage},
        Case{"ShortHelp", V{"-h"}, Outcome::Help, false, V{}, kUsage},
        Case{"LongHelp", V{"-help"}, Outcome::Help, false, V{}, kUsage},
        Case{"DoubleDashHelp", V{"--help"}, Outcome::Help, false, V{}, kUsage},
        Case{"HelpWithValue", V{"-help=false"}, Outcome::Help, false, V{}, kUsage},
        Case{"HelpAfterFlag", V{"-version", "-h"}, Outcome::Help, true, V{}, kUsage},
        Case{"HelpAfterNonFlagIsIgnored", V{"x", "-h"}, Outcome::Ok, false, V{"x", "-h"}, ""}),
    [](const auto& info) { return info.param.name; });

// The count of 3 includes the program name in argv[0]. Were it not skipped, it would be the first
// non-flag and stop the parse before --version.
TEST(FlagSetTest, ArgvFormSkipsTheProgramName) {
  FlagSet fs("prog");
  bool& version = fs.Bool("version", false, "Show version information");
  const char* argv[] = {"/usr/bin/prog", "--version", "tail"};
  ParseResult r = fs.Parse(3, argv);
  EXPECT_EQ(r.Status, Outcome::Ok);
  EXPECT_TRUE(version);
  EXPECT_TRUE(fs.IsSet("version"));
  EXPECT_EQ(fs.Args(), std::vector<std::string>{"tail"});
}

// IsSet depends on whether the flag was given, not on its value: -b=false leaves b at its default
// and still counts, while a is true by default and does not. An undefined name gives false.
TEST(FlagSetTest, IsSetOnlyForGivenFlags) {
  FlagSet fs("prog");
  fs.Bool("a", true, "");
  fs.Bool("b", false, "");
  ASSERT_EQ(fs.Parse(std::vector<std::string>{"-b=false"}).Status, Outcome::Ok);
  EXPECT_FALSE(fs.IsSet("a"));
  EXPECT_TRUE(fs.IsSet("b"));
  EXPECT_FALSE(fs.IsSet("nope"));
}

// The built-in help answer applies only to names the set does not define. Defining help takes over
// -help, yet -h, still undefined, goes on giving Outcome::Help from the same set.
TEST(FlagSetTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet fs("prog");
  bool& help = fs.Bool("help", false, "Print help");
  ParseResult r = fs.Parse(std::vector<std::string>{"-help"});
  EXPECT_EQ(r.Status, Outcome::Ok);
  EXPECT_TRUE(help);
  EXPECT_EQ(fs.Parse(std::vector<std::string>{"-h"}).Status, Outcome::Help);
}

// Unlike a boolean, a string flag without "=" consumes the next argument, even one that looks like
// a flag. An "=" with nothing after it sets the empty string, whereas a missing value is an error
// and leaves the default. Message holds the bare reason, without the usage text that
// DiagnosticText adds.
TEST(FlagSetTest, StringFlags) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string value;
    std::string message;
  };
  const Case cases[] = {
      {{"-config", "a.env"}, Outcome::Ok, "a.env", ""},
      {{"--config=b.env"}, Outcome::Ok, "b.env", ""},
      {{"-config="}, Outcome::Ok, "", ""},
      {{"-config", "-version"}, Outcome::Ok, "-version", ""},  // the next argument, whatever it is
      {{"-config"}, Outcome::Error, "default.env", "flag needs an argument: -config"},
  };
  // Each row needs a new set, otherwise the last row would find the value of an earlier one in
  // place of default.env.
  for (const Case& c : cases) {
    FlagSet fs("prog");
    std::string& config = fs.String("config", "default.env", "settings `file`");
    ParseResult r = fs.Parse(c.args);
    EXPECT_EQ(r.Status, c.outcome) << c.args[0];
    EXPECT_EQ(r.Message, c.message) << c.args[0];
    EXPECT_EQ(config, c.value) << c.args[0];
  }
}

// Flags are listed by name, not in the order of definition. A word in backquotes inside the help
// text names the value, as file does here; without one a string flag shows "string". The defaults
// true and "fast" are printed, false and the empty string are not. Only the one-letter flag has
// its help on the same line, and further help lines get the same indent.
TEST(FlagSetTest, UsageLayout) {
  FlagSet fs("trellan");
  fs.Bool("version", false, "Show version information");
  fs.Bool("v", false, "Verbose");
  fs.Bool("color", true, "Colour the output");
  fs.String("config", "", "settings `file` to read");
  fs.String("mode", "fast", "how to run\nsecond line");
  EXPECT_EQ(fs.Usage(),
            "Usage of trellan:\n"
            "  -color\n    \tColour the output (default true)\n"
            "  -config file\n    \tsettings file to read\n"
            "  -mode string\n    \thow to run\n    \tsecond line (default \"fast\")\n"
            "  -v\tVerbose\n"
            "  -version\n    \tShow version information\n");
  // With no program name the heading drops "of" too.
  EXPECT_EQ(FlagSet("").Usage(), "Usage:\n");
}

// A faulty definition does not fail where it is made: the call returns as usual and the next Parse
// reports the fault.
TEST(FlagSetTest, FaultyDefinitionsAreReported) {
  {
    FlagSet fs("prog");
    bool& first = fs.Bool("version", false, "one");
    bool& second = fs.Bool("version", true, "two");
    // The second definition gets a variable of its own, so the reference it returns can be used
    // even though the name is taken.
    EXPECT_NE(&first, &second);
    ParseResult r = fs.Parse(std::vector<std::string>{"-version"});
    EXPECT_EQ(r.Status, Outcome::Error);
    EXPECT_EQ(r.Message, "prog flag redefined: version");
    EXPECT_EQ(FlagSet::ExitStatus(r), 2);
  }
  {
    FlagSet fs("prog");
    fs.Bool("-v", false, "");
    // With an empty argument list the error can only come from the definition.
    EXPECT_EQ(fs.Parse(std::vector<std::string>{}).Message, "flag \"-v\" begins with -");
  }
  {
    FlagSet fs("prog");
    fs.String("a=b", "", "");
    EXPECT_EQ(fs.Parse(std::vector<std::string>{}).Message, "flag \"a=b\" contains =");
  }
}

}  // namespace
}  // namespace cli
