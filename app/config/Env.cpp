// Tag parsing and the per-kind conversions of the generic settings loader.
#include "app/config/Env.hpp"

#include "app/config/Convert.hpp"

namespace config {

namespace {

// Length of a white-space character at the front of s (ASCII and Unicode spaces), or 0.
size_t spaceAt(std::string_view s) {
  // Reads the first byte unchecked, so s must not be empty; both loops of trimSpace() test that.
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  if (starts("\u0085") || starts("\u00a0")) return 2;
  if (starts("\u1680") || starts("\u2028") || starts("\u2029") || starts("\u202f") || starts("\u205f") ||
      starts("\u3000"))
    return 3;
  // U+2000..U+200A: E2 80 80..8A
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;
  return 0;
}

// Length of a white-space character that ends s, or 0.
size_t spaceBefore(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    auto lead = static_cast<unsigned char>(tail[0]);
    // Steps back over UTF-8 continuation bytes to the byte that starts the last character. For
    // U+00A0 (C2 A0), A0 alone is no start, C2 is, and spaceAt() confirms a length of 2. A
    // four-byte character finds no start within three bytes and counts as no space.
    bool startsSequence = n == 1 ? lead < 0x80 : (lead & 0xC0) == 0xC0;
    if (startsSequence) return spaceAt(tail) == n ? n : 0;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = spaceAt(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = spaceBefore(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

errors::Error envError(std::string_view key, const errors::Error& err) {
  // Puts the variable's name in front, since the conversion errors carry only the value.
  return errors::Errorf("env {}: {}", key, err);
}

}  // namespace

EnvTag parseEnvTag(std::string_view tag) {
  size_t comma = tag.find(',');
  // No comma means no default, which differs from an empty one: "A" gives nullopt, "A," gives an
  // empty text.
  if (comma == std::string_view::npos) return {std::string(tag), std::nullopt};
  return {std::string(tag.substr(0, comma)), std::string(tag.substr(comma + 1))};
}

errors::Error setValue(std::string& field, std::string_view value, std::string_view) {
  // Taken as it stands, surrounding blanks included; nothing can fail, so the key goes unused.
  field.assign(value);
  return {};
}

errors::Error setValue(bool& field, std::string_view value, std::string_view key) {
  auto parsed = parseBool(value);
  // Returns before the assignment, so a bad value leaves the field as it was. The integer and
  // duration versions do the same.
  if (!parsed) return envError(key, parsed.error());
  field = *parsed;
  return {};
}

errors::Error setValue(int64_t& field, std::string_view value, std::string_view key) {
  auto parsed = parseInt64(value);
  if (!parsed) return envError(key, parsed.error());
  field = *parsed;
  return {};
}

errors::Error setValue(std::chrono::nanoseconds& field, std::string_view value, std::string_view key) {
  auto parsed = parseDuration(value);
  if (!parsed) return envError(key, parsed.error());
  field = *parsed;
  return {};
}

errors::Error setValue(std::vector<std::string>& field, std::string_view value, std::string_view) {
  std::vector<std::string> items;
  while (true) {
    size_t comma = value.find(',');
    // Without a further comma the length is npos and the piece is all that remains.
    std::string_view piece = trimSpace(value.substr(0, comma));
    // Empty pieces are dropped: "a,, b," gives a and b, and an empty value gives an empty list.
    if (!piece.empty()) items.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  // Replaces the earlier list instead of adding to it.
  field = std::move(items);
  return {};
}

}  // namespace config
