// Percent-decoding and -encoding over Boost.URL.
#include "http/Percent.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace http {

namespace urls = boost::urls;

namespace {

// Boost.URL's decoder writing straight into memory of a resource.
struct IntoResource final : urls::string_token::arg {
  using result_type = std::string_view;
  explicit IntoResource(std::pmr::memory_resource& r) : r_(&r) {}
  // The decoder asks for room for the n decoded bytes, fills it, then takes result(). Nothing is
  // freed here: the bytes belong to the resource.
  char* prepare(std::size_t n) override {
    data_ = n == 0 ? nullptr : static_cast<char*>(r_->allocate(n, 1));
    size_ = n;
    return data_;
  }
  result_type result() const noexcept { return {data_, size_}; }

  std::pmr::memory_resource* r_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

urls::encoding_opts options(bool plusAsSpace) {
  urls::encoding_opts opts;
  opts.space_as_plus = plusAsSpace;
  return opts;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace) {
  // The check covers every escape up front, so the decode that follows works on valid input only.
  auto checked = urls::make_pct_string_view(urls::string_view(s.data(), s.size()));
  if (!checked) return std::nullopt;
  return checked->decode(options(plusAsSpace));
}

std::optional<std::string_view> PercentDecode(std::string_view s, bool plusAsSpace, std::pmr::memory_resource& r) {
  auto checked = urls::make_pct_string_view(urls::string_view(s.data(), s.size()));
  if (!checked) return std::nullopt;
  // An escape turns three bytes into one, so equal sizes mean there is none. A '+' keeps the
  // length ("a+b" stays 3), hence its own search. The view returned here points into the caller's
  // text, not into r.
  if (checked->decoded_size() == s.size() && (!plusAsSpace || s.find('+') == std::string_view::npos)) return s;
  return checked->decode(options(plusAsSpace), IntoResource(r));
}

std::string PercentEncode(std::string_view s) {
  // A blank becomes "%20", never '+': "a b&c" gives "a%20b%26c".
  return urls::encode(urls::string_view(s.data(), s.size()), urls::unreserved_chars);
}

std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Each pair writes at least its '=', so out is empty only before the first pair.
    if (!out.empty()) out.push_back('&');
    out += PercentEncode(k);
    out.push_back('=');
    out += PercentEncode(v);
  }
  return out;
}

}  // namespace http
