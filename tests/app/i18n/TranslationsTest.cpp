// Translation store: loading, the lookup order of failures, filtered views, reload isolation and
// the key fallback of T_ / T___.
#include <gtest/gtest.h>

#include "app/utils/i18n/Translations.hpp"
#include "http/Ctx.hpp"

namespace {

using namespace i18n;

// Exercises the text store and the lookup helpers above it without a database: rows are built by
// hand, loaded into a store and read back. One shared row set feeds most of the tests, so its
// names and texts are tied to the expected values in the tables further down. The store tests each
// work on an instance of their own, while the fallback test replaces the global TransStore,
// because T_ and T___ take no store argument.
model::Translation row(uint64_t lang, std::string scope, std::string comp, std::string key,
                       std::optional<std::string> data) {
  model::Translation t;
  t.LangID = lang;
  t.Scope.Name = std::move(scope);
  t.Component.Name = std::move(comp);
  t.Key = std::move(key);
  t.Data = std::move(data);
  return t;
}

// Order matters: two rows share language 1, Backend, email and email_footer, and the tests expect
// the second text. Sizes checked later follow from these rows: languages 1, 2 and 7, two scopes in
// language 1, and three components in its Backend scope.
std::vector<model::Translation> fixture() {
  return {
      row(1, "Backend", "be", "message_ok", "OK"),
      row(1, "Backend", "error", "err_invalid_body", "Bad body"),
      row(1, "Backend", "email", "email_footer", "Bye"),
      row(1, "Backend", "email", "email_footer", "Bye again"),  // a later row replaces
      row(1, "Backend", "be", "percent", "100%% sure"),
      row(1, "Backend", "be", "null_text", std::nullopt),
      row(1, "Frontend", "menu", "home", "Home"),
      row(2, "Backend", "be", "message_ok", "Dobrze"),
      row(7, "Backend", "x.y", "k", "nested"),
  };
}

TEST(TranslationsStore, GetReportsTheFirstFailingLevel) {
  TranslationsStore store;
  ASSERT_FALSE(store.LoadTranslations(fixture()));
  struct Case {
    uint64_t lang;
    std::string scope, comp, key;
    std::string text;
    // Null marks a lookup that must succeed. On failure the text holds a description of the error,
    // not a translation. Language 9 comes with blank names, yet the language error is expected,
    // which pins the order: language, scope, component, key.
    const errors::Error* err;
  } cases[] = {
      {0, "Backend", "be", "message_ok", "lang_id_empty", &ErrLangIsoEmpty},
      {9, "", "", "", "lang_id_not_in_cache: 9", &ErrLangIsoNotFoundInCache},
      {1, "", "be", "message_ok", "scope_empty", &ErrScopeEmpty},
      {1, "Nope", "be", "message_ok", "scope_not_in_cache: Nope", &ErrScopeNotFoundInCache},
      {1, "Backend", "", "message_ok", "component_empty", &ErrComponentEmpty},
      {1, "Backend", "nope", "message_ok", "component_not_in_cache: nope", &ErrComponentNotFoundInCache},
      {1, "Backend", "be", "", "key_empty", &ErrKeyEmpty},
      {1, "Backend", "be", "nope", "key_invalid_in_cache: nope", &ErrKeyNotFoundInCache},
      {1, "Backend", "email", "email_footer", "Bye again", nullptr},
      {1, "Backend", "be", "null_text", "", nullptr},
      {2, "Backend", "be", "message_ok", "Dobrze", nullptr},
  };
  for (const auto& c : cases) {
    auto [text, err] = store.Get(c.lang, c.scope, c.comp, c.key);
    EXPECT_EQ(text, c.text) << c.lang << "/" << c.scope << "/" << c.comp << "/" << c.key;
    if (c.err)
      EXPECT_EQ(err, *c.err) << text;  // the value itself, not a wrapper
    else
      EXPECT_FALSE(err) << err.Message();
  }
}

TEST(TranslationsStore, EmptyBeforeLoad) {
  TranslationsStore store;
  auto [text, err] = store.Get(1, "Backend", "be", "message_ok");
  EXPECT_EQ(text, "lang_id_not_in_cache: 1");
  EXPECT_EQ(err, ErrLangIsoNotFoundInCache);
  // Language 0 asks for everything, so a store that was never loaded answers with an empty map and
  // no error, unlike Get above.
  auto all = store.GetTranslations(0, "", {});
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE((*all)->empty());
}

TEST(TranslationsStore, GetTranslationsFilters) {
  TranslationsStore store;
  ASSERT_FALSE(store.LoadTranslations(fixture()));

  // Without a language the other filters are ignored.
  auto all = store.GetTranslations(0, "Backend", {"email"});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ((*all)->size(), 3u);
  EXPECT_EQ((*all)->at(1)->size(), 2u);  // Backend and Frontend

  // With no scope the component filter is ignored as well: Frontend has no email component but is
  // still returned.
  auto lang = store.GetTranslations(1, "", {"email"});
  ASSERT_TRUE(lang.has_value());
  EXPECT_EQ((*lang)->size(), 1u);
  EXPECT_EQ((*lang)->at(1)->size(), 2u);

  auto scope = store.GetTranslations(1, "Backend", {});
  ASSERT_TRUE(scope.has_value());
  EXPECT_EQ((*scope)->at(1)->size(), 1u);
  // An empty component list sets no condition, so be, error and email all come back.
  EXPECT_EQ((*scope)->at(1)->at("Backend")->size(), 3u);

  auto comp = store.GetTranslations(1, "Backend", {"email"});
  ASSERT_TRUE(comp.has_value());
  const auto& comps = *(*comp)->at(1)->at("Backend");
  ASSERT_EQ(comps.size(), 1u);
  EXPECT_EQ(comps.at("email")->at("email_footer"), "Bye again");

  // One unknown component rejects the whole request: email exists, missing does not, and no
  // partial result is given. The text "be,email" counts as a single component name and is not
  // split at the comma.
  struct Bad {
    uint64_t lang;
    std::string scope;
    std::vector<std::string> comps;
  } bad[] = {{5, "", {}}, {1, "Nope", {}}, {1, "Backend", {"email", "missing"}}, {1, "Backend", {"be,email"}}};
  for (const auto& b : bad) {
    auto r = store.GetTranslations(b.lang, b.scope, b.comps);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "invalid translation arguments");
  }
}

