// GET /health: the configured application name and version.
#pragma once

#include <memory>

#include "app/config/Config.hpp"
#include "http/App.hpp"

namespace general {

void Health(http::App& app, std::shared_ptr<const config::Config> cfg);

}  // namespace general
