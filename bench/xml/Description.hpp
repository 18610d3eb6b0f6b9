// A generated product description of a given size: nested sections with classes, styles and
// links, lists, images and named and numeric references, as shop descriptions look.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace benchdata {

// Appends whole sections until the requested size is reached, so the markup ends on a closed
// section, can run past the size and is empty for size 0. One seeded generator feeds both lambdas,
// so adding or reordering a draw changes the text after it. The sections stand side by side
// without a common root element.
inline std::string ProductDescription(std::size_t size, unsigned seed = 42) {
  static const char* const words[] = {
      "stainless", "steel", "handle", "ergonomic", "design", "for", "everyday", "use", "with",
      "a", "durable", "finish", "and", "soft-touch", "grip", "dishwasher", "safe", "quality"};
  static const char* const refs[] = {"&nbsp;", "&amp;", "&eacute;", "&mdash;", "&quot;", "&#8482;",
                                     "&#x20AC;", "&lt;", "&gt;", "&uuml;", "&deg;"};
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  auto sentence = [&](std::string& out, int n) {
    for (int i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += words[pick(18)];
      // About one word in nine gets a reference attached without a space. The literals 18 and 11
      // must match the lengths of the two arrays.
      if (pick(9) == 0) out += refs[pick(11)];
    }
    out += '.';
  };
  std::string out;
  // The slack exceeds the longest possible section, so the last one forces no reallocation.
  out.reserve(size + 4096);
  for (int section = 0; out.size() < size; ++section) {
    std::string id = std::to_string(section);
    out += "<div class=\"product-section section-" + id + "\" id=\"s" + id + "\">\n";
    out += "  <h2 class=\"title\" style=\"color:#333;font-weight:bold\">";
    sentence(out, 4);
    out += "</h2>\n  <p class=\"lead\">";
    sentence(out, 25);
    out += " <strong>";
    sentence(out, 3);
    out += "</strong> <a href=\"/product/" + id + "?ref=desc&amp;lang=de\" title=\"More &amp; details\">";
    sentence(out, 2);
    out += "</a> ";
    sentence(out, 18);
    out += "<br/>\n  ";
    sentence(out, 12);
    out += "</p>\n  <ul class=\"features\">\n";
    // pick(4) yields 0 to 3, so a list has 2 to 5 items.
    for (int i = 0, n = 2 + pick(4); i < n; ++i) {
      out += "    <li><em>";
      sentence(out, 2);
      out += "</em> ";
      sentence(out, 8);
      out += "</li>\n";
    }
    out += "  </ul>\n  <img src=\"/img/p/" + id + "-large_default.jpg\" alt=\"Product &quot;" + id +
           "&quot; view\" class=\"img-responsive\" width=\"600\" height=\"400\"/>\n</div>\n";
  }
  return out;
}

}  // namespace benchdata
