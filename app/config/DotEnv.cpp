// Reading the .env file into the process environment.
#include "app/config/DotEnv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

namespace config {

namespace {

// System error text with a lower-case first letter, as the settings' log lines carry it
// ("no such file or directory").
std::string errnoText(int code) {
  std::string text = std::error_code(code, std::generic_category()).message();
  // Changes an ASCII capital only; other first characters stay as they are.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The carriage return counts as a blank, so files with CRLF line ends read like those with LF
// outside quotes.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool isKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// A single pass over the text with one position and one line counter. Run() deals with blank lines
// and comments and hands everything else to assignment(), which reads the key, picks one of three
// value readers by the first character and stores the result. Each reader leaves pos_ at the
// line's newline or at the end of the text, and Run() consumes that newline. The first error ends
// the parse and the pairs read so far are dropped. An object serves one Run(), which moves the
// result out.
class Parser {
 public:
  Parser(std::string_view text, std::string_view name) : s_(text), name_(name) {}

  errors::Result<EnvAssignments> Run() {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    // A leading UTF-8 byte order mark would otherwise become part of the first key and make it
    // invalid.
    if (s_.substr(0, kBom.size()) == kBom) pos_ = kBom.size();
    while (true) {
      skipBlanks();
      if (atEnd()) break;
      char c = s_[pos_];
      if (c == '\n') {
        newline();
        continue;
      }
      if (c == '#') {
        skipToLineEnd();
        continue;
      }
      if (errors::Error err = assignment()) return errors::Fail(err);
    }
    return std::move(out_);
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }
  void newline() {
    ++pos_;
    ++line_;
  }
  void skipBlanks() {
    while (!atEnd() && isBlank(s_[pos_])) ++pos_;
  }
  void skipToLineEnd() {
    while (!atEnd() && s_[pos_] != '\n') ++pos_;
  }
  errors::Error fail(std::string_view what) const { return errors::New(fmt::format("{}:{}: {}", name_, line_, what)); }

  errors::Error assignment() {
    constexpr std::string_view kExport = "export";
    // The word counts as a prefix only when a space or tab follows, so "export=1" and "exported=1"
    // define variables of those names.
    if (s_.substr(pos_, kExport.size()) == kExport && pos_ + kExport.size() < s_.size() &&
        (s_[pos_ + kExport.size()] == ' ' || s_[pos_ + kExport.size()] == '\t')) {
      pos_ += kExport.size();
      skipBlanks();
    }
    size_t keyStart = pos_;
    while (!atEnd() && s_[pos_] != '=' && s_[pos_] != '\n') ++pos_;
    // The search stops at the newline, so a line without "=" is an error and cannot borrow the
    // sign from the next line.
    if (atEnd() || s_[pos_] != '=') return fail("expected \"=\" after the variable name");
    std::string_view key = s_.substr(keyStart, pos_ - keyStart);
    while (!key.empty() && isBlank(key.back())) key.remove_suffix(1);
    if (key.empty()) return fail("missing variable name before \"=\"");
    // Only blanks at the end were trimmed, so a blank inside the name, as in "A B=1", fails here.
    for (char c : key)
      if (!isKeyChar(c)) return fail("invalid variable name");
    ++pos_;  // '='

    size_t before = pos_;
    skipBlanks();
    // Remembered for unquoted(): "KEY= # note" has an empty value and a comment, while "KEY=#x"
    // has the value "#x".
    bool blankBefore = pos_ > before;
    std::string value;
    errors::Error err;
    if (!atEnd() && s_[pos_] == '\'') {
      err = singleQuoted(key, value);
    } else if (!atEnd() && s_[pos_] == '"') {
      err = doubleQuoted(key, value);
    } else {
      unquoted(blankBefore, value);
    }
    if (err) return err;
    // setenv() takes C strings, which end at the first NUL, so the value would be cut short.
    if (value.find('\0') != std::string::npos) return fail(fmt::format("NUL byte in the value of {}", key));
    store(std::string(key), std::move(value));
    return {};
  }

  errors::Error singleQuoted(std::string_view key, std::string& value) {
    int startLine = line_;
    // There are no escapes in single quotes, so the very next one closes the value.
    size_t close = s_.find('\'', pos_ + 1);
    if (close == std::string_view::npos) {
      line_ = startLine;
      return fail(fmt::format("unterminated single-quoted value of {}", key));
    }
    // Newlines inside the value are counted so that later errors name the right line.
    for (size_t i = pos_ + 1; i < close; ++i)
      if (s_[i] == '\n') ++line_;
    value.assign(s_.substr(pos_ + 1, close - pos_ - 1));
    pos_ = close + 1;
    return afterQuote(key);
  }

  errors::Error doubleQuoted(std::string_view key, std::string& value) {
    // Kept because line_ moves on while the value is read; an unterminated value is reported at
    // the line where it opens.
    int startLine = line_;
    ++pos_;
    while (true) {
      if (atEnd()) {
        line_ = startLine;
        return fail(fmt::format("unterminated double-quoted value of {}", key));
      }
      char c = s_[pos_++];
      if (c == '"') break;
      if (c == '\n') ++line_;
      if (c != '\\') {
        value += c;
        continue;
      }
      if (atEnd()) continue;  // reported as unterminated on the next round
      char e = s_[pos_++];
      switch (e) {
        case 'n': value += '\n'; break;
        case 'r': value += '\r'; break;
        case 't': value += '\t'; break;
        case '\\': value += '\\'; break;
        case '"': value += '"'; break;
        case '$': value += '$'; break;
        default:
          // An unknown escape keeps its backslash, so "\d" stays two characters. A newline after a
          // backslash must still be counted.
          if (e == '\n') ++line_;
          value += '\\';
          value += e;
      }
    }
    return afterQuote(key);
  }

  // Only blanks or a comment may follow a closing quote on its line.
  errors::Error afterQuote(std::string_view key) {
    skipBlanks();
    if (atEnd() || s_[pos_] == '\n') return {};
    if (s_[pos_] == '#') {
      skipToLineEnd();
      return {};
    }
    return fail(fmt::format("unexpected text after the quoted value of {}", key));
  }

  void unquoted(bool blankBefore, std::string& value) {
    size_t start = pos_;
    size_t end = start;
    bool prevBlank = blankBefore;
    while (end < s_.size() && s_[end] != '\n') {
      // A '#' inside a word belongs to the value: "a#b" stays whole, "a #b" gives "a".
      if (s_[end] == '#' && prevBlank) break;
      prevBlank = isBlank(s_[end]);
      ++end;
    }
    std::string_view raw = s_.substr(start, end - start);
    while (!raw.empty() && isBlank(raw.back())) raw.remove_suffix(1);
    value.assign(raw);
    pos_ = end;
    // Passes over the comment, if the loop stopped at one.
    skipToLineEnd();
  }

  void store(std::string key, std::string value) {
    // The index holds each key's place in out_, and size() is the place a new pair is about to
    // get. A=1, B=2, A=3 gives A=3, B=2. The key is copied into the index, so it can still be
    // moved below.
    auto [it, added] = index_.try_emplace(key, out_.size());
    if (added)
      out_.emplace_back(std::move(key), std::move(value));
    else
      out_[it->second].second = std::move(value);
  }

  // Both views refer to the caller's text, which must outlive the parser.
  std::string_view s_;
  std::string_view name_;
  size_t pos_ = 0;
  int line_ = 1;
  EnvAssignments out_;
  std::unordered_map<std::string, size_t> index_;
};

errors::Result<std::string> readFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from passing to a program started with exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::New(fmt::format("open {}: {}", path, errnoText(errno))));
  std::string content;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; try again.
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      int code = errno;
      ::close(fd);
      return errors::Fail(errors::New(fmt::format("read {}: {}", path, errnoText(code))));
    }
    if (n == 0) break;
    // Checked before appending, so content never exceeds the limit; a file of exactly 1048576
    // bytes is still accepted.
    if (content.size() + static_cast<size_t>(n) > kMaxDotEnvBytes) {
      ::close(fd);
      return errors::Fail(errors::New(fmt::format("read {}: file larger than {} bytes", path, kMaxDotEnvBytes)));
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

errors::Result<EnvAssignments> parseDotEnv(std::string_view content, std::string_view name) {
  return Parser(content, name).Run();
}

errors::Error loadDotEnv(const std::string& path) {
  auto content = readFile(path);
  if (!content) return content.error();
  auto assignments = parseDotEnv(*content, path);
  if (!assignments) return assignments.error();
  // The file has been parsed completely by now, so a syntax error near its end leaves the
  // environment untouched. Changing the environment while other threads read it is not
  // thread-safe, so this belongs before they start.
  for (const auto& [key, value] : *assignments) {
    if (std::getenv(key.c_str()) != nullptr) continue;
    // A failure here stops the loop, and variables set in earlier rounds stay set.
    if (::setenv(key.c_str(), value.c_str(), 0) != 0)
      return errors::New(fmt::format("setenv {}: {}", key, errnoText(errno)));
  }
  return {};
}

}  // namespace config
