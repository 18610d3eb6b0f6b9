// Reduction of product markup for the language model and the merge of its answer back into the
// stored markup. Both sides are read with the strict tokenizer; whatever is written is escaped
// again, so that a merged text is well-formed whenever the merge succeeds.
#include "app/service/productDescriptionService/Markup.hpp"

#include <functional>

#include "xml/Escape.hpp"
#include "xml/Tokenizer.hpp"

namespace productDescriptionService {
namespace {

using xml::Status;
using xml::TokenKind;

constexpr std::string_view kImage = "img";
constexpr std::string_view kAltText = "alt";

bool isImage(const xml::Name& n) { return n.local == kImage; }

// HTML's void elements: a browser reads "<br></br>" as two line breaks, so an empty one is
// written as an empty-element tag.
// Every tag of a merge is tested, so the test goes by length first.
bool isVoid(const xml::Name& n) {
  std::string_view l = n.local;
  switch (l.size()) {
    case 2: return l == "br" || l == "hr";
    case 3: return l == "img" || l == "col" || l == "wbr";
    case 4: return l == "area" || l == "base" || l == "link" || l == "meta";
    case 5: return l == "embed" || l == "input" || l == "track";
    case 6: return l == "source";
    default: return false;
  }
}
bool isAltText(const xml::Attr& a) { return a.name.local == kAltText; }
bool sameName(const xml::Name& a, const xml::Name& b) { return a.space == b.space && a.local == b.local; }

void appendName(std::string& out, const xml::Name& n) {
  if (!n.space.empty()) {
    out.append(n.space);
    out.push_back(':');
  }
  out.append(n.local);
}

void appendAttr(std::string& out, const xml::Attr& a) {
  out.push_back(' ');
  appendName(out, a.name);
  out.append("=\"");
  xml::AppendEscapedAttr(out, a.value);
  out.push_back('"');
}

std::optional<std::string_view> findBetween(std::string_view text, std::string_view start,
                                            std::string_view end) {
  auto open = text.find(start);
  if (open == std::string_view::npos) return std::nullopt;
  auto from = open + start.size();
  auto close = text.find(end, from);
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(from, close - from);
}

// The tokens of an answer text.
class AnswerTokens {
 public:
  explicit AnswerTokens(std::string_view answer) : tokenizer_(answer) {}
  Status Next(xml::Token& tok) { return tokenizer_.Next(tok); }

 private:
  xml::Tokenizer tokenizer_;
};

// The tokens of "<key>" + inner + "</key>" for an inner text that must be well-formed on its
// own: the wrapper's tags are made up around the inner tokens, which spares copying the answer
// and reading it twice (once to check it, once to merge it).
class WrappedAnswerTokens {
 public:
  WrappedAnswerTokens(std::string_view key, std::string_view inner) : key_(key), inner_(inner) {}

  Status Next(xml::Token& tok) {
    switch (stage_) {
      case Stage::Open:
        stage_ = Stage::Inner;
        tok = xml::Token{TokenKind::StartTag, name(), {}, {}, {}};
        return Status::Token;
      case Stage::Inner:
        if (Status s = inner_.Next(tok); s != Status::End) return s;
        stage_ = Stage::Done;
        tok = xml::Token{TokenKind::EndTag, name(), {}, {}, {}};
        return Status::Token;
      case Stage::Done:
        break;
    }
    return Status::End;
  }

 private:
  enum class Stage { Open, Inner, Done };

  // As the tokenizer would name "<key>": a prefix only with a colon between two parts.
  xml::Name name() const {
    auto i = key_.find(':');
    if (i == std::string_view::npos || i == 0 || i + 1 == key_.size()) return xml::Name{{}, key_};
    return xml::Name{key_.substr(0, i), key_.substr(i + 1)};
  }

  std::string_view key_;
  xml::Tokenizer inner_;
  Stage stage_ = Stage::Open;
};

// One merge of a stored text with an answer, token pair by token pair.
template <class AnswerSource>
class Merge {
 public:
  Merge(std::string_view stored, AnswerSource answer, std::size_t answerSize)
      : storedText_(stored), stored_(stored), answer_(std::move(answer)) {
    out_.reserve(stored.size() + answerSize);
  }

