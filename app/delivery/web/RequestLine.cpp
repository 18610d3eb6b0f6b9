// The request log's text line without a formatting library.
#include "app/delivery/web/RequestLine.hpp"

#include <array>
#include <cstdint>

#include "text/Utf8.hpp"

namespace web {

namespace {

void appendUnsigned(std::string& out, uint64_t v, size_t minDigits = 1) {
  std::array<char, 24> buf{};
  size_t n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (; n < minDigits; ++n) buf[n] = '0';
  while (n > 0) out.push_back(buf[--n]);
}

// value / 10^3 with three decimals, rounded half up.
void appendThousandths(std::string& out, uint64_t units, uint64_t per, std::string_view unit) {
  uint64_t thousandths = (units + per / 2000) / (per / 1000);
  appendUnsigned(out, thousandths / 1000);
  out.push_back('.');
  appendUnsigned(out, thousandths % 1000, 3);
  out.append(unit);
}

// Columns a text takes: its code points (the fields are ASCII but for the "µ" of a latency).
size_t columns(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

void padLeft(std::string& out, size_t width, std::string_view s) {
  for (size_t c = columns(s); c < width; ++c) out.push_back(' ');
  out.append(s);
}

// Most values need no escape: they are copied as they are.
void appendEscaped(std::string& out, std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      out += text::EscapeForLog(s);
      return;
    }
  out.append(s);
}

}  // namespace

void AppendLatency(std::string& out, std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns < 0) ns = 0;
  auto u = static_cast<uint64_t>(ns);
  if (u < 1'000) {
    appendUnsigned(out, u);
    out += "ns";
  } else if (u < 1'000'000) {
    appendThousandths(out, u, 1'000, "µs");
  } else if (u < 1'000'000'000) {
    appendThousandths(out, u, 1'000'000, "ms");
  } else {
    appendThousandths(out, u, 1'000'000'000, "s");
  }
}

void AppendRequestLine(std::string& out, const RequestLine& line) {
  out.append(line.time);
  out += " | ";
  int status = line.status < 0 ? 0 : line.status;
  if (status < 100) out.push_back(' ');
  if (status < 10) out.push_back(' ');
  appendUnsigned(out, static_cast<uint64_t>(status));
  out += " | ";
  std::string latency;
  latency.reserve(16);
  AppendLatency(latency, line.latency);
  padLeft(out, 12, latency);
  out += " | ";
  padLeft(out, 15, line.ip);
  out += " | ";
  size_t before = out.size();
  appendEscaped(out, line.method);
  for (size_t c = columns(std::string_view(out).substr(before)); c < 7; ++c) out.push_back(' ');
  out += " | ";
  appendEscaped(out, line.path);
  out += " | ";
  appendEscaped(out, line.error);
}

}  // namespace web
