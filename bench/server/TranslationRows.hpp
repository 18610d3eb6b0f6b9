// The translation rows of the server benchmarks: 2 languages x 1 scope x 10 components x 500 keys
// of shop texts, some with markup characters, apostrophes, printf placeholders and non-ASCII
// letters. One deterministic generator, so that the rows loaded into the bench database and the
// document serialised by translations_json are the same.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace benchrows {

inline constexpr std::string_view kScope = "Storefront";
inline constexpr std::array<std::string_view, 10> kComponents = {
    "account", "cart", "catalog", "checkout", "newsletter", "orders", "payment", "reviews", "search", "shipping"};
inline constexpr size_t kKeysPerComponent = 500;
// Language ids of the demo data (English, Polish).
inline constexpr std::array<uint64_t, 2> kLangIds = {1, 2};

struct Row {
  uint64_t langId;
  std::string_view component;
  std::string key;
  std::string text;
};

namespace detail {

inline constexpr std::array<std::string_view, 16> kKeyWords = {
    "title", "label", "hint", "button", "error", "notice", "heading", "tooltip",
    "summary", "placeholder", "confirm", "empty", "success", "warning", "link", "description"};

inline constexpr std::array<std::string_view, 12> kEnglish = {
    "Add to cart",
    "Your cart is empty. Browse our <strong>new arrivals</strong> & bestsellers.",
    "Free shipping on orders > 100 EUR",
    "You're signed in as %s",
    "Terms & Conditions",
    "Showing %d of %d products",
    "Price must be < 10,000 €",
    "Don't miss our seasonal sale – up to 50% off",
    "Enter the code from your e-mail to confirm the order",
    "Delivery in 2–3 working days; \"express\" options at checkout",
    "Rate this product",
    "We couldn't process your payment. Please check the card details and try again."};

inline constexpr std::array<std::string_view, 12> kPolish = {
    "Dodaj do koszyka",
    "Twój koszyk jest pusty. Zobacz <strong>nowości</strong> & bestsellery.",
    "Darmowa dostawa dla zamówień > 100 zł",
    "Zalogowano jako %s",
    "Regulamin & polityka prywatności",
    "Wyświetlono %d z %d produktów",
    "Cena musi być < 10 000 zł",
    "Nie przegap wyprzedaży sezonowej – rabaty do 50%",
    "Wpisz kod z wiadomości e-mail, aby potwierdzić zamówienie",
    "Dostawa w 2–3 dni robocze; opcje „ekspres” przy zamówieniu",
    "Oceń ten produkt",
    "Nie udało się przetworzyć płatności. Sprawdź dane karty i spróbuj ponownie."};

}  // namespace detail

// Every row, ordered by language, component and key index.
inline std::vector<Row> Generate() {
  std::vector<Row> rows;
  rows.reserve(kLangIds.size() * kComponents.size() * kKeysPerComponent);
  for (size_t l = 0; l < kLangIds.size(); ++l) {
    const auto& phrases = l == 0 ? detail::kEnglish : detail::kPolish;
    for (size_t c = 0; c < kComponents.size(); ++c) {
      for (size_t k = 0; k < kKeysPerComponent; ++k) {
        std::string key(detail::kKeyWords[k % detail::kKeyWords.size()]);
        key += '_';
        key += std::to_string(k);
        // Mostly short labels, now and then a longer paragraph of several sentences.
        size_t pick = (k * 7 + c * 3) % phrases.size();
        size_t repeat = k % 13 == 0 ? 4 : k % 5 == 0 ? 2 : 1;
        std::string text;
        for (size_t r = 0; r < repeat; ++r) {
          if (r > 0) text += ' ';
          text += phrases[(pick + r) % phrases.size()];
        }
        rows.push_back(Row{kLangIds[l], kComponents[c], std::move(key), std::move(text)});
      }
    }
  }
  return rows;
}

}  // namespace benchrows
