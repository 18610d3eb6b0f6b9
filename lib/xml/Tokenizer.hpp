// Strict pull tokenizer for XHTML fragments: text outside elements and several top-level
// elements are allowed, no declaration is needed, and the HTML 4.01 named entities resolve like
// the XML ones. Tokens are views into the input (or into the tokenizer's own buffers where a
// reference or a carriage return had to be resolved), valid until the next call of Next.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace xml {

enum class TokenKind : unsigned char {
  Text,       // a maximal run of character data: plain text, references and CDATA sections
  StartTag,   // an empty-element tag arrives as a start tag followed by an end tag
  EndTag,
  Comment,    // data: the content between "<!--" and "-->"
  Directive,  // data: what stands between "<!" and ">", as written
  ProcInst,   // target, and data: the content after the blanks behind the target (may be empty)
};

// A name as written: "a:b" has space "a" and local "b". The prefix is not resolved through
// xmlns attributes. Without a colon (or with one at either end) space is empty and local is the
// whole name, so Space + ":" + Local (or Local alone) always gives the name back as written.
struct Name {
  std::string_view space;
  std::string_view local;
};

struct Attr {
  Name name;
  std::string_view value;  // references resolved, CR LF and lone CR as LF
};

struct Token {
  TokenKind kind = TokenKind::Text;
  Name name;                    // StartTag, EndTag
  std::span<const Attr> attrs;  // StartTag, in document order
  std::string_view data;        // Text, Comment, Directive, ProcInst
  std::string_view target;      // ProcInst
};

enum class Status : unsigned char {
  Token,  // a token was delivered
  End,    // the input ended with every element closed; repeated on later calls
  Error,  // the input is not well-formed; repeated on later calls, no token follows
};

class Tokenizer {
 public:
  // The input must outlive the tokenizer and every token it delivers.
  explicit Tokenizer(std::string_view input);

  Status Next(Token& tok);

  // Bytes of the input read so far: just behind the last token delivered (for an empty-element
  // tag, behind its "/>" for both of its tokens).
  std::size_t Offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // Set once Next has returned Error.
  std::string_view ErrorMessage() const { return error_; }
  std::size_t ErrorOffset() const { return errorOffset_; }

 private:
  struct ValueRef {  // where an attribute value lives until the tag is complete
    std::size_t offset;
    std::size_t size;
    bool inBuffer;
  };

  Status fail(const char* at, std::string message);
  bool refuse(const char* at, std::string message);  // fail, for the helpers answering bool
  Status text(Token& tok);
  Status markup(Token& tok);
  Status startTag(Token& tok);
  Status endTag(Token& tok);
  Status comment(Token& tok);
  Status directive(Token& tok);
  Status procInst(Token& tok);
  bool reference(std::string& out, const char*& p);
  bool cdata();
  const char* name(const char* p);
  bool attrValue(ValueRef& ref);
  bool checkChars(const char* b, const char* e);

  // Text assembly: a run stays a view into the input until something must be resolved.
  void addView(const char* b, const char* e);
  void forceBuffer();

  const char* const begin_;
  const char* p_;
  const char* const end_;
  bool failed_ = false;
  bool pendingEnd_ = false;  // an empty-element tag still owes its end tag
  Name pendingName_;
  std::vector<std::string_view> open_;  // names of the open elements, as written
  std::vector<Attr> attrs_;
  std::vector<ValueRef> valueRefs_;
  std::string text_;     // resolved text of the current token
  std::string values_;   // resolved attribute values of the current tag
  std::string_view view_;
  bool inBuffer_ = false;
  std::string error_;
  std::size_t errorOffset_ = 0;
};

}  // namespace xml
