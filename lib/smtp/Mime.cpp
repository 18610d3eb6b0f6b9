// Line lengths and quoted-printable.
#include "smtp/Mime.hpp"

namespace smtp {

bool HasLongLine(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    size_t len = end - start;
    // A CR is left out of the count only when an LF follows: 998 octets plus CR LF pass, 998 plus
    // a CR ending the text do not. The len > 0 test keeps the index inside the line when it is
    // empty.
    if (len > 0 && lf != std::string_view::npos && text[end - 1] == '\r') --len;
    if (len > kMaxLineOctets) return true;
    if (lf == std::string_view::npos) return false;
    start = lf + 1;
  }
  return false;
}

std::string EncodeQuotedPrintable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t lineLen = 0;
  // Pieces go in whole, so an escape is never split: after 73 characters, "=3D" would reach 76 and
  // leave no room for the "=", so it starts the next line.
  auto emit = [&](std::string_view piece) {
    // Room for the piece and a soft break's "=".
    if (lineLen + piece.size() > kQuotedPrintableLine - 1) {
      out += "=\r\n";
      lineLen = 0;
    }
    out += piece;
    lineLen += piece.size();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A CR without an LF after it is no line end and goes out as "=0D".
    bool lineEnd = c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
    if (lineEnd) {
      if (c == '\r') ++i;
      out += "\r\n";
      lineLen = 0;
      continue;
    }
    // The end of the text counts too: a final "a " becomes "a=20".
    bool beforeLineEnd = i + 1 == text.size() || text[i + 1] == '\n' ||
                         (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n');
    bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !beforeLineEnd);
    if (literal) {
      char ch = static_cast<char>(c);
      emit(std::string_view(&ch, 1));
    } else {
      char enc[3] = {'=', kHex[c >> 4], kHex[c & 15]};
      emit(std::string_view(enc, 3));
    }
  }
  return out;
}

}  // namespace smtp
