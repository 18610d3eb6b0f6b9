// The mail layout and its style sheet.
#include "app/templates/layout/Base.hpp"

#include "html/Html.hpp"

namespace layout {

namespace {

// Wraps a mail's content in a complete HTML document that carries its own style sheet. The class
// names here are those written by card(), button() and linkCopy(), so a rename has to be made on
// both sides.
constexpr std::string_view kStyle =
    "\n"
    "body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, Oxygen, Ubuntu, sans-serif; "
    "line-height: 1.6; color: #333333; margin: 0; padding: 0; background-color: #f4f4f4; }\n"
    ".container { max-width: 600px; margin: 0 auto; padding: 20px; }\n"
    ".email-wrapper { background-color: #ffffff; border-radius: 8px; border: 2px solid #dddddd; overflow: hidden; }\n"
    ".email-header { background-color: #4A90E2; color: #ffffff; padding: 30px; text-align: center; }\n"
    ".email-header h1 { margin: 0; font-size: 24px; font-weight: 600; }\n"
    ".email-body { padding: 30px; }\n"
    ".email-body p { margin: 0 0 16px 0; }\n"
    ".button { display: inline-block; background-color: #4A90E2; color: #ffffff; padding: 14px 28px; "
    "text-decoration: none; border-radius: 6px; font-weight: 500; margin: 20px 0; }\n"
    ".email-footer { background-color: #f8f8f8; padding: 20px 30px; text-align: center; font-size: 12px; "
    "color: #666666; }\n"
    ".link-container { word-break: break-all; font-size: 12px; color: #666666; background-color: #f8f8f8; "
    "padding: 10px; border-radius: 4px; margin: 10px 0; }\n";

}  // namespace

std::string Base(std::string_view title, std::string_view content) {
  std::string out;
  // The 512 spare bytes are for the fixed markup and the title; a longer title only costs a
  // reallocation.
  out.reserve(content.size() + kStyle.size() + 512);
  out += "<!doctype html><html><head><meta charset=\"utf-8\">";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\"><title>";
  html::AppendEscaped(out, title);
  out += "</title><style>";
  // Added unescaped, because a style element does not decode entities and the quoted font name has
  // to stay as it is.
  out += kStyle;
  // Repeats the sheet's body margin, padding and background inline, for mail clients that drop
  // style elements.
  out += "</style></head><body style=\"margin:0;padding:0;background:#f4f4f4;\">";
  out += content;
  out += "</body></html>";
  return out;
}

}  // namespace layout
