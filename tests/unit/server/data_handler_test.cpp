#include "server/data_handler.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

TEST(DataHandler, MapsRequestPathsToSafePaths) {
    struct Row {
        std::string_view requestPath;
        std::string_view dataDirectory;
        std::string_view safePath;
    };
    const Row rows[] = {
        // Without a data directory the path stays relative to the working directory, uncleaned.
        {"/data/", "", "data/"},
        {"/data/reports/", "", "data/reports/"},
        {"/data/a.csv", "", "data/a.csv"},
        {"/data/../x", "", "data/../x"},
        // With one, the rest is joined by one slash and the whole is cleaned.
        {"/data/", "srv/data", "srv/data"},
        {"/data/reports/2020/", "srv/data", "srv/data/reports/2020"},
        {"/data/reports/2020/", "srv/data/", "srv/data/reports/2020"},
        {"/data/reports/2020/", "./srv/./data//", "srv/data/reports/2020"},
        {"/data/", "./srv/./data/", "srv/data"},
        {"/data/x.csv", "/abs/tree", "/abs/tree/x.csv"},
        {"/data/x.csv", "/", "/x.csv"},
        {"/data/x.csv", ".", "x.csv"},
        {"/data/data/x", "d", "d/data/x"},
        {"/data/a\\b", "d", "d/a\\b"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.requestPath) + " in " + std::string(row.dataDirectory));
        std::string out = "stale";
        server::mapDataPath(row.requestPath, row.dataDirectory, out);
        EXPECT_EQ(out, row.safePath);
    }
}

} // namespace
