// The data route's path mapping; everything after it is named-file mode.
#include "server/data_handler.h"

#include "web/file_server.h"
#include "web/url.h"

namespace server {

void mapDataPath(std::string_view requestPath, std::string_view dataDirectory, std::string &out) {
    std::string_view safePath = requestPath.empty() ? requestPath : requestPath.substr(1);
    if (dataDirectory.empty()) {
        // Relative to the working directory, where "data/" is the data tree, and not cleaned.
        out.assign(safePath);
        return;
    }
    out.assign(dataDirectory);
    out.push_back('/');
    if (const size_t prefix = safePath.find("data/"); prefix != std::string_view::npos) {
        out.append(safePath.substr(0, prefix));
        safePath.remove_prefix(prefix + 5);
    }
    out.append(safePath);
    web::cleanPathInPlace(out);
}

void DataHandler::serve(web::Response &response, web::Request &request) {
    // One buffer per serving thread keeps the mapping free of allocations once warm; the path is
    // read only while serveNamedFile runs.
    thread_local std::string safePath;
    mapDataPath(request.path, dataDirectory_, safePath);
    web::serveNamedFile(response, request, safePath);
}

} // namespace server