  std::optional<std::string> Run() {
    ss_ = stored_.Next(s_);
    sa_ = answer_.Next(a_);
    for (;;) {
      if (ss_ != Status::Token || sa_ != Status::Token) {
        if (ss_ != Status::End || sa_ != Status::End) return std::nullopt;
        closeVoid();
        return std::move(out_);
      }
      if (!step()) return std::nullopt;
    }
  }

 private:
  static bool isTag(const xml::Token& t) {
    return t.kind == TokenKind::StartTag || t.kind == TokenKind::EndTag;
  }

  void nextStored() { ss_ = stored_.Next(s_); }
  void nextAnswer() { sa_ = answer_.Next(a_); }

  // Acts on the current pair and reads on; false when the two texts do not match.
  bool step() {
    switch (s_.kind) {
      case TokenKind::Text:
      case TokenKind::Comment:
      case TokenKind::Directive:
      case TokenKind::ProcInst:
        storedRun();
        return true;
      case TokenKind::StartTag:
        if (a_.kind == TokenKind::Text) return text(a_.data), nextAnswer(), true;
        if (a_.kind != TokenKind::StartTag || !sameName(s_.name, a_.name)) return false;
        startTag();
        nextStored();
        nextAnswer();
        return true;
      case TokenKind::EndTag:
        if (a_.kind == TokenKind::Text) return text(a_.data), nextAnswer(), true;
        if (a_.kind != TokenKind::EndTag || !sameName(s_.name, a_.name)) return false;
        endTag();
        nextStored();
        nextAnswer();
        return true;
    }
    return false;
  }

  // Stored text broken only by comments, directives or processing instructions reached the model
  // as one text, so the answer's text stands for the whole run: it is written, then the run's
  // marks in their order, and no stored word is kept beside the translation. Where the answer has
  // no text there, the run stays as stored. The marks never move past the tag that ends the run.
  void storedRun() {
    // Most runs are one text token: it is kept as it is and written only if the answer has no text
    // there. The buffers are members, so that a merge allocates for them once.
    whole_.clear();
    marks_.clear();
    std::string_view first;
    bool single = s_.kind == TokenKind::Text;
    if (single) {
      first = lasting(s_.data);
      nextStored();
    }
    while (ss_ == Status::Token && !isTag(s_)) {
      if (single) {
        xml::AppendEscapedText(whole_, first);
        single = false;
      }
      if (s_.kind == TokenKind::Text) {
        xml::AppendEscapedText(whole_, s_.data);
      } else {
        std::size_t at = whole_.size();
        appendMark(whole_, s_);
        marks_.append(whole_, at);
      }
      nextStored();
    }
    if (a_.kind == TokenKind::Text) {
      text(a_.data);
      nextAnswer();
      raw(marks_);
      return;
    }
    if (single) return text(first);
    raw(whole_);
  }

  // A stored token's text that stays valid after the next read: a view into the stored text
  // itself, or else (a reference or a carriage return was resolved) a copy.
  std::string_view lasting(std::string_view data) {
    std::less_equal<const char*> notAfter;  // a total order, also for pointers into other buffers
    if (notAfter(storedText_.data(), data.data()) &&
        notAfter(data.data() + data.size(), storedText_.data() + storedText_.size()))
      return data;
    firstText_.assign(data);
    return firstText_;
  }

  static void appendMark(std::string& out, const xml::Token& t) {
    switch (t.kind) {
      case TokenKind::Comment:
        out.append("<!--").append(t.data).append("-->");
        return;
      case TokenKind::Directive:
        out.append("<!").append(t.data).append(">");
        return;
      case TokenKind::ProcInst:
        out.append("<?").append(t.target);
        if (!t.data.empty()) out.append(" ").append(t.data);
        out.append("?>");
        return;
      default:
        return;
    }
  }

  void text(std::string_view t) {
    closeVoid();
    xml::AppendEscapedText(out_, t);
  }

  // Nothing at all leaves an empty void element empty.
  void raw(std::string_view written) {
    if (written.empty()) return;
    closeVoid();
    out_.append(written);
  }

  void startTag() {
    closeVoid();
    out_.push_back('<');
    appendName(out_, s_.name);
    bool image = isImage(s_.name);
    for (const auto& attr : s_.attrs)
      if (!image || !isAltText(attr)) appendAttr(out_, attr);
    if (image)
      for (const auto& attr : a_.attrs)
        if (isAltText(attr)) appendAttr(out_, attr);
    if (!isVoid(s_.name)) {
      out_.push_back('>');
      return;
    }
    // Left open: it becomes an empty-element tag if its end tag comes next.
    voidOpen_ = true;
  }

