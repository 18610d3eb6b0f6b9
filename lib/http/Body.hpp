// The fields of a request body, read by its content type with one set of rules for every route:
//   - JSON: "application/json" or any "application/...+json" type; an object (its members are the
//     fields) or null (no fields).
//   - URL-encoded form data: "application/x-www-form-urlencoded"; '+' is a blank.
//   - Multipart form data: "multipart/form-data" with a boundary; parts that carry a file (a
//     "filename" parameter) are left out.
// Media type and parameter names match without regard to case; a charset parameter, when given,
// must be UTF-8. Refused as an invalid body: no or another content type, a malformed media type,
// malformed JSON, a percent escape that is not '%' and two hexadecimal digits, multipart structure
// with line ends other than CRLF, a name or text that is not valid UTF-8, and bodies beyond the
// limits below. Field values are bounded by the body limit alone: a description may fill a body.
#pragma once

#include <array>
#include <cstddef>
#include <memory_resource>
#include <span>
#include <string_view>
#include <vector>

#include "http/Ctx.hpp"

namespace http {

// Fields in one body: JSON members (in any object of it), URL-encoded pairs, multipart parts.
inline constexpr size_t kMaxBodyFields = 64;
// Bytes of a field's name once decoded (and of any key in a JSON body).
inline constexpr size_t kMaxFieldNameBytes = 256;
// Bytes of the header block of one multipart part.
inline constexpr size_t kMaxPartHeaderBytes = 1024;

// The error every refusal wraps.
extern const errors::Error ErrInvalidBody;

class Body {
 public:
  enum class Kind {
    Text,   // a text: a JSON string or a form value
    Null,   // a JSON null
    Other,  // any other JSON value (number, boolean, array, object), not kept
  };
  struct Field {
    std::string_view name;
    std::string_view text;  // empty unless Kind::Text
    Kind kind = Kind::Text;
  };

  Body();
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  // Reads the body of c. On failure (an error wrapping ErrInvalidBody) no field is kept.
  Error Read(const Ctx& c);
  // The same for a body and its Content-Type header given apart.
  Error Read(std::string_view contentType, std::string_view body);

  // In the body's order; a name may occur more than once.
  std::span<const Field> Fields() const { return fields_; }

  // ---- for the readers of the body forms ----
  std::pmr::memory_resource& Memory() { return memory_; }
  // Adds a field; fails beyond kMaxBodyFields, or for a name or text that is too long or not UTF-8.
  Error Add(std::string_view name, std::string_view text, Kind kind = Kind::Text);
  // Counts a part that is no field (a file) against kMaxBodyFields.
  Error Skip();

 private:
  // Small bodies (a sign-in) need no allocation at all.
  static constexpr size_t kInlineBytes = 1024;

  // Names and texts that are not views of the request's body live here, and go back whole when
  // the body goes out of scope: a large JSON body leaves no scattered blocks behind.
  alignas(std::max_align_t) std::array<std::byte, kInlineBytes> inline_;
  std::pmr::monotonic_buffer_resource memory_;
  std::pmr::vector<Field> fields_;
  size_t counted_ = 0;
};

}  // namespace http
