// Log outlets.
#include "log/Log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace logger {

namespace {

std::atomic<int> errFd{2};

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void entry(int fd, std::string line) {
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  writeAll(fd, line);
}

// A value stays bare unless it is empty or holds a blank, a control, '"' or '='; then it is
// double-quoted with quotes, backslashes, controls and DEL escaped.
std::string attrValue(std::string_view v) {
  bool plain = !v.empty();
  for (unsigned char c : v)
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) {
      plain = false;
      break;
    }
  if (plain) return std::string(v);
  std::string out = "\"";
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string DatePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void Print(std::string_view msg) {
  std::string line = DatePrefix();
  line.append(msg);
  entry(errFd.load(), std::move(line));
}

void Fatal(std::string_view msg) {
  Print(msg);
  std::exit(1);
}

void Error(std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line = DatePrefix();
  line += "ERROR ";
  line.append(msg);
  for (const auto& [k, v] : attrs) {
    line += ' ';
    line.append(k);
    line += '=';
    line += attrValue(v);
  }
  entry(errFd.load(), std::move(line));
}

void Out(std::string_view line) { entry(1, std::string(line)); }

void SetErrFd(int fd) { errFd.store(fd); }

}  // namespace logger
