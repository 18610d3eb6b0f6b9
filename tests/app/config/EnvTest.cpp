// The generic loader: tag parsing, per-kind storing, and the field loop over a described record.
#include "app/config/Env.hpp"

#include <gtest/gtest.h>

#include "Fixtures.hpp"

namespace config {

// A record of every kind, with a nested group in the middle, to watch the field loop.
struct SampleInner {
  // Starts at 0 while the tag's default is 5, so a test can tell a field that was never reached
  // from one that got its default.
  int64_t Count = 0;
  std::string Label;
};
struct Sample {
  std::string Text;
  bool Flag = false;
  SampleInner Inner;
  std::chrono::nanoseconds Wait{0};
  std::vector<std::string> Items;
  std::string Untagged;
};

// Stands outside the unnamed namespace below because a specialization must be declared in a
// namespace enclosing its template, and ahead of the Sample table, which refers to the nested
// record.
template <>
struct EnvFields<SampleInner> {
  static std::span<const FieldDesc<SampleInner>> Get() {
    // Static because the returned span only views the array, which must outlive the call.
    static const FieldDesc<SampleInner> f[] = {
        {"Count", "TMT_COUNT,5", &SampleInner::Count},
        {"Label", "TMT_LABEL,inner", &SampleInner::Label},
    };
    return f;
  }
};
template <>
struct EnvFields<Sample> {
  static std::span<const FieldDesc<Sample>> Get() {
    // The order of this table is the order of loading, which the failure tests depend on: Text,
    // Flag, the two inner fields, Wait, Items, Untagged. The tag of Items has an empty key and the
    // default "a, b".
    static const FieldDesc<Sample> f[] = {
        {"Text", "TMT_TEXT,hello", &Sample::Text},
        {"Flag", "TMT_FLAG", &Sample::Flag},
        {"Inner", "", Nested<&Sample::Inner>()},
        {"Wait", "TMT_WAIT,2s", &Sample::Wait},
        {"Items", ",a, b", &Sample::Items},
        {"Untagged", "", &Sample::Untagged},
    };
    return f;
  }
};

namespace {

using configtest::EnvGuard;

// Holds the variable of each field, including those named after the field itself; Inner has none
// of its own. A field added to Sample needs its variable here, or a value from the caller's shell
// could change the results.
const std::vector<std::string> kSampleVars = {"TMT_TEXT", "TMT_FLAG", "TMT_COUNT", "TMT_LABEL",
                                              "TMT_WAIT", "Items",    "Untagged"};

TEST(ParseEnvTagTest, SplitsAtTheFirstComma) {
  struct Case {
    std::string tag, key;
    // Tells a missing default from an empty one: "KEY" gives nullopt, "KEY," gives "".
    std::optional<std::string> def;
  };
  const Case cases[] = {
      {"", "", std::nullopt},
      {"KEY", "KEY", std::nullopt},
      {"KEY,def", "KEY", "def"},
      {"I18N_LANGS,en,pl", "I18N_LANGS", "en,pl"},
      {"KEY,", "KEY", ""},
      {",10", "", "10"},
      {",", "", ""},
      {"APP_NAME,Trellan Manager", "APP_NAME", "Trellan Manager"},
  };
  for (const Case& c : cases) {
    EnvTag t = parseEnvTag(c.tag);
    EXPECT_EQ(t.Key, c.key) << c.tag;
    EXPECT_EQ(t.Default, c.def) << c.tag;
  }
}

TEST(SetValueTest, ListsAreSplitTrimmedAndFreeOfEmptyItems) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // For example " en , ,pl " splits into " en ", " " and "pl "; the middle one trims to nothing
  // and is dropped.
  const Case cases[] = {
      {"", {}},
      {"en", {"en"}},
      {" en , ,pl ", {"en", "pl"}},
      {",,,", {}},
      {"a,,b,", {"a", "b"}},
      {"\ten\n,\r\vpl\f", {"en", "pl"}},
      {"\u00a0en\u3000,\u2003pl\u0085", {"en", "pl"}},
      {"a b , c", {"a b", "c"}},
      {"\u00e9t\u00e9", {"\u00e9t\u00e9"}},  // letters ending in a multi-byte character stay whole
  };
  for (const Case& c : cases) {
    // Starts filled to show that the list is replaced, not appended to, even when the input is
    // empty.
    std::vector<std::string> field = {"stale"};
    EXPECT_FALSE(setValue(field, c.in, "K")) << c.in;
    EXPECT_EQ(field, c.want) << c.in;
  }
}

TEST(SetValueTest, ConversionErrorsNameTheVariable) {
  // A failed conversion must leave the old value in place, so the start values 7 and 5 differ from
  // zero.
  int64_t i = 7;
  errors::Error err = setValue(i, "abc", "DB_PORT");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(env DB_PORT: strconv.ParseInt: parsing "abc": invalid syntax)");
  EXPECT_EQ(i, 7);
  ASSERT_EQ(err.Wrapped().size(), 1u);  // the conversion error stays reachable

  bool b = false;
  err = setValue(b, "yes", "EMAIL_ENABLED");
  EXPECT_EQ(err.Message(), R"(env EMAIL_ENABLED: strconv.ParseBool: parsing "yes": invalid syntax)");

  std::chrono::nanoseconds d{5};
  // A bare number is no duration: no unit is assumed for it.
  err = setValue(d, "30", "ConnMaxLifetime");
  EXPECT_EQ(err.Message(), R"(env ConnMaxLifetime: time: missing unit in duration "30")");
  EXPECT_EQ(d.count(), 5);

  std::string s = "old";
  EXPECT_FALSE(setValue(s, "", "K"));
  EXPECT_EQ(s, "");
}

TEST(LoadStructTest, DefaultsApplyOnlyToAbsentVariables) {
  EnvGuard env(kSampleVars);
  env.Set("TMT_TEXT", "");  // present though empty: used as it is
  env.Set("TMT_LABEL", "given");
  env.Set("Items", " x ,y");  // empty key: the field's name is the variable
  Sample s;
  s.Untagged = "kept";  // absent without a default: left alone
  ASSERT_FALSE(loadStruct(s));
  EXPECT_EQ(s.Text, "");
  EXPECT_FALSE(s.Flag);
  EXPECT_EQ(s.Inner.Count, 5);
  EXPECT_EQ(s.Inner.Label, "given");
  EXPECT_EQ(s.Wait, std::chrono::seconds(2));
  EXPECT_EQ(s.Items, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(s.Untagged, "kept");
}

TEST(LoadStructTest, DefaultWithCommasIsOneValue) {
  EnvGuard env(kSampleVars);
  Sample s;
  ASSERT_FALSE(loadStruct(s));
  // The tag is cut at its first comma only, so the default is "a, b"; storing it in a list field
  // then splits and trims it.
  EXPECT_EQ(s.Items, (std::vector<std::string>{"a", "b"}));
}

TEST(LoadStructTest, FailureInANestedRecordStopsTheOuterOne) {
  EnvGuard env(kSampleVars);
  env.Set("TMT_FLAG", "T");
  env.Set("TMT_COUNT", "many");
  // A valid value behind the failing field: Wait staying at zero shows the loop stopped, not that
  // there was nothing to load.
  env.Set("TMT_WAIT", "1m");
  Sample s;
  errors::Error err = loadStruct(s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(env TMT_COUNT: strconv.ParseInt: parsing "many": invalid syntax)");
  EXPECT_EQ(s.Text, "hello");
  EXPECT_TRUE(s.Flag);
  // The default 5 does not stand in for a value that is present but malformed.
  EXPECT_EQ(s.Inner.Count, 0);
  EXPECT_EQ(s.Inner.Label, "");  // after the failure: no default either
  EXPECT_EQ(s.Wait.count(), 0);
  EXPECT_TRUE(s.Items.empty());
}

TEST(LoadStructTest, FailureKeepsEarlierFieldsAndSkipsLaterOnes) {
  EnvGuard env(kSampleVars);
  env.Set("TMT_TEXT", "first");
  env.Set("TMT_FLAG", "maybe");
  Sample s;
  // Goes through loadEnv where the other tests call loadStruct; the error and the half-filled
  // record come out the same way.
  errors::Error err = loadEnv(s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(env TMT_FLAG: strconv.ParseBool: parsing "maybe": invalid syntax)");
  EXPECT_EQ(s.Text, "first");
  EXPECT_EQ(s.Inner.Count, 0);
  EXPECT_EQ(s.Wait.count(), 0);
}

}  // namespace
}  // namespace config
