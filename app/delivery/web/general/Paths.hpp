// Where the non-API content lies, relative to the working directory at the time of each request,
// and how long browsers may keep the front end's files.
#pragma once

#include <string_view>

namespace general {

inline constexpr std::string_view kPublicDir = "assets/public";
inline constexpr std::string_view kFrontEndDir = "assets/public/dist";
inline constexpr std::string_view kSwaggerAssetsDir = "app/api/swagger/assets";
inline constexpr std::string_view kFaviconFile = "assets/public/img/favicon.ico";
inline constexpr std::string_view kFrontEndPage = "./assets/public/dist/index.html";

// 30 days.
inline constexpr long kFrontEndMaxAgeSeconds = 2592000;

}  // namespace general
