// JSON output writer.
#include "json/Writer.hpp"

#include <array>
#include <ctime>

#include <fmt/format.h>

#include "text/Utf8.hpp"

namespace json {

namespace {

// Builds JSON text by appending to one string. Each value method first calls beforeValue, which
// decides whether a comma is due from a stack of open containers and a flag that Key leaves
// behind. Strings and keys then pass through one escaping loop, compiled separately for each
// escape mode. Callers must pair every Begin with its End and follow each Key with exactly one
// value.
const char kHex[] = "0123456789abcdef";

// Bytes that end a run of plain ASCII: controls, quote, backslash, <, >, & and every non-ASCII
// byte; for terminals DEL too.
template <bool kTerminal>
constexpr auto kStopTable = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = true;
  if (kTerminal) t[0x7f] = true;
  return t;
}();

template <bool kTerminal>
void appendQuoted(std::string& out, std::string_view s) {
  const std::array<bool, 256>& kStop = kStopTable<kTerminal>;
  out.push_back('"');
  size_t start = 0;  // beginning of the pending run that needs no escape
  size_t i = 0;
  auto flush = [&](size_t end) { out.append(s.data() + start, end - start); };
  while (i < s.size()) {
    while (i < s.size() && !kStop[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      text::Rune r = text::DecodeRune(std::string_view(s.data() + i, s.size() - i));
      // Only one byte is skipped, so decoding resumes at the very next byte and a valid character
      // after a bad byte survives.
      if (r.cp < 0) {
        flush(i);
        out.append("\\ufffd");
        start = ++i;
        continue;
      }
      // U+2028 and U+2029 break JavaScript string literals.
      if (r.cp == 0x2028 || r.cp == 0x2029) {
        flush(i);
        out.append(r.cp == 0x2028 ? "\\u2028" : "\\u2029");
        start = i += r.width;
        continue;
      }
      if (kTerminal && r.cp <= 0x9f) {  // C1 control
        flush(i);
        out.append("\\u00");
        out.push_back(kHex[r.cp >> 4]);
        out.push_back(kHex[r.cp & 0xF]);
        start = i += r.width;
        continue;
      }
      // Any other valid character joins the pending run and is later copied as its original UTF-8
      // bytes.
      i += r.width;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    start = ++i;
  }
  flush(i);
  out.push_back('"');
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, Escapes escapes) {
  if (escapes == Escapes::Terminal)
    appendQuoted<true>(out, s);
  else
    appendQuoted<false>(out, s);
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // The cast truncates toward zero. For 0.25 s before the epoch it gives 0, which is later than t;
  // stepping back to -1 leaves a fraction of 750000000 ns instead of a negative one.
  if (secs > t) secs -= seconds(1);  // floor for times before the epoch
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros: 50 ms is 050000000, trimmed to 05. The loop must
    // end because nanos is not zero here.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  // Seconds east of UTC. An offset of -12600 becomes sign '-', then 12600 / 3600 = 3 and 1800 / 60
  // = 30, so -03:30.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

// A value straight after a key takes no comma, since Key already placed the one before the member.
// Otherwise the innermost container's entry tells whether an element precedes this one. At the top
// level the stack is empty and nothing is written.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!stack_.empty()) {
    if (stack_.back()) out_.push_back(',');
    stack_.back() = true;
  }
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back(false);
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  stack_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back(false);
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  stack_.pop_back();
  return *this;
}

// The key itself counts as the container's element, so its beforeValue call writes the comma
// between members.
Writer& Writer::Key(std::string_view k) {
  beforeValue();
  AppendQuoted(out_, k, escapes_);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendQuoted(out_, s, escapes_);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_.append("null");
  return *this;
}

Writer& Writer::Time(std::chrono::system_clock::time_point t) {
  beforeValue();
  // The escape mode is not passed on: digits, signs, colons, dots, T and Z need no escaping in
  // either mode.
  AppendQuoted(out_, FormatTime(t));
  return *this;
}

// The text must be one complete JSON value, because it is neither parsed nor escaped.
Writer& Writer::Raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

}  // namespace json
