// Properties of the markup reduction and merge that hold for every input, shared by the fuzz
// target and the replay of its corpus in the tests. Each check returns an empty text or what
// went wrong.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/service/productDescriptionService/Markup.hpp"
#include "xml/Tokenizer.hpp"

namespace fuzzcheck {

inline constexpr std::string_view kKey = "k";

inline std::string wrapped(std::string_view s) { return "<k>" + std::string(s) + "</k>"; }

// The texts of a text in order, or its marks (comments, directives, processing instructions)
// as written.
inline std::vector<std::string> textsOf(std::string_view text) {
  std::vector<std::string> out;
  xml::Tokenizer t(text);
  xml::Token tok;
  while (t.Next(tok) == xml::Status::Token)
    if (tok.kind == xml::TokenKind::Text) out.emplace_back(tok.data);
  return out;
}

inline std::vector<std::string> marksOf(std::string_view text) {
  std::vector<std::string> out;
  xml::Tokenizer t(text);
  xml::Token tok;
  while (t.Next(tok) == xml::Status::Token) {
    switch (tok.kind) {
      case xml::TokenKind::Comment: out.push_back("<!--" + std::string(tok.data) + "-->"); break;
      case xml::TokenKind::Directive: out.push_back("<!" + std::string(tok.data) + ">"); break;
      case xml::TokenKind::ProcInst: out.push_back("<?" + std::string(tok.target) + " " + std::string(tok.data) + "?>"); break;
      default: break;
    }
  }
  return out;
}

// HTML's void elements, by local name.
inline bool isVoidName(std::string_view local) {
  for (std::string_view v : {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source",
                             "track", "wbr"})
    if (local == v) return true;
  return false;
}

// The name of the first empty void element written as a start and an end tag ("<br></br>",
// which browsers read as two line breaks), or empty when there is none.
inline std::string emptyVoidWithEndTag(std::string_view text) {
  xml::Tokenizer t(text);
  xml::Token tok;
  std::string openVoid;  // the void element whose start tag came last, unless it closed itself
  while (t.Next(tok) == xml::Status::Token) {
    if (tok.kind == xml::TokenKind::EndTag && !openVoid.empty()) return openVoid;
    openVoid.clear();
    if (tok.kind == xml::TokenKind::StartTag && isVoidName(tok.name.local) &&
        !(t.Offset() >= 2 && text[t.Offset() - 2] == '/'))
      openVoid = std::string(tok.name.local);
  }
  return {};
}

// The per-field step done literally: cut, check the inner text, merge both wrapped texts, strip
// the wrapper. resolveResponse does the check and the merge in one pass and must agree.
inline std::optional<std::string> literalResolve(std::string_view stored, std::string_view answer,
                                                 std::string_view key) {
  namespace pd = productDescriptionService;
  const std::string open = "<" + std::string(key) + ">", close = "</" + std::string(key) + ">";
  auto inner = pd::GetStringInBetween(answer, open, close);
  if (!inner || !pd::isValidXHTML(*inner)) return std::nullopt;
  auto merged = pd::RebuildFromResponse(open + std::string(stored) + close, open + *inner + close);
  if (!merged || merged->size() < open.size() + close.size() ||
      merged->compare(0, open.size(), open) != 0 ||
      merged->compare(merged->size() - close.size(), close.size(), close) != 0)
    return std::nullopt;
  return merged->substr(open.size(), merged->size() - open.size() - close.size());
}

// The translation invariant for a stored text, and well-formed output of every merge.
inline std::string CheckMarkup(std::string_view stored, std::string_view answer) {
  namespace pd = productDescriptionService;
  for (const std::string& a : {std::string(answer), wrapped(answer)})
    if (pd::resolveResponse(stored, a, kKey) != literalResolve(stored, a, kKey))
      return "resolveResponse and the literal steps disagree on the answer " + a;
  for (const auto& merged : {pd::RebuildFromResponse(stored, answer), pd::resolveResponse(stored, wrapped(answer), kKey)}) {
    if (!merged) continue;
    if (!pd::isValidXHTML(*merged)) return "a successful merge is not well-formed: " + *merged;
    if (std::string v = emptyVoidWithEndTag(*merged); !v.empty()) return "an empty " + v + " with an end tag: " + *merged;
  }
  std::string clean = pd::cleanForPrompt(stored);
  if (!pd::isValidXHTML(stored)) return {};
  // A stored element named like the wrapper makes the cut of the answer (first close tag)
  // take less than the field; that field cannot be translated by design.
  if (clean.find("</k>") != std::string::npos) return {};
  if (!pd::isValidXHTML(clean)) return "the reduction of a valid text is not well-formed: " + clean;
  auto first = pd::resolveResponse(stored, wrapped(clean), kKey);
  if (!first) return "the reduction does not merge back into its own text";
  if (!pd::isValidXHTML(*first)) return "the merged text is not well-formed: " + *first;
  // The reduction's texts replace the stored ones: no stored word is kept beside them, and every
  // comment, directive and processing instruction stays.
  if (textsOf(*first) != textsOf(clean)) return "the merge kept other texts than the answer's: " + *first;
  if (marksOf(*first) != marksOf(stored)) return "the merge lost or added marks: " + *first;
  if (std::string v = emptyVoidWithEndTag(*first); !v.empty()) return "an empty " + v + " with an end tag: " + *first;
  auto second = pd::resolveResponse(*first, wrapped(pd::cleanForPrompt(*first)), kKey);
  if (!second) return "the merged text does not merge back into itself: " + *first;
  if (*second != *first) return "a second round changed the text: " + *first + " -> " + *second;
  return {};
}

// A fuzz input is a stored text and an answer separated by the first NUL byte (which no markup
// may hold); without one it is the stored text with an empty answer.
inline std::string CheckMarkupInput(std::string_view data) {
  auto nul = data.find('\0');
  if (nul == std::string_view::npos) return CheckMarkup(data, {});
  return CheckMarkup(data.substr(0, nul), data.substr(nul + 1));
}

}  // namespace fuzzcheck
