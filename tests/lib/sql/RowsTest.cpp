// Typed access to result rows: each getter over every kind a column may arrive as.
#include <gtest/gtest.h>

#include <limits>

#include "sql/Pool.hpp"

namespace {

using sql::Value;

// Builds results in memory, with no server, and checks how a row view finds columns and converts
// what they hold. oneRow fills the column names and the single row in the same loop, so index i of
// both belongs to one column. The parameterized suite sends each stored kind through the scalar
// getters, while the plain tests cover name lookup, absent columns and an absent row.
sql::Rows oneRow(std::vector<std::pair<std::string, Value>> cols) {
  sql::Rows r;
  r.rows.emplace_back();
  for (auto& [name, v] : cols) {
    r.columns.push_back(name);
    r.rows[0].push_back(std::move(v));
  }
  return r;
}

TEST(Rows, ColumnFindsByExactName) {
  sql::Rows r = oneRow({{"id", int64_t{1}}, {"Name", std::string("x")}});
  EXPECT_EQ(r.Column("id"), 0);
  EXPECT_EQ(r.Column("Name"), 1);
  EXPECT_EQ(r.Column("name"), -1);
  EXPECT_EQ(r.Column("missing"), -1);
}

struct GetterCase {
  const char* name;
  Value v;
  int64_t asInt;
  uint64_t asUint;
  bool asBool;
  const char* asText;
};

class RowViewGetters : public ::testing::TestWithParam<GetterCase> {};

TEST_P(RowViewGetters, ConvertWhatTheColumnHolds) {
  const GetterCase& c = GetParam();
  sql::Rows r = oneRow({{"c", c.v}});
  sql::RowView row(r, 0);
  EXPECT_EQ(row.Int("c"), c.asInt);
  EXPECT_EQ(row.Uint("c"), c.asUint);
  EXPECT_EQ(row.Bool("c"), c.asBool);
  EXPECT_EQ(row.Text("c"), c.asText);
  // The expectation comes from the variant itself, so only the "null" case is null; "zero" and
  // "word" also read as 0 but are not.
  EXPECT_EQ(row.IsNull("c"), std::holds_alternative<std::monostate>(c.v));
  EXPECT_FALSE(row.TimeOf("c").has_value());
}

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// Out-of-range numbers are clamped: uint_max reads as the int64 maximum rather than -1, and -7 as
// Uint 0. Fractions are cut, 2.75 to 2 and "12.50" to 12. Text is true by its number, so "0.00"
// and "abc" are false.
INSTANTIATE_TEST_SUITE_P(Kinds, RowViewGetters,
                         ::testing::Values(GetterCase{"null", std::monostate{}, 0, 0, false, ""},
                                           GetterCase{"negative", int64_t{-7}, -7, 0, true, "-7"},
                                           GetterCase{"zero", int64_t{0}, 0, 0, false, "0"},
                                           GetterCase{"uint_max", kU64Max, kI64Max, kU64Max, true,
                                                      "18446744073709551615"},
                                           GetterCase{"double", 2.75, 2, 2, true, "2.75"},
                                           GetterCase{"decimal_text", std::string("12.50"), 12, 12, true, "12.50"},
                                           GetterCase{"integer_text", std::string("42"), 42, 42, true, "42"},
                                           GetterCase{"zero_decimal_text", std::string("0.00"), 0, 0, false, "0.00"},
                                           GetterCase{"bool_text", std::string("1"), 1, 1, true, "1"},
                                           GetterCase{"word", std::string("abc"), 0, 0, false, "abc"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RowView, MissingColumnOrRowGivesZeroValues) {
  sql::Rows r = oneRow({{"t", Value(sql::Time(std::chrono::seconds(5)))}});
  sql::RowView row(r, 0);
  EXPECT_EQ(row.TimeOf("t"), sql::Time(std::chrono::seconds(5)));
  EXPECT_TRUE(row.IsNull("nope"));
  EXPECT_EQ(row.Text("nope"), "");
  EXPECT_EQ(row.Int("nope"), 0);
  EXPECT_FALSE(row.TimeOf("nope").has_value());
  // Index 3 lies past the only row; the view can still be built, and its getters must answer as
  // for NULL.
  sql::RowView past(r, 3);
  EXPECT_TRUE(past.IsNull("t"));
  EXPECT_FALSE(past.TimeOf("t").has_value());
}

}  // namespace