TEST(TranslationsStore, ResultsSurviveAReload) {
  TranslationsStore store;
  ASSERT_FALSE(store.LoadTranslations(fixture()));
  auto before = store.GetTranslations(1, "Backend", {"be"});
  ASSERT_TRUE(before.has_value());
  // A reload replaces the contents and does not merge them. The new set has a single row, so
  // percent can no longer be found, while the view taken before still reads the old text.
  ASSERT_FALSE(store.ReloadTranslations({row(1, "Backend", "be", "message_ok", "Changed")}));
  EXPECT_EQ((*before)->at(1)->at("Backend")->at("be")->at("message_ok"), "OK");
  EXPECT_EQ(store.Get(1, "Backend", "be", "message_ok").first, "Changed");
  EXPECT_EQ(store.Get(1, "Backend", "be", "percent").second, ErrKeyNotFoundInCache);
}

TEST(TranslationsStore, ConcurrentReadersNeverSeeAPartialCache) {
  TranslationsStore store;
  std::vector<model::Translation> big;
  // Every reload brings the same 500 keys, so a reader may meet the old or the new contents but
  // must count 500 either way.
  for (int i = 0; i < 500; ++i) big.push_back(row(1, "Backend", "be", "k" + std::to_string(i), "v"));
  ASSERT_FALSE(store.LoadTranslations(big));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto r = store.GetTranslations(1, "Backend", {"be"});
      // A failed read counts as bad too, and testing it first keeps the dereference behind it from
      // running without a value.
      if (!r || (*r)->at(1)->at("Backend")->at("be")->size() != 500) ++bad;
    }
  });
  // EXPECT and not ASSERT: returning early would destroy a thread that is still joinable, which
  // ends the whole process.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(store.ReloadTranslations(big));
  // The reader loops until it sees this flag, so it has to be set before join, or join would never
  // return.
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

// The first dot separates component from key, so a.b.c gives a and b.c. Without a dot the
// component is be. A leading dot gives an empty component, not be.
TEST(Lookup, SplitKey) {
  struct Case {
    std::string key, comp, rest;
  } cases[] = {{"message_ok", "be", "message_ok"},
               {"error.err_invalid_body", "error", "err_invalid_body"},
               {"a.b.c", "a", "b.c"},
               {".x", "", "x"},
               {"x.", "x", ""},
               {"", "be", ""}};
  for (const auto& c : cases) {
    auto [comp, rest] = splitKey(c.key);
    EXPECT_EQ(comp, c.comp) << c.key;
    EXPECT_EQ(rest, c.rest) << c.key;
  }
}

TEST(Lookup, FallsBackToTheKey) {
  // T___ reads this global, so it must be filled before the first lookup below.
  TransStore = newTranslationsStore();
  ASSERT_FALSE(TransStore->LoadTranslations(fixture()));
  struct Case {
    uint64_t lang;
    std::string key, want;
  } cases[] = {
      {1, "message_ok", "OK"},
      {2, "message_ok", "Dobrze"},
      {1, "error.err_invalid_body", "Bad body"},
      {1, "percent", "100% sure"},
      {1, "null_text", ""},
      {1, "error.missing", "error.missing"},
      {1, ".message_ok", ".message_ok"},
      {1, "error.", "error."},
      {1, "", ""},
      {0, "message_ok", "message_ok"},
      {3, "message_ok", "message_ok"},
      {7, "x.y.k", "x.y.k"},  // component "x", key "y.k": not there
  };
  // A miss returns the key exactly as passed in, component part included, and no other language is
  // tried: language 3 does not borrow the text of language 1. A null text is a hit, so it gives an
  // empty string and not the key.
  for (const auto& c : cases) EXPECT_EQ(T___(c.lang, c.key), c.want) << c.lang << " " << c.key;

  http::Ctx c;
  EXPECT_EQ(T_(c, "message_ok"), "message_ok");  // no language chosen
  c.Locals("langID", std::any(int{1}));           // wrong type counts as none
  EXPECT_EQ(T_(c, "message_ok"), "message_ok");
  // std::any does not convert between number types, so the id must be stored as uint64_t. Had the
  // int 1 above been accepted, the result would have been OK.
  c.Locals("langID", std::any(uint64_t{2}));
  EXPECT_EQ(T_(c, "message_ok"), "Dobrze");
}

// A doubled percent sign collapses even when no arguments are given, which is why stored texts
// have to double it.
TEST(Lookup, FormatWithArguments) {
  EXPECT_EQ(Format("100%% sure"), "100% sure");
  EXPECT_EQ(Format("%d items for %s", 3, "you"), "3 items for you");
  EXPECT_EQ(Format("no directive %", 3), "no directive %");  // unusable text shown raw
}

}  // namespace
