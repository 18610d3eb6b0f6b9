// Log outlets.
#include "log/Log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace logger {

namespace {

std::atomic<int> errFd{2};
std::atomic<Format> format{Format::Text};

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

// Standard-output lines of one thread between two flushes. The owner appends, anyone flushes
// (exit, tests), always under mu and writing under it, so that batches keep their order.
struct Held {
  std::mutex mu;
  std::string lines;
  std::move_only_function<void()> wake;
};
// Past this a batch is written at once, whatever the loop is doing.
constexpr size_t kHeldLimit = 64 * 1024;

std::mutex heldMu;  // guards helds; taken before a Held's own lock
std::vector<Held*>& helds() {
  static std::vector<Held*> all;
  return all;
}
thread_local Held* tlsHeld = nullptr;

void writeHeld(Held& h) {
  if (h.lines.empty()) return;
  writeAll(1, h.lines);
  h.lines.clear();
  if (h.lines.capacity() > kHeldLimit) h.lines.shrink_to_fit();
}

void hold(Held& h, std::string_view line, bool feed) {
  bool first;
  {
    std::lock_guard lk(h.mu);
    first = h.lines.empty();
    h.lines.append(line);
    if (feed) h.lines.push_back('\n');
    if (h.lines.size() >= kHeldLimit) {
      writeHeld(h);
      return;
    }
  }
  if (first && h.wake) h.wake();
}

void entry(int fd, std::string line) {
  bool feed = line.empty() || line.back() != '\n';
  if (fd == 1 && tlsHeld != nullptr) return hold(*tlsHeld, line, feed);
  if (feed) line.push_back('\n');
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

// A JSON entry as far as its msg; the texts of the process's own lines may end in a line feed,
// which the entry does not need.
json::Writer beginEntry(std::string_view level, std::string_view msg) {
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  json::Writer w(96 + msg.size(), json::Escapes::Terminal);
  w.BeginObject().Field("time", Timestamp()).Field("level", level).Field("msg", msg);
  return w;
}

void jsonEntry(int fd, std::string_view level, std::string_view msg) {
  json::Writer w = beginEntry(level, msg);
  w.EndObject();
  entry(fd, std::move(w).str());
}

}  // namespace

std::optional<Format> ParseFormat(std::string_view name) {
  if (name == "text") return Format::Text;
  if (name == "json") return Format::JSON;
  return std::nullopt;
}

void SetFormat(Format f) { format.store(f); }

Format CurrentFormat() { return format.load(std::memory_order_relaxed); }

std::string Timestamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = floor<seconds>(now);
  auto micros = duration_cast<microseconds>(now - secs).count();
  // The zone conversion takes a process-wide lock: each thread converts once per second.
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string dateTime, zone;
  std::time_t t = system_clock::to_time_t(secs);
  if (t != cachedSecond) {
    std::tm tm{};
    localtime_r(&t, &tm);
    dateTime = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                           tm.tm_hour, tm.tm_min, tm.tm_sec);
    long off = tm.tm_gmtoff;
    zone = off == 0 ? "Z" : fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', std::abs(off) / 3600, std::abs(off) % 3600 / 60);
    cachedSecond = t;
  }
  return fmt::format("{}.{:06}{}", dateTime, micros, zone);
}

Entry::Entry(std::string_view level, std::string_view msg) : w_(beginEntry(level, msg)) {}

Entry& Entry::Str(std::string_view key, std::string_view value) {
  w_.Field(key, value);
  return *this;
}

Entry& Entry::Int(std::string_view key, int64_t value) {
  w_.Field(key, value);
  return *this;
}

Entry& Entry::Fixed(std::string_view key, double value, int decimals) {
  w_.Key(key);
  if (std::isfinite(value))
    w_.Raw(fmt::format("{:.{}f}", value, decimals));
  else
    w_.Null();  // JSON has no NaN or infinity
  return *this;
}

void Entry::Out() {
  w_.EndObject();
  entry(1, std::move(w_).str());
}

std::string DatePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void Print(std::string_view msg) {
  if (JSON()) return jsonEntry(errFd.load(), "info", msg);
  std::string line = DatePrefix();
  line.append(msg);
  entry(errFd.load(), std::move(line));
}

void Fatal(std::string_view msg) {
  if (JSON())
    jsonEntry(errFd.load(), "fatal", msg);
  else
    Print(msg);
  std::exit(1);
}

void Error(std::string_view msg, std::initializer_list<Attr> attrs) {
  if (JSON()) {
    json::Writer w = beginEntry("error", msg);
    for (const auto& [k, v] : attrs) w.Field(k, v);
    w.EndObject();
    return entry(errFd.load(), std::move(w).str());
  }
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

void Out(std::string_view line) {
  if (JSON()) return jsonEntry(1, "info", line);
  entry(1, std::string(line));
}

void HoldOut(std::move_only_function<void()> wake) {
  if (tlsHeld != nullptr) return;
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(FlushAllOut); });
  auto* h = new Held;
  h->wake = std::move(wake);
  std::lock_guard lk(heldMu);
  helds().push_back(h);
  tlsHeld = h;
}

void FlushOut() {
  if (tlsHeld == nullptr) return;
  std::lock_guard lk(tlsHeld->mu);
  writeHeld(*tlsHeld);
}

void EndHoldOut() {
  Held* h = tlsHeld;
  if (h == nullptr) return;
  tlsHeld = nullptr;
  {
    std::lock_guard lk(heldMu);
    std::erase(helds(), h);
    std::lock_guard hk(h->mu);
    writeHeld(*h);
  }
  delete h;
}

void FlushAllOut() {
  std::lock_guard lk(heldMu);
  for (Held* h : helds()) {
    std::lock_guard hk(h->mu);
    writeHeld(*h);
  }
}

void SetErrFd(int fd) { errFd.store(fd); }

}  // namespace logger
