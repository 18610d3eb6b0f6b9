// Refuses requests that a browser marks as sent from another site, on routes whose session may
// ride on a cookie: a page elsewhere could otherwise make a signed-in browser save a product or
// pay for a translation. Installed behind the access guard.
#pragma once

#include <string>
#include <string_view>

#include "http/Ctx.hpp"

namespace middleware {

// A request authenticated by its Authorization header passes (a browser never adds one on its own).
// Any other is refused with 403 (ErrCrossSiteRequest) when Sec-Fetch-Site is "cross-site" or
// "same-site", or when it has an Origin that is neither the origin of baseURL (the front end's
// address) nor the request's own ("http://" and its Host). A request with neither header comes
// from a client that is no browser, or an old one, and passes.
http::Handler CrossSiteMiddleware(std::string baseURL);

// "scheme://host[:port]" of an address, lower-cased and without the scheme's default port; empty
// when it has no scheme or host.
std::string originOf(std::string_view url);

}  // namespace middleware