  void endTag() {
    if (isVoid(s_.name) && voidOpen_) {
      voidOpen_ = false;
      out_.append("/>");
      return;
    }
    closeVoid();
    out_.append("</");
    appendName(out_, s_.name);
    out_.push_back('>');
  }

  // A void element with content keeps a start tag and an end tag.
  void closeVoid() {
    if (!voidOpen_) return;
    voidOpen_ = false;
    out_.push_back('>');
  }

  std::string_view storedText_;
  xml::Tokenizer stored_;
  AnswerSource answer_;
  xml::Token s_;
  xml::Token a_;
  Status ss_ = Status::End;
  Status sa_ = Status::End;
  std::string out_;
  std::string firstText_, whole_, marks_;  // the current stored run
  bool voidOpen_ = false;
};

}  // namespace

bool isValidXHTML(std::string_view text) {
  xml::Tokenizer t(text);
  xml::Token tok;
  Status s;
  while ((s = t.Next(tok)) == Status::Token) {
  }
  return s == Status::End;
}

std::string cleanForPrompt(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  xml::Tokenizer t(text);
  xml::Token tok;
  while (t.Next(tok) == Status::Token) {
    switch (tok.kind) {
      case TokenKind::Text:
        xml::AppendEscapedText(out, tok.data);
        break;
      case TokenKind::StartTag:
        out.push_back('<');
        appendName(out, tok.name);
        if (isImage(tok.name))
          for (const auto& attr : tok.attrs)
            if (isAltText(attr)) appendAttr(out, attr);
        out.push_back('>');
        break;
      case TokenKind::EndTag:
        out.append("</");
        appendName(out, tok.name);
        out.push_back('>');
        break;
      case TokenKind::Comment:
      case TokenKind::Directive:
      case TokenKind::ProcInst:
        break;
    }
  }
  return out;
}

std::optional<std::string> GetStringInBetween(std::string_view text, std::string_view start,
                                              std::string_view end) {
  auto inner = findBetween(text, start, end);
  if (!inner) return std::nullopt;
  return std::string(*inner);
}

std::optional<std::string> RebuildFromResponse(std::string_view stored, std::string_view answer) {
  return Merge<AnswerTokens>(stored, AnswerTokens(answer), answer.size()).Run();
}

std::optional<std::string> resolveResponse(std::string_view stored, std::string_view answer,
                                           std::string_view key) {
  std::string open = "<" + std::string(key) + ">";
  std::string close = "</" + std::string(key) + ">";
  auto inner = findBetween(answer, open, close);
  if (!inner) return std::nullopt;
  std::string wrappedStored;
  wrappedStored.reserve(open.size() + stored.size() + close.size());
  wrappedStored.append(open).append(stored).append(close);
  // Merging against the inner text's own tokens fails on any error of it, which is the
  // well-formedness check of the inner text and the merge in one pass.
  auto merged = Merge<WrappedAnswerTokens>(wrappedStored, WrappedAnswerTokens(key, *inner),
                                           open.size() + inner->size() + close.size())
                    .Run();
  if (!merged) return std::nullopt;
  std::string_view m = *merged;
  // A key that is not a plain element name (an image, trailing blanks) is not written back as
  // the wrapper tags; cutting by length would then cut into the field.
  if (m.size() < open.size() + close.size() || m.substr(0, open.size()) != open ||
      m.substr(m.size() - close.size()) != close)
    return std::nullopt;
  merged->resize(merged->size() - close.size());
  merged->erase(0, open.size());
  return merged;
}

std::string escapePlainText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  xml::AppendEscapedText(out, text);
  return out;
}

std::optional<std::string> unescapePlainText(std::string_view markup) {
  std::string out;
  out.reserve(markup.size());
  xml::Tokenizer t(markup);
  xml::Token tok;
  Status s;
  while ((s = t.Next(tok)) == Status::Token) {
    if (tok.kind != TokenKind::Text) return std::nullopt;
    out.append(tok.data);
  }
  if (s != Status::End) return std::nullopt;
  return out;
}

}  // namespace productDescriptionService
