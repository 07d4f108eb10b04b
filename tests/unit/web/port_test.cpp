/*
 * Checks how a listen address with no host becomes a port number or the exact message for the
 * failure. One table holds both outcomes, and the sign of its port column picks which half of the
 * result is examined.
 */
#include "web/port.h"

#include <gtest/gtest.h>

namespace web {
namespace {

TEST(PortTest, PortTexts) {
    struct Row {
        const char *address;
        int port; // -1: fails with the message
        const char *failure;
    } rows[] = {
        {":8080", 8080, ""},
        {":", 0, ""},
        {":+80", 80, ""},
        {":-0", 0, ""},
        {":65535", 65535, ""},
        {":http", 80, ""},
        {":HTTP", 80, ""},
        {":ssh", 22, ""},
        {":65536", -1, "listen tcp: address 65536: invalid port"},
        {":-1", -1, "listen tcp: address -1: invalid port"},
        {":99999999999999999999", -1, "listen tcp: address 99999999999999999999: invalid port"},
        {":a:b", -1, "listen tcp: address :a:b: too many colons in address"},
        {":[1", -1, "listen tcp: address :[1: unexpected '[' in address"},
        {":1]", -1, "listen tcp: address :1]: unexpected ']' in address"},
        {":8o8o", -1, "listen tcp: address tcp/8o8o: unknown port"},
    };
    // Port 0 is a valid result, as for ":", so failure is marked by -1 and the test below is for
    // zero or more.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.address);
        auto port = resolveListenPort(row.address);
        if (row.port >= 0) {
            // Has to be an ASSERT, since reading the value of a failed result is undefined.
            ASSERT_TRUE(port.has_value()) << port.error();
            EXPECT_EQ(*port, row.port);
        } else {
            ASSERT_FALSE(port.has_value());
            EXPECT_EQ(port.error(), row.failure);
        }
    }
}

} // namespace
} // namespace web
