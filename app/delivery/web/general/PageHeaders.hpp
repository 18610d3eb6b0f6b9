// The headers of the pages a browser shows (the back office and the documentation page): a
// Content-Security-Policy that lets scripts and styles come only from our own origin, inline ones
// only by hash, and no other site frame the page; no content sniffing; no address sent to other
// sites; HTTPS only, once seen, in production.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "http/Ctx.hpp"

namespace general {

// The back office's policy. Its built page has no inline script or style; the style attributes
// of product markup are allowed so that the editor's preview (a sandboxed frame of the page,
// which shares its policy) shows a text as the shop does.
std::string_view BackOfficePolicy();

// The policy of a page of our own whose inline <script> and <style> elements are allowed by the
// SHA-256 hashes of their contents, as they stand in html; so are the style elements with the
// contents given, which the page's own scripts insert.
std::string PolicyForPage(std::string_view html, std::initializer_list<std::string_view> insertedStyles = {});

// Sets the page headers on the answer; Strict-Transport-Security only when production.
void SetPageHeaders(http::Ctx& c, std::string_view policy, bool production);

}  // namespace general
