// The strict pull tokenizer. Plain runs are scanned with byte-class tables; a text or attribute
// value is copied only when a reference, a CDATA boundary or a carriage return must be resolved.
#include "xml/Tokenizer.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "text/Utf8.hpp"
#include "xml/Entities.hpp"
#include "xml/Scan.hpp"

namespace xml {
namespace {

// Splits XML input into tokens, one for each call of Next, and stops for good at the first error.
// Next hands out a pending end tag first, then sends the input at p_ either to the text reader or,
// by the character after "<", to a markup reader; each reader moves p_ behind what it consumed.
// Names of open elements are kept on a stack, against which end tags and the end of input are
// checked. Text and attribute values stay views of the input until a character must be replaced,
// and then move to buffers that later tokens reuse.
constexpr std::string_view kCdataOpen = "<![CDATA[";
constexpr std::string_view kCommentOpen = "<!--";
// The largest code point; digits beyond it are still read, but no longer accumulated.
constexpr char32_t kMaxCodePoint = 0x10FFFF;

using detail::ByteTable;
using detail::Scan;

// Control characters XML forbids: all of C0 but tab, line feed and carriage return.
constexpr bool isForbiddenControl(unsigned c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// Bytes that end a plain run: markup, references, carriage returns, "]" (for "]]>"), forbidden
// controls and the start of a multi-byte character (which must be validated).
constexpr ByteTable makeStops(std::string_view specials) {
  // Every byte from 0x80 up stops the scan, so each multi-byte character is decoded and checked,
  // while plain ASCII runs pass without a look at single characters.
  ByteTable t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = c >= 0x80 || isForbiddenControl(c);
  for (char c : specials) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr ByteTable kTextStops = makeStops("<&\r]");
constexpr ByteTable kCdataStops = makeStops("\r]");
// Both quotes stop the scan, since one table serves values in either kind; attrValue steps over
// the quote that did not open the value.
constexpr ByteTable kValueStops = makeStops("<&\r\"'");
constexpr ByteTable kCheckStops = makeStops("");

// Digits, "-" and "." may continue a name but not start it. Bytes from 0x80 up stay unmarked in
// both tables, which sends name() to the code point tests.
constexpr ByteTable makeNameTable(bool start) {
  ByteTable t{};
  for (unsigned c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (unsigned c = 'A'; c <= 'Z'; ++c) t[c] = true;
  t[':'] = t['_'] = true;
  if (!start) {
    for (unsigned c = '0'; c <= '9'; ++c) t[c] = true;
    t['-'] = t['.'] = true;
  }
  return t;
}
constexpr ByteTable kNameStart = makeNameTable(true);
constexpr ByteTable kNameChar = makeNameTable(false);

// The character at p (before end); cp -1 when the bytes there are not UTF-8.
inline text::Rune runeAt(const char* p, const char* end) {
  return text::DecodeRune(std::string_view(p, static_cast<std::size_t>(end - p)));
}

// Leaves out the surrogates, U+FFFE and U+FFFF. DecodeRune already refuses surrogates in the
// input, but a numeric reference such as &#xD800; can still name one.
bool isXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= kMaxCodePoint);
}

// The gaps are deliberate parts of the XML name rules: U+00D7 and U+00F7, for instance, are the
// multiplication and division signs between letters.
bool isNameStartChar(char32_t c) {
  if (c < 0x80) return kNameStart[c];
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) ||
         (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool isNameChar(char32_t c) {
  if (c < 0x80) return kNameChar[c];
  return isNameStartChar(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x203F && c <= 0x2040);
}

// Expects a code point that has already been checked, as it tests no range itself. U+20AC takes
// the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
  char buf[4];
  int n;
  if (c < 0x80) {
    buf[0] = static_cast<char>(c);
    n = 1;
  } else if (c < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (c >> 6));
    buf[1] = static_cast<char>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (c >> 12));
    buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (c >> 18));
    buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (c & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool startsWith(const char* p, const char* end, std::string_view s) {
  // The length is compared first so that memcmp never reads beyond the end.
  return static_cast<std::size_t>(end - p) >= s.size() && std::memcmp(p, s.data(), s.size()) == 0;
}

// p stands at "<".
inline bool atCdata(const char* p, const char* end) {
  // The two byte tests spare ordinary tags the full comparison, and the length test makes p[2]
  // readable.
  return end - p > 2 && p[1] == '!' && p[2] == '[' && startsWith(p, end, kCdataOpen);
}

Name splitName(std::string_view n) {
  // Names are short: a plain loop beats a library call here.
  std::size_t i = 0;
  while (i != n.size() && n[i] != ':') ++i;
  // A colon at either end does not split: "a", ":a" and "a:" stay whole with an empty first part.
  // Only the first colon counts, so "a:b:c" gives "a" and "b:c".
  if (i == n.size() || i == 0 || i + 1 == n.size()) return Name{{}, n};
  return Name{n.substr(0, i), n.substr(i + 1)};
}

std::string describe(const char* what, std::string_view name, const char* tail = "") {
  std::string s(what);
  s.append(name);
  s.append(tail);
  return s;
}

}  // namespace

// Only pointers into the input are kept, so the input must outlive the tokenizer.
Tokenizer::Tokenizer(std::string_view input)
    : begin_(input.data()), p_(input.data()), end_(input.data() + input.size()) {}

// The position must lie within the input, as the reported offset is its distance from begin_.
// Setting failed_ makes every later Next return Error without reading on.
Status Tokenizer::fail(const char* at, std::string message) {
  failed_ = true;
  error_ = std::move(message);
  errorOffset_ = static_cast<std::size_t>(at - begin_);
  return Status::Error;
}

// The form of fail for helpers that return bool; their callers then return Status::Error and leave
// the recorded message as it is.
bool Tokenizer::refuse(const char* at, std::string message) {
  fail(at, std::move(message));
  return false;
}

Status Tokenizer::Next(Token& tok) {
  for (;;) {
    if (failed_) return Status::Error;
    // Tested before the end of input, so that a document ending in "<a/>" still yields the end tag
    // of a.
    if (pendingEnd_) {
      pendingEnd_ = false;
      tok = Token{TokenKind::EndTag, pendingName_, {}, {}, {}};
      return Status::Token;
    }
    if (p_ == end_) {
      if (!open_.empty())
        return fail(p_, describe("unexpected end of input: <", open_.back(), "> is not closed"));
      return Status::End;
    }
    // A CDATA section counts as text, so "a<![CDATA[b]]>c" comes out as the single token "abc".
    if (*p_ != '<' || atCdata(p_, end_)) {
      Status s = text(tok);
      // text() has already moved p_ behind the empty sections, so the loop makes progress.
      if (s == Status::End) continue;  // the run resolved to nothing (empty CDATA sections)
      return s;
    }
    return markup(tok);
  }
}

// Adds a piece of input to the current run. While pieces touch each other the view just grows; the
// first gap, such as the markers around a CDATA section, makes it copy what it has and append from
// then on.
void Tokenizer::addView(const char* b, const char* e) {
  if (b == e) return;
  if (inBuffer_) {
    text_.append(b, e);
  } else if (view_.empty()) {
    view_ = std::string_view(b, static_cast<std::size_t>(e - b));
  } else if (view_.data() + view_.size() == b) {
    view_ = std::string_view(view_.data(), view_.size() + static_cast<std::size_t>(e - b));
  } else {
    forceBuffer();
    text_.append(b, e);
  }
}

// Must run before anything is appended to text_ directly, or the part seen so far would be missing
// in front of it. A second call changes nothing.
void Tokenizer::forceBuffer() {
  if (inBuffer_) return;
  inBuffer_ = true;
  text_.assign(view_);
}

// Returns Token, Error, or End when the run held no character at all.
Status Tokenizer::text(Token& tok) {
  inBuffer_ = false;
  view_ = {};
  text_.clear();
  const char* p = p_;
  for (;;) {
    const char* chunk = p;
    for (;;) {
      p = Scan<true, '<', '&', '\r', ']'>(p, end_, kTextStops);
      if (p == end_) break;
      unsigned char c = static_cast<unsigned char>(*p);
      if (c >= 0x80) {
        text::Rune r = runeAt(p, end_);
        if (r.cp < 0) return fail(p, "invalid UTF-8 in text");
        if (!isXmlChar(static_cast<char32_t>(r.cp))) return fail(p, "character not allowed in XML");
        p += r.width;
        continue;
      }
      if (c == ']') {
        // Tested at each "]", so "]]]>" is caught at its second bracket.
        if (startsWith(p, end_, "]]>")) return fail(p, "\"]]>\" in text");
        ++p;
        continue;
      }
      break;
    }
    addView(chunk, p);
    if (p == end_) break;
    char c = *p;
    if (c == '<') {
      if (!atCdata(p, end_)) break;
      // cdata() works on p_, while this loop works on its own p, hence the handover in both
      // directions.
      p_ = p;
      if (!cdata()) return Status::Error;
      p = p_;
    } else if (c == '&') {
      forceBuffer();
      if (!reference(text_, p)) return Status::Error;
    } else if (c == '\r') {
      // A carriage return, alone or with a line feed behind it, becomes one line feed: "a\r\nb"
      // gives "a\nb". The result differs from the input, so it needs the buffer.
      forceBuffer();
      text_.push_back('\n');
      ++p;
      if (p != end_ && *p == '\n') ++p;
    } else {
      return fail(p, "control character not allowed in XML");
    }
  }
  p_ = p;
  // The data refers either to the input or to text_, which the next run of text clears.
  std::string_view data = inBuffer_ ? std::string_view(text_) : view_;
  if (data.empty()) return Status::End;
  tok = Token{TokenKind::Text, {}, {}, data, {}};
  return Status::Token;
}

// p_ stands at "<![CDATA["; adds the section's content to the current text.
bool Tokenizer::cdata() {
  const char* open = p_;
  const char* p = p_ + kCdataOpen.size();
  for (;;) {
    const char* chunk = p;
    p = Scan<true, '\r', ']'>(p, end_, kCdataStops);
    addView(chunk, p);
    // Reported at the section's start, which is more useful than the end of the input.
    if (p == end_) return refuse(open, "unclosed CDATA section");
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == ']') {
      if (startsWith(p, end_, "]]>")) {
        p_ = p + 3;
        return true;
      }
      // A "]" that does not begin "]]>" is content. In "a]]]>" the first one is kept and the
      // section ends with "a]".
      addView(p, p + 1);
      ++p;
    } else if (c == '\r') {
      forceBuffer();
      text_.push_back('\n');
      ++p;
      if (p != end_ && *p == '\n') ++p;
    } else if (c >= 0x80) {
      text::Rune r = runeAt(p, end_);
      if (r.cp < 0 || !isXmlChar(static_cast<char32_t>(r.cp)))
        return refuse(p, r.cp < 0 ? "invalid UTF-8 in CDATA section" : "character not allowed in XML");
      addView(p, p + r.width);
      p += r.width;
    } else {
      return refuse(p, "control character not allowed in XML");
    }
  }
}

// p stands at "&"; appends the character the reference stands for and moves p behind it.
bool Tokenizer::reference(std::string& out, const char*& p) {
  const char* amp = p;
  if (p + 1 != end_ && p[1] == '#') {
    const char* q = p + 2;
    // Only a small "x" marks hexadecimal; with "&#X41;" no digit is found and the reference is
    // malformed.
    bool hex = q != end_ && *q == 'x';
    if (hex) ++q;
    const char* digits = q;
    char32_t v = 0;
    bool tooLarge = false;
    for (; q != end_; ++q) {
      unsigned d;
      char c = *q;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (hex && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (hex && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else break;
      // Once the value is too large it is no longer multiplied, so it cannot overflow: the largest
      // step gives 0x10FFFF * 16 + 15, which fits 32 bits. The digits are still read to find the
      // ";".
      if (!tooLarge) {
        v = v * (hex ? 16 : 10) + d;
        tooLarge = v > kMaxCodePoint;
      }
    }
    if (q == digits) return refuse(amp, "malformed character reference");
    if (q == end_ || *q != ';') return refuse(amp, "character reference without ';'");
    if (tooLarge || !isXmlChar(v))
      return refuse(amp, "character reference to a character not allowed in XML");
    // The character goes straight to the output and is not scanned again. So "&#13;" stays a
    // carriage return, and "&#60;" is a plain "<" that opens no markup.
    appendUtf8(out, v);
    p = q + 1;
    return true;
  }
  const char* nb = p + 1;
  const char* ne = name(nb);
  // Also covers "&" as the last character, where name() returns its argument.
  if (ne == nb) return refuse(amp, "bare '&' (not a reference)");
  if (ne == end_ || *ne != ';') return refuse(amp, "entity reference without ';'");
  std::string_view n(nb, static_cast<std::size_t>(ne - nb));
  auto c = LookupEntity(n);
  if (!c) return refuse(amp, describe("unknown entity &", n, ";"));
  appendUtf8(out, *c);
  p = ne + 1;
  return true;
}

// End of the name starting at p, or p itself when no name starts there.
const char* Tokenizer::name(const char* p) {
  // Reports no error itself: a character that does not fit, or invalid UTF-8, just ends the name,
  // and the caller judges what follows.
  if (p == end_) return p;
  unsigned char c = static_cast<unsigned char>(*p);
  if (c < 0x80) {
    if (!kNameStart[c]) return p;
    ++p;
  } else {
    text::Rune r = runeAt(p, end_);
    if (r.cp < 0 || !isNameStartChar(static_cast<char32_t>(r.cp))) return p;
    p += r.width;
  }
  for (;;) {
    while (p != end_ && kNameChar[static_cast<unsigned char>(*p)]) ++p;
    if (p == end_ || static_cast<unsigned char>(*p) < 0x80) return p;
    text::Rune r = runeAt(p, end_);
    if (r.cp < 0 || !isNameChar(static_cast<char32_t>(r.cp))) return p;
    p += r.width;
  }
}

// Used once the end of a comment, declaration or instruction is known. It only checks, so carriage
// returns there reach the token unchanged. Decoding is bounded by e, so no sequence can borrow
// bytes from the closing marker.
bool Tokenizer::checkChars(const char* b, const char* e) {
  const char* p = b;
  while (p != e) {
    p = Scan<true>(p, e, kCheckStops);
    if (p == e) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) return refuse(p, "control character not allowed in XML");
    text::Rune r = runeAt(p, e);
    if (r.cp < 0) return refuse(p, "invalid UTF-8");
    if (!isXmlChar(static_cast<char32_t>(r.cp))) return refuse(p, "character not allowed in XML");
    p += r.width;
  }
  return true;
}

Status Tokenizer::markup(Token& tok) {
  if (p_ + 1 == end_) return fail(p_, "bare '<' in text");
  switch (p_[1]) {
    case '/':
      return endTag(tok);
    case '?':
      return procInst(tok);
    case '!':
      // The full opening is tested first; what still begins with "<!-" is then a broken comment
      // and not a declaration.
      if (startsWith(p_, end_, kCommentOpen)) return comment(tok);
      if (p_ + 2 != end_ && p_[2] == '-') return fail(p_, "malformed comment");
      return directive(tok);
    default:
      return startTag(tok);
  }
}

Status Tokenizer::startTag(Token& tok) {
  const char* lt = p_;
  const char* nb = p_ + 1;
  const char* ne = name(nb);
  if (ne == nb) return fail(lt, "bare '<' in text");
  std::string_view tagName(nb, static_cast<std::size_t>(ne - nb));
  // These buffers are shared by all start tags, so the attributes of the previous one end here.
  attrs_.clear();
  valueRefs_.clear();
  values_.clear();
  const char* p = ne;
  bool empty = false;
  for (;;) {
    // Remembers where the blanks began. If none were skipped and the tag does not end, two
    // attributes touch, as in a="1"b="2", and the tag is refused.
    const char* blanks = p;
    while (p != end_ && isBlank(*p)) ++p;
    if (p == end_) return fail(lt, describe("unexpected end of input in tag <", tagName, ">"));
    if (*p == '>') {
      ++p;
      break;
    }
    if (*p == '/') {
      if (p + 1 == end_ || p[1] != '>') return fail(p, "expected '>' after '/' in a tag");
      p += 2;
      empty = true;
      break;
    }
    if (p == blanks) return fail(p, "attributes must be separated by blanks");
    const char* an = p;
    const char* ae = name(an);
    if (ae == an) return fail(p, describe("invalid attribute name in tag <", tagName, ">"));
    p = ae;
    while (p != end_ && isBlank(*p)) ++p;
    if (p == end_ || *p != '=') return fail(p, "expected '=' after an attribute name");
    ++p;
    while (p != end_ && isBlank(*p)) ++p;
    if (p == end_ || (*p != '"' && *p != '\'')) return fail(p, "attribute values must be quoted");
    p_ = p;
    ValueRef ref;
    if (!attrValue(ref)) return Status::Error;
    p = p_;
    // The value stays empty for now; attrs_ and valueRefs_ grow together, so equal indexes belong
    // to the same attribute.
    attrs_.push_back(Attr{splitName(std::string_view(an, static_cast<std::size_t>(ae - an))), {}});
    valueRefs_.push_back(ref);
  }
  // Values are placed only now: the buffer may have moved while the tag was read.
  for (std::size_t i = 0; i < attrs_.size(); ++i) {
    const ValueRef& r = valueRefs_[i];
    attrs_[i].value = r.inBuffer ? std::string_view(values_).substr(r.offset, r.size)
                                 : std::string_view(begin_ + r.offset, r.size);
  }
  p_ = p;
  Name n = splitName(tagName);
  // An element closed by "/>" never enters open_. Its end tag is produced by the next call of
  // Next, so callers see the same pair as for "<a></a>".
  if (empty) {
    pendingEnd_ = true;
    pendingName_ = n;
  } else {
    open_.push_back(tagName);
  }
  tok = Token{TokenKind::StartTag, n, std::span<const Attr>(attrs_), {}, {}};
  return Status::Token;
}

// p_ stands at the opening quote; leaves p_ behind the closing one.
bool Tokenizer::attrValue(ValueRef& ref) {
  const char quote = *p_;
  const char* start = p_ + 1;
  const char* p = start;
  const char* chunk = start;
  bool inBuffer = false;
  // All values of a tag share values_, so each records where it begins. For a="x&amp;y" b="1&lt;2"
  // the buffer holds "x&y1<2", with offsets 0 and 3 and size 3 each.
  std::size_t bufStart = values_.size();
  for (;;) {
    p = Scan<true, '<', '&', '\r', '"', '\''>(p, end_, kValueStops);
    if (p == end_) return refuse(p_, "unclosed attribute value");
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == static_cast<unsigned char>(quote)) break;
    if (c == '"' || c == '\'') {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      text::Rune r = runeAt(p, end_);
      if (r.cp < 0) return refuse(p, "invalid UTF-8 in attribute value");
      if (!isXmlChar(static_cast<char32_t>(r.cp))) return refuse(p, "character not allowed in XML");
      p += r.width;
      continue;
    }
    if (c == '<') return refuse(p, "'<' in attribute value");
    if (c != '&' && c != '\r') return refuse(p, "control character not allowed in XML");
    // Saves the plain part since the last replacement. Without one, nothing is copied and the
    // value stays a view of the input.
    values_.append(chunk, p);
    inBuffer = true;
    if (c == '&') {
      if (!reference(values_, p)) return false;
    } else {
      values_.push_back('\n');
      ++p;
      if (p != end_ && *p == '\n') ++p;
    }
    chunk = p;
  }
  if (inBuffer) {
    values_.append(chunk, p);
    ref = ValueRef{bufStart, values_.size() - bufStart, true};
  } else {
    // The offset counts from begin_ here, but from the start of values_ in the other branch; the
    // flag tells startTag which applies.
    ref = ValueRef{static_cast<std::size_t>(start - begin_), static_cast<std::size_t>(p - start),
                   false};
  }
  p_ = p + 1;
  return true;
}

Status Tokenizer::endTag(Token& tok) {
  const char* lt = p_;
  const char* nb = p_ + 2;
  const char* ne = name(nb);
  if (ne == nb) return fail(lt, "invalid name in end tag");
  std::string_view tagName(nb, static_cast<std::size_t>(ne - nb));
  const char* p = ne;
  while (p != end_ && isBlank(*p)) ++p;
  if (p == end_ || *p != '>') return fail(p, describe("expected '>' in end tag </", tagName, ">"));
  // Must come before the comparison, which reads open_.back().
  if (open_.empty()) return fail(lt, describe("end tag </", tagName, "> without a start tag"));
  // Compares names as written, prefix included, so "</b:x>" does not close "<a:x>".
  if (!detail::SameBytes(open_.back(), tagName)) {
    std::string msg = describe("end tag </", tagName, "> does not close <");
    msg.append(open_.back()).append(">");
    return fail(lt, std::move(msg));
  }
  open_.pop_back();
  p_ = p + 1;
  tok = Token{TokenKind::EndTag, splitName(tagName), {}, {}, {}};
  return Status::Token;
}

Status Tokenizer::comment(Token& tok) {
  const char* open = p_;
  const char* content = p_ + kCommentOpen.size();
  const char* q = content;
  for (;;) {
    q = static_cast<const char*>(std::memchr(q, '-', static_cast<std::size_t>(end_ - q)));
    if (q == nullptr) return fail(open, "unclosed comment");
    // Two hyphens may only be part of the closing "-->", so "a--b" and "a--->" are both refused.
    if (q + 1 != end_ && q[1] == '-') {
      if (q + 2 != end_ && q[2] == '>') break;
      return fail(q, "\"--\" inside a comment");
    }
    ++q;
  }
  if (!checkChars(content, q)) return Status::Error;
  p_ = q + 3;
  tok = Token{TokenKind::Comment, {}, {}, std::string_view(content, static_cast<std::size_t>(q - content)), {}};
  return Status::Token;
}

// A markup declaration runs to the ">" that balances its "<", skipping quoted literals and
// comments, so that a document type declaration with an internal subset is one directive.
Status Tokenizer::directive(Token& tok) {
  const char* open = p_;
  const char* content = p_ + 2;
  const char* q = content;
  // Counts nested declarations. In "<!DOCTYPE a [<!ELEMENT a ANY>]>" the inner "<" raises it to 1,
  // the inner ">" returns it to 0, and the last ">" ends the token.
  std::size_t depth = 0;
  for (;;) {
    if (q == end_) return fail(open, "unclosed markup declaration");
    char c = *q;
    if (c == '"' || c == '\'') {
      // A ">" or "<" inside a literal must not count, so the whole literal is skipped.
      const void* close = std::memchr(q + 1, c, static_cast<std::size_t>(end_ - q - 1));
      if (close == nullptr) return fail(q, "unclosed literal in markup declaration");
      q = static_cast<const char*>(close) + 1;
    } else if (c == '<' && startsWith(q, end_, kCommentOpen)) {
      // Comments are skipped as a whole because an apostrophe in one, as in "don't", would
      // otherwise open a literal.
      const char* r = q + kCommentOpen.size();
      for (;; ++r) {
        r = static_cast<const char*>(std::memchr(r, '-', static_cast<std::size_t>(end_ - r)));
        if (r == nullptr) return fail(q, "unclosed comment in markup declaration");
        if (startsWith(r, end_, "-->")) break;
      }
      q = r + 3;
    } else if (c == '<') {
      ++depth;
      ++q;
    } else if (c == '>') {
      if (depth == 0) break;
      --depth;
      ++q;
    } else {
      ++q;
    }
  }
  if (q == content) return fail(open, "empty markup declaration");
  if (!checkChars(content, q)) return Status::Error;
  p_ = q + 1;
  tok = Token{TokenKind::Directive, {}, {}, std::string_view(content, static_cast<std::size_t>(q - content)), {}};
  return Status::Token;
}

Status Tokenizer::procInst(Token& tok) {
  const char* open = p_;
  const char* tb = p_ + 2;
  const char* te = name(tb);
  if (te == tb) return fail(open, "invalid processing instruction target");
  const char* content = te;
  const char* q = te;
  // "<?a?>" has no content and needs no blank; content and q then both stay at te.
  if (!startsWith(te, end_, "?>")) {
    if (te == end_ || !isBlank(*te)) return fail(te, "expected a blank after the target");
    while (content != end_ && isBlank(*content)) ++content;
    for (q = content;; ++q) {
      q = static_cast<const char*>(std::memchr(q, '?', static_cast<std::size_t>(end_ - q)));
      if (q == nullptr) return fail(open, "unclosed processing instruction");
      if (q + 1 != end_ && q[1] == '>') break;
    }
  }
  if (!checkChars(content, q)) return Status::Error;
  p_ = q + 2;
  tok = Token{TokenKind::ProcInst, {}, {}, std::string_view(content, static_cast<std::size_t>(q - content)),
              std::string_view(tb, static_cast<std::size_t>(te - tb))};
  return Status::Token;
}

}  // namespace xml
