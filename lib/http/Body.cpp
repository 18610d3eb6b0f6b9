// Reading a body: the media type, the checks every field passes, and the JSON form, read event by
// event so that only the fields themselves are kept (nested values are walked over, not built).
#include "http/Body.hpp"

#include <cstring>
#include <functional>
#include <limits>

#include <boost/json/basic_parser_impl.hpp>

#include "http/Form.hpp"
#include "http/HeaderValue.hpp"
#include "http/Text.hpp"
#include "text/Utf8.hpp"

namespace http {

const errors::Error ErrInvalidBody = errors::New("invalid body");

namespace {

namespace bj = boost::json;

Error invalid(std::string_view why) { return errors::Errorf("{}: {}", ErrInvalidBody, why); }

bool isJSON(std::string_view mediaType) {
  constexpr std::string_view kPrefix = "application/", kSuffix = "+json";
  if (mediaType == "application/json") return true;
  return mediaType.starts_with(kPrefix) && mediaType.ends_with(kSuffix) &&
         mediaType.size() > kPrefix.size() + kSuffix.size();
}

// Events of the JSON parser for one body. Members of the top object become fields; a string is a
// view of the body when it needed no unescaping, else its pieces are written into one block of the
// body's memory as large as the body: no JSON string decodes to more bytes than it is written with,
// so the decoded texts of a body always fit, and no piece is copied twice.
class JSONFields {
 public:
  static constexpr std::size_t max_object_size = kMaxBodyFields;
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = kMaxFieldNameBytes;
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  JSONFields(Body& out, std::string_view input) : out_(out), input_(input) {}

  const Error& failure() const { return failure_; }
  bool topIsObjectOrNull() const { return topKind_ == Top::Object || topKind_ == Top::Null; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code& ec) { return open(Top::Object, ec); }
  bool on_object_end(std::size_t, bj::error_code&) { return close(); }
  bool on_array_begin(bj::error_code& ec) { return open(Top::Other, ec); }
  bool on_array_end(std::size_t, bj::error_code&) { return close(); }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code& ec) { return depth_ != 1 || part(s, ec); }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) { return depth_ != 1 || finish(s, key_, ec); }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code& ec) { return depth_ != 1 || part(s, ec); }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (depth_ == 0) topKind_ = Top::Other;
    if (depth_ != 1) return true;
    std::string_view text;
    return finish(s, text, ec) && add(text, Body::Kind::Text, ec);
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(int64_t, bj::string_view, bj::error_code& ec) { return scalar(ec); }
  bool on_uint64(uint64_t, bj::string_view, bj::error_code& ec) { return scalar(ec); }
  bool on_double(double, bj::string_view, bj::error_code& ec) { return scalar(ec); }
  bool on_bool(bool, bj::error_code& ec) { return scalar(ec); }
  bool on_null(bj::error_code& ec) {
    if (depth_ == 0) topKind_ = Top::Null;
    if (depth_ != 1) return true;
    return add({}, Body::Kind::Null, ec);
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  enum class Top { None, Object, Null, Other };

  bool open(Top kind, bj::error_code& ec) {
    if (depth_ == 0) topKind_ = kind;
    // An object or array as a member's value is a field whose value is not kept.
    if (depth_ == 1 && !add({}, Body::Kind::Other, ec)) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool scalar(bj::error_code& ec) {
    if (depth_ == 0) topKind_ = Top::Other;
    if (depth_ != 1) return true;
    return add({}, Body::Kind::Other, ec);
  }
  bool part(bj::string_view s, bj::error_code& ec) {
    if (!pending_) {
      if (!block_) block_ = end_ = static_cast<char*>(out_.Memory().allocate(input_.size() + 1, 1));
      start_ = end_;
      pending_ = true;
    }
    if (s.size() > input_.size() + 1 - static_cast<size_t>(end_ - block_))
      return stop(errors::Errorf("{}: decoded JSON texts longer than the body", ErrInvalidBody), ec);  // never, by JSON's grammar
    std::memcpy(end_, s.data(), s.size());
    end_ += s.size();
    return true;
  }
  // The whole string: the last piece, after any earlier ones.
  bool finish(bj::string_view last, std::string_view& whole, bj::error_code& ec) {
    whole = std::string_view(last.data(), last.size());
    if (!pending_ && within(whole)) return true;
    if (!part(last, ec)) return false;
    pending_ = false;
    whole = std::string_view(start_, static_cast<size_t>(end_ - start_));
    return true;
  }
  bool within(std::string_view s) const {
    std::less_equal<const char*> le;
    return le(input_.data(), s.data()) && le(s.data() + s.size(), input_.data() + input_.size());
  }
  bool add(std::string_view text, Body::Kind kind, bj::error_code& ec) {
    if (Error err = out_.Add(key_, text, kind)) return stop(err, ec);
    return true;
  }
  bool stop(Error err, bj::error_code& ec) {
    failure_ = std::move(err);
    ec = bj::error::exception;  // any error stops the parser; failure_ says which
    return false;
  }

  Body& out_;
  std::string_view input_;
  char* block_ = nullptr;  // the decoded texts, one after another
  char* start_ = nullptr;  // of the text being written
  char* end_ = nullptr;
  bool pending_ = false;
  std::string_view key_;
  size_t depth_ = 0;
  Top topKind_ = Top::None;
  Error failure_;
};

Error readJSON(Body& out, std::string_view body) {
  bj::basic_parser<JSONFields> p(bj::parse_options{}, out, body);
  bj::error_code ec;
  size_t used = p.write_some(false, body.data(), body.size(), ec);
  if (p.handler().failure()) return p.handler().failure();
  if (ec) return invalid(ec.message());
  if (used != body.size()) return invalid("text after the JSON value");
  if (!p.handler().topIsObjectOrNull()) return invalid("JSON body is not an object");
  return {};
}

}  // namespace

