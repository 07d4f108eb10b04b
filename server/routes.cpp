// The route table. The handlers behind it are their own files; this one only wires them up.
#include "server/routes.h"

#include <string>

#include "server/data_handler.h"
#include "server/docs_handler.h"
#include "server/file_system.h"
#include "web/file_server.h"
#include "web/log.h"

namespace server {

namespace {

// A refused registration is a programming error in this table, never a condition of the host:
// start-up ends with the refusal as its last log line and exit status 1, before anything is
// served, as a failed listener does.
void mustHandle(web::Router &router, std::string pattern, std::shared_ptr<web::Handler> handler) {
    if (auto registered = router.handle(std::move(pattern), std::move(handler)); !registered) {
        web::fatal(registered.error());
    }
}

} // namespace

std::unique_ptr<web::Router> buildRoutes(const Settings &settings) {
    auto router = std::make_unique<web::Router>();
    mustHandle(*router, "/data/", std::make_shared<DataHandler>(settings));
    mustHandle(*router, "/docs/", std::make_shared<DocsHandler>(settings));
    auto fileSystem = std::make_shared<const FileSystem>(settings.staticDirectory);
    mustHandle(*router, "/", std::make_shared<web::FileServer>(std::move(fileSystem)));
    return router;
}

} // namespace server
