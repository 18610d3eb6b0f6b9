// Folding of names for the product list's search, and the friendly URLs made from names.
#include <gtest/gtest.h>

#include "app/service/catalogueService/Digest.hpp"
#include "app/service/catalogueService/Fold.hpp"

namespace {

using catalogueService::Fold;
using catalogueService::Slug;

TEST(Fold, LowersAndDropsMarksWhereTheTableKnowsThem) {
  const std::pair<std::string, std::string> cases[] = {
      {"CAFÉ", "cafe"},
      {"Żółć", "zolc"},
      {"ŁÓDŹ", "lodz"},
      {"Straße", "strasse"},
      {"Æther Œuvre", "aether oeuvre"},
      {"Ørsted Þór", "orsted thor"},
      {"čŠŘ ŇďŤ", "csr ndt"},
      {"ÀÁÂÃÄÅ àáâãäå", "aaaaaa aaaaaa"},
      {"ÿŸ", "yy"},
      {"ΑΒΓ Ωmega", "αβγ ωmega"},
      {"КУБОК Ёж", "кубок ёж"},
      {"×÷", "×÷"},          // signs in the Latin range stay
      {"日本", "日本"},       // no table: as it is
      {"a\xFF" "b", "a\xFF" "b"},  // an invalid byte is kept
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Fold(in), want) << in;
  // Folding twice changes nothing more.
  for (const auto& [in, want] : cases) EXPECT_EQ(Fold(Fold(in)), want) << in;
}

TEST(Slug, RunsOfOtherCharactersBecomeOneDashNoneAtTheEnds) {
  const std::tuple<std::string, size_t, std::string> cases[] = {
      {"Kubek Żółty!", 128, "kubek-zolty"},
      {"  --Fish & Chips--  ", 128, "fish-chips"},
      {"Mug 2000", 128, "mug-2000"},
      {"!!!", 128, ""},
      {"日本 mug", 128, "mug"},
      {"abcdef ghij", 6, "abcdef"},
      {"abcde fghij", 6, "abcde"},  // never ends on the dash the cut left
  };
  for (const auto& [in, max, want] : cases) EXPECT_EQ(Slug(in, max), want) << in;
}

TEST(Version, IfMatchNamesTheCurrentVersionInAnyOfItsForms) {
  model::ProductDescription p;
  p.Name = "Mug";
  std::string v = catalogueService::RowVersion(p);
  ASSERT_EQ(v.size(), 64u);
  const std::pair<std::string, bool> cases[] = {
      {"\"" + v + "\"", true}, {"W/\"" + v + "\"", true}, {"\"a\", \"" + v + "\"", true}, {"*", true},
      {v, true},               {"\"a\"", false},          {"", false},                     {"\"" + v + "x\"", false},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(catalogueService::MatchesVersion(header, p), want) << header;
  // Moving text from one field to the next is another version.
  model::ProductDescription q;
  q.Name = "Mu";
  q.AvailableNow = "g";
  model::ProductDescription r;
  r.Name = "Mug";
  EXPECT_NE(catalogueService::RowVersion(q), catalogueService::RowVersion(r));
  EXPECT_NE(catalogueService::TranslatedDigest(q), catalogueService::TranslatedDigest(r));
  // A field outside the translated eight changes the version, not the translation's digest.
  r.MetaKeywords = "mug";
  EXPECT_NE(catalogueService::RowVersion(r), v);
  EXPECT_EQ(catalogueService::TranslatedDigest(r), catalogueService::TranslatedDigest(p));
}

}  // namespace