Body::Body() : memory_(inline_.data(), inline_.size()), fields_(&memory_) {}

Error Body::Add(std::string_view name, std::string_view text, Kind kind) {
  if (++counted_ > kMaxBodyFields) return invalid(fmt::format("more than {} fields", kMaxBodyFields));
  if (name.size() > kMaxFieldNameBytes) return invalid(fmt::format("a field name longer than {} bytes", kMaxFieldNameBytes));
  if (!text::ValidUTF8(name) || !text::ValidUTF8(text)) return invalid("a field that is not valid UTF-8");
  fields_.push_back({name, text, kind});
  return {};
}

Error Body::Skip() {
  if (++counted_ > kMaxBodyFields) return invalid(fmt::format("more than {} fields", kMaxBodyFields));
  return {};
}

Error Body::Read(const Ctx& c) { return Read(c.Get("Content-Type"), c.Body()); }

Error Body::Read(std::string_view contentType, std::string_view body) {
  fields_.clear();
  counted_ = 0;
  Error err = [&]() -> Error {
    if (detail::TrimBlanks(contentType).empty()) return invalid("no content type");
    HeaderValue type;
    if (Error err = ParseHeaderValue(contentType, /*mediaType=*/true, type)) return invalid(err.Message());
    if (const std::string* charset = type.Param("charset"); charset && !detail::EqualsNoCase(*charset, "utf-8"))
      return invalid(fmt::format("charset {} is not UTF-8", *charset));
    if (isJSON(type.value)) return readJSON(*this, body);
    if (type.value == "application/x-www-form-urlencoded") return ReadURLEncoded(*this, body);
    if (type.value == "multipart/form-data") {
      const std::string* boundary = type.Param("boundary");
      if (!boundary) return invalid("multipart body without a boundary");
      return ReadMultipart(*this, body, *boundary);
    }
    return invalid(fmt::format("content type {} is not read", type.value));
  }();
  if (err) {
    fields_.clear();
    if (!errors::Is(err, ErrInvalidBody)) err = errors::Errorf("{}: {}", ErrInvalidBody, err);
  }
  return err;
}

}  // namespace http
