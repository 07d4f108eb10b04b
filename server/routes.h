// The route table: "/data/" to the dataHandler, "/docs/" to the docsHandler, "/" to fileServer.
#pragma once

#include <memory>

#include "server/options.h"
#include "web/router.h"

namespace server {

std::unique_ptr<web::Router> buildRoutes(const Settings &settings);

} // namespace server
