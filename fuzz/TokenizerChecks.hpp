// Properties of the strict tokenizer that hold for every input, shared by the fuzz target and
// the replay of its corpus in the tests. Each check returns an empty text or what went wrong.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "xml/Escape.hpp"
#include "xml/Tokenizer.hpp"

namespace fuzzcheck {

struct TokenStream {
  std::vector<std::string> tokens;  // one line per token
  xml::Status last = xml::Status::End;
  std::string problem;
};

inline std::string nameOf(const xml::Name& n) {
  return n.space.empty() ? std::string(n.local) : "{" + std::string(n.space) + "}" + std::string(n.local);
}

inline std::string describeToken(const xml::Token& t) {
  std::string s;
  switch (t.kind) {
    case xml::TokenKind::Text: s = "T " + std::string(t.data); break;
    case xml::TokenKind::StartTag:
      s = "S " + nameOf(t.name);
      for (const auto& a : t.attrs) s += " " + nameOf(a.name) + "=" + std::string(a.value) + "|";
      break;
    case xml::TokenKind::EndTag: s = "E " + nameOf(t.name); break;
    case xml::TokenKind::Comment: s = "C " + std::string(t.data); break;
    case xml::TokenKind::Directive: s = "D " + std::string(t.data); break;
    case xml::TokenKind::ProcInst: s = "P " + std::string(t.target) + " " + std::string(t.data); break;
  }
  return s;
}

// Every call consumes input or ends, so more calls than bytes (plus the synthetic end tags of
// empty-element tags, at most one per two bytes) mean the tokenizer stopped making progress.
inline TokenStream collect(std::string_view input) {
  TokenStream out;
  xml::Tokenizer t(input);
  xml::Token tok;
  const std::size_t limit = 2 * input.size() + 2;
  bool lastWasText = false;
  for (;;) {
    xml::Status s = t.Next(tok);
    if (s != xml::Status::Token) {
      out.last = s;
      xml::Token again;
      for (int i = 0; i < 2; ++i)
        if (t.Next(again) != s) out.problem = "the end or error condition did not repeat";
      if (s == xml::Status::Error && t.ErrorMessage().empty()) out.problem = "error without message";
      if (s == xml::Status::Error && t.ErrorOffset() > input.size()) out.problem = "error offset past the input";
      return out;
    }
    if (tok.kind == xml::TokenKind::Text) {
      if (tok.data.empty()) out.problem = "empty text token";
      if (lastWasText) out.problem = "two text tokens in a row";
    }
    lastWasText = tok.kind == xml::TokenKind::Text;
    out.tokens.push_back(describeToken(tok));
    if (out.tokens.size() > limit) {
      out.problem = "no progress";
      return out;
    }
  }
}

// Writes the tokens back as markup, escaping text and values again.
inline std::string writeBack(std::string_view input) {
  std::string out;
  xml::Tokenizer t(input);
  xml::Token tok;
  while (t.Next(tok) == xml::Status::Token) {
    auto name = [&](const xml::Name& n) {
      if (!n.space.empty()) out.append(n.space).append(":");
      out.append(n.local);
    };
    switch (tok.kind) {
      case xml::TokenKind::Text: xml::AppendEscapedText(out, tok.data); break;
      case xml::TokenKind::StartTag:
        out += "<";
        name(tok.name);
        for (const auto& a : tok.attrs) {
          out += " ";
          name(a.name);
          out += "=\"";
          xml::AppendEscapedAttr(out, a.value);
          out += "\"";
        }
        out += ">";
        break;
      case xml::TokenKind::EndTag:
        out += "</";
        name(tok.name);
        out += ">";
        break;
      case xml::TokenKind::Comment: out.append("<!--").append(tok.data).append("-->"); break;
      case xml::TokenKind::Directive: out.append("<!").append(tok.data).append(">"); break;
      case xml::TokenKind::ProcInst:
        out.append("<?").append(tok.target);
        if (!tok.data.empty()) out.append(" ").append(tok.data);
        out.append("?>");
        break;
    }
  }
  return out;
}

// A well-formed input written back from its tokens gives the same tokens again.
inline std::string CheckTokenizer(std::string_view input) {
  TokenStream first = collect(input);
  if (!first.problem.empty()) return first.problem;
  if (first.last != xml::Status::End) return {};
  std::string again = writeBack(input);
  TokenStream second = collect(again);
  if (!second.problem.empty()) return "written back: " + second.problem;
  if (second.last != xml::Status::End) return "the written-back markup is not well-formed: " + again;
  if (second.tokens != first.tokens) return "the written-back markup gives other tokens: " + again;
  return {};
}

}  // namespace fuzzcheck
