// JSON output writer with the escaping rules of every answer: <, >, & as \u003c/\u003e/\u0026,
// U+2028/U+2029 escaped, invalid UTF-8 as \ufffd. Commas are placed automatically.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json {

// Which characters strings escape beyond the rules above.
enum class Escapes {
  Answer,    // exactly the rules above
  Terminal,  // also DEL and the C1 controls (U+0080 to U+009F): a log line shown on a terminal cannot drive it
};

// Appends s to out as a quoted JSON string.
void AppendQuoted(std::string& out, std::string_view s, Escapes escapes = Escapes::Answer);

// RFC 3339 in the process's local zone ("Z" for UTC), fractional seconds only when non-zero,
// trailing zeros trimmed.
std::string FormatTime(std::chrono::system_clock::time_point t);

class Writer {
 public:
  Writer() { stack_.reserve(16); }
  explicit Writer(size_t reserve, Escapes escapes = Escapes::Answer) : Writer() {
    out_.reserve(reserve);
    escapes_ = escapes;
  }

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  Writer& Time(std::chrono::system_clock::time_point t);
  // Pre-encoded JSON value, written as it is.
  Writer& Raw(std::string_view json);

  // Key and value in one call.
  template <class V>
  Writer& Field(std::string_view k, const V& v) {
    Key(k);
    return Value(v);
  }

  Writer& Value(std::string_view s) { return String(s); }
  Writer& Value(const std::string& s) { return String(s); }
  Writer& Value(const char* s) { return String(s); }
  Writer& Value(bool b) { return Bool(b); }
  Writer& Value(int v) { return Int(v); }
  Writer& Value(long v) { return Int(v); }
  Writer& Value(long long v) { return Int(v); }
  Writer& Value(unsigned v) { return Uint(v); }
  Writer& Value(unsigned long v) { return Uint(v); }
  Writer& Value(unsigned long long v) { return Uint(v); }
  Writer& Value(std::chrono::system_clock::time_point t) { return Time(t); }

  // Room for at least n more bytes, so that a large document is not copied while it grows.
  void Reserve(size_t n) { out_.reserve(out_.size() + n); }

  const std::string& str() const& { return out_; }
  std::string str() && { return std::move(out_); }

 private:
  void beforeValue();
  std::string out_;
  // One entry per open container: true once it holds an element (a comma is due).
  std::vector<bool> stack_;
  bool afterKey_ = false;
  Escapes escapes_ = Escapes::Answer;
};

}  // namespace json
