/*
 * Checks the path and escaping helpers that requests and redirects rely on. Cleaning comes in two
 * forms, a general one for any path and one for request paths, which are rooted and keep their
 * trailing slash. Decoding and escaping are tested on their own tables, with output strings that
 * already hold text, to show which functions replace it and which append. The work is on strings
 * alone, so no file or directory has to exist.
 */
#include "web/url.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

TEST(Url, CleansLexically) {
    struct Row {
        std::string_view path;
        std::string_view clean;
    };
    // A ".." removes the segment before it. With none left, a relative path keeps it, so a/../../b
    // gives ../b, while a rooted path drops it, so /.. gives /. An empty result becomes ".". Names
    // such as "..." and "..b" are ordinary segments, and a backslash is an ordinary character.
    const Row rows[] = {
        {"", "."},
        {"/", "/"},
        {"abc", "abc"},
        {"abc/", "abc"},
        {"a//b///c", "a/b/c"},
        {"/a/./b/.", "/a/b"},
        {"./", "."},
        {"a/b/../c", "a/c"},
        {"a/b/../../..", ".."},
        {"../../a/../b", "../../b"},
        {"a/../../b", "../b"},
        {"/..", "/"},
        {"/../../a/..", "/"},
        {"/docs/..", "/"},
        {"..", ".."},
        {"a/..", "."},
        {"srv/data/", "srv/data"},
        {"./srv/./data//reports/2020/", "srv/data/reports/2020"},
        {"/abc/def/../../..", "/"},
        {"a\\..\\b", "a\\..\\b"},
        {"...", "..."},
        {"/.a/..b/", "/.a/..b"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(web::cleanPath(row.path), row.clean);
    }
}

// isCleanRequestPath must agree with cleanRequestPath on every row: the router decides on the
// first and redirects with the second.
TEST(Url, CleansRequestPaths) {
    struct Row {
        std::string_view path;
        std::string_view clean;
    };
    // The trailing slash survives because it tells a subtree from a single path: /a/./ gives /a/,
    // but /a/. gives /a. A path without a leading slash gains one, and ".." cannot climb above the
    // root.
    const Row rows[] = {
        {"", "/"},
        {"/", "/"},
        {"//", "/"},
        {"data", "/data"},
        {"/data/", "/data/"},
        {"//docs//a.html", "/docs/a.html"},
        {"/a/./b/../d/", "/a/d/"},
        {"/..", "/"},
        {"/docs/..", "/"},
        {"/docs/../", "/"},
        {"/x/../data", "/data"},
        {"/a/../data/x.csv", "/data/x.csv"},
        {"/a/./b", "/a/b"},
        {"/a/.", "/a"},
        {"/a/./", "/a/"},
        {"/data/../x", "/x"},
        {"/a/b/", "/a/b/"},
        {"/a\\..\\b", "/a\\..\\b"},
        {"/.../a", "/.../a"},
        {"/.hidden", "/.hidden"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(web::cleanRequestPath(row.path), row.clean);
        // A path is clean exactly when cleaning would not change it, so the expected value is
        // derived from the row and needs no column.
        EXPECT_EQ(web::isCleanRequestPath(row.path), row.path == row.clean);
    }
}

TEST(Url, PercentDecodes) {
    struct Row {
        std::string_view text;
        bool ok;
        std::string_view decoded;
    };
    // A plus sign stays a plus, since this is path decoding and not form decoding. Hex digits may
    // be of either case, and a percent sign needs two of them after it.
    const Row rows[] = {
        {"/plain", true, "/plain"},
        {"/%64ata/x", true, "/data/x"},
        {"/data%2Fx", true, "/data/x"},
        {"/a%2fb", true, "/a/b"},
        {"/a+b", true, "/a+b"},
        {"/a%0Ab", true, "/a\nb"},
        {"%00", true, std::string_view("\0", 1)},
        {"/%e2%82%AC", true, "/\xe2\x82\xac"},
        {"/%", false, ""},
        {"/%4", false, ""},
        {"/%zz", false, ""},
        {"/%4g", false, ""},
        {"/a%", false, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        // The old content must be gone after the call in both cases: replaced when decoding
        // succeeds, emptied when it fails.
        std::string out = "stale";
        EXPECT_EQ(web::percentDecode(row.text, out), row.ok);
        EXPECT_EQ(out, row.decoded);
    }
}

TEST(Url, EscapesPathsHtmlAndLogText) {
    struct Row {
        std::string_view text;
        std::string_view path;
        std::string_view html;
        std::string_view log;
    };
    // One text, three targets with their own rules: the path form uses %XX in upper case, HTML
    // replaces only the five markup characters, and the log form rewrites control bytes, including
    // 0x7F, as \x0a in lower case. Bytes above ASCII are escaped only in the path. The NUL row
    // passes its length, since a plain literal would end at once.
    const Row rows[] = {
        {"/data/", "/data/", "/data/", "/data/"},
        {"az-AZ_09.~$&+,/:;=@", "az-AZ_09.~$&+,/:;=@", "az-AZ_09.~$&amp;+,/:;=@",
         "az-AZ_09.~$&+,/:;=@"},
        {"a b?c#d%e", "a%20b%3Fc%23d%25e", "a b?c#d%e", "a b?c#d%e"},
        {"<\"'>", "%3C%22%27%3E", "&lt;&#34;&#39;&gt;", "<\"'>"},
        {"[\\]^`{|}!*()", "%5B%5C%5D%5E%60%7B%7C%7D%21%2A%28%29", "[\\]^`{|}!*()", "[\\]^`{|}!*()"},
        {"a\nb\r\t", "a%0Ab%0D%09", "a\nb\r\t", "a\\x0ab\\x0d\\x09"},
        {std::string_view("\0\x1f\x7f", 3), "%00%1F%7F", std::string_view("\0\x1f\x7f", 3),
         "\\x00\\x1f\\x7f"},
        {"\xc3\xa9\xff", "%C3%A9%FF", "\xc3\xa9\xff", "\xc3\xa9\xff"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        // The prefix shows that both append functions add to the string and leave what is already
        // there; escapeForLog returns a new one instead.
        std::string path = "keep:";
        web::appendEscapedPath(row.text, path);
        EXPECT_EQ(path, "keep:" + std::string(row.path));
        std::string html = "keep:";
        web::appendHtmlEscaped(row.text, html);
        EXPECT_EQ(html, "keep:" + std::string(row.html));
        EXPECT_EQ(web::escapeForLog(row.text), row.log);
    }
}

} // namespace
