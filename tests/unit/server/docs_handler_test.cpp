/*
 * Runs a table of request paths through mapDocsPath, twice per row into the same string, and
 * compares the result each time.
 */
#include "server/docs_handler.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

TEST(DocsHandler, MapsRequestPathsToLocalPaths) {
    struct Row {
        std::string_view requestPath;
        std::string_view docsDirectory;
        std::string_view localPath;
    };
    // The expected paths come from swapping the leading "/docs" for the directory as written:
    // "manual/" plus "/guide/intro.html" keeps both slashes, and "/docs/docs/a" loses just its
    // first "/docs".
    const Row rows[] = {
        {"/docs/guide/intro.html", "manual", "manual/guide/intro.html"},
        {"/docs/guide/intro.html", "manual/", "manual//guide/intro.html"},
        {"/docs/", "manual", "manual/"},
        {"/docs/a.html", "./m/.", "./m/./a.html"},
        {"/docs/docs/a", "m", "m/docs/a"},
        {"/docs/../x", "m", "m/../x"},
        // No docs directory: the same rule over the base three levels up, on every request.
        {"/docs/guide.html", "", "../../../guide.html"},
        {"/docs/", "", "../../../"},
        {"/docs/guide/intro.html", "", "../../../guide/intro.html"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.requestPath) + " in " + std::string(row.docsDirectory));
        // Starting from non-empty text shows that the call replaces the old content instead of
        // appending to it.
        std::string out = "stale";
        server::mapDocsPath(row.requestPath, row.docsDirectory, out);
        EXPECT_EQ(out, row.localPath);
        server::mapDocsPath(row.requestPath, row.docsDirectory, out);
        EXPECT_EQ(out, row.localPath) << "a second request maps the same way";
    }
}

} // namespace
