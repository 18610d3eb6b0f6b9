// Markup shared by the mail templates: the card around a mail's content, paragraphs of escaped
// text and the button. Every inserted text is escaped; a button's address is filtered first.
#pragma once

#include <string>
#include <string_view>

#include "html/Html.hpp"

namespace emails::detail {

// The copyright line's start, as every footer has it.
inline constexpr std::string_view kFooterStart = "&copy; 2024 Trellan Manager. ";

inline void paragraph(std::string& out, std::string_view text) {
  out += "<p>";
  html::AppendEscaped(out, text);
  out += "</p>";
}

inline void button(std::string& out, std::string_view url, std::string_view label) {
  out += "<div style=\"text-align: center;\"><a href=\"";
  html::AppendEscaped(out, html::FilterURL(url));
  out += "\" class=\"button\">";
  html::AppendEscaped(out, label);
  out += "</a></div>";
}

inline void linkCopy(std::string& out, std::string_view url) {
  out += "<div class=\"link-container\">";
  html::AppendEscaped(out, url);
  out += "</div>";
}

// The button to the link, the "or copy" line and the link as text: the middle of both link mails.
inline void linkWithCopy(std::string& out, std::string_view url, std::string_view label, std::string_view orCopy) {
  button(out, url, label);
  paragraph(out, orCopy);
  linkCopy(out, url);
}

// container > email-wrapper > (email-header with h1, email-body, email-footer with one p).
// footerText is escaped after the fixed copyright start.
inline std::string card(std::string_view heading, std::string_view body, std::string_view footerText) {
  std::string out;
  out.reserve(body.size() + 512);
  out += "<div class=\"container\"><div class=\"email-wrapper\"><div class=\"email-header\"><h1>";
  html::AppendEscaped(out, heading);
  out += "</h1></div><div class=\"email-body\">";
  out += body;
  out += "</div><div class=\"email-footer\"><p>";
  out += kFooterStart;
  html::AppendEscaped(out, footerText);
  out += "</p></div></div></div>";
  return out;
}

}  // namespace emails::detail
