#include "server/folders.h"

#include <cerrno>
#include <climits>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/docs_handler.h"
#include "web/flags.h"
#include "web/text.h"
#include "web/unique_fd.h"
#include "web/url.h"

namespace server {

namespace {

// A folder as the operator would look for it. Lexical cleaning is exact here, since getcwd gives
// the working directory with its links already resolved.
std::string absoluteFolder(std::string_view folder) {
    if (folder.starts_with('/')) {
        return web::cleanPath(folder);
    }
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        return web::cleanPath(folder);
    }
    return web::cleanPath(std::string(cwd) + "/" + std::string(folder));
}

// Why folder cannot serve as a tree, or nothing when it can. The mode bits alone do not say
// whether this process may list the folder and open what is in it (groups, ACLs, capabilities),
// so the folder is opened and searched as a request would.
std::string folderProblem(const std::string &folder) {
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) {
        return errno == ENOENT ? "does not exist" : "cannot be read: " + web::lowerErrorText(errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        return "is not a directory";
    }
    const web::UniqueFd opened(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) {
        return "cannot be read: " + web::lowerErrorText(errno);
    }
    if (faccessat(AT_FDCWD, folder.c_str(), X_OK, AT_EACCESS) != 0) {
        return "cannot be read: " + web::lowerErrorText(errno);
    }
    return "";
}

} // namespace

std::vector<std::string> folderWarnings(const Settings &settings) {
    std::vector<std::string> lines;
    if (settings.docsDirectory.empty()) {
        lines.push_back("docs folder not set: /docs/ serves " +
                        web::quoted(absoluteFolder(defaultDocsBase)) +
                        " (three levels above the working directory); set -docs");
    }
    const auto orDefault = [](const std::string &setting, std::string_view fallback) {
        return setting.empty() ? fallback : std::string_view(setting);
    };
    const struct {
        std::string_view name;
        std::string_view folder;
    } trees[] = {
        // An empty static directory is the working directory; an empty data directory is its
        // folder "data".
        {"static", orDefault(settings.staticDirectory, ".")},
        {"data", orDefault(settings.dataDirectory, "data")},
        {"docs", orDefault(settings.docsDirectory, defaultDocsBase)},
    };
    for (const auto &tree : trees) {
        const std::string problem = folderProblem(std::string(tree.folder));
        if (!problem.empty()) {
            lines.push_back(std::string(tree.name) + " folder " +
                            web::quoted(absoluteFolder(tree.folder)) + " " + problem);
        }
    }
    return lines;
}

} // namespace server
