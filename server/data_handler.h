// The data route: its mapping from "/data/..." to a file-system path. Serving that path, with
// the dot-dot guard, is the file responder's named-file mode.
#pragma once

#include <string>
#include <string_view>

#include "server/options.h"
#include "web/handler.h"

namespace server {

// Replaces out with the safePath for requestPath (which begins with "/data/"): the path less its
// first character; with a data directory, "data/" removed, joined to it by one slash, cleaned.
void mapDataPath(std::string_view requestPath, std::string_view dataDirectory, std::string &out);

class DataHandler : public web::Handler {
  public:
    explicit DataHandler(const Settings &settings) : dataDirectory_(settings.dataDirectory) {}
    void serve(web::Response &response, web::Request &request) override;

  private:
    std::string dataDirectory_;
};

} // namespace server
