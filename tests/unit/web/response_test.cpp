// Response fields freeze with the status: whatever a handler changes afterwards never goes out.
#include "web/response.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace web {
namespace {

// Flattens the fields into one string in the order forEach visits them, so a single comparison
// catches an added, changed, removed or reordered field.
std::string fieldsOf(const ResponseHeaders &headers) {
    std::string text;
    headers.forEach([&](std::string_view name, std::string_view value) {
        text.append(name).append(": ").append(value).append("\n");
    });
    return text;
}

// Each row freezes the response in one way, then tries one kind of change. Writing body bytes
// counts as freezing too, because it sends the status implicitly.
TEST(ResponseTest, FieldsFreezeWithTheStatus) {
    struct Row {
        const char *name;
        std::function<void(Response &)> freeze;
        std::function<void(ResponseHeaders &)> change;
    } rows[] = {
        {"set after the status", [](Response &r) { r.writeHeader(404); },
         [](ResponseHeaders &h) { h.set("X-Late", "1"); }},
        {"set replacing after the status", [](Response &r) { r.writeHeader(200); },
         [](ResponseHeaders &h) { h.set("X-Early", "changed"); }},
        {"add after the status", [](Response &r) { r.writeHeader(200); },
         [](ResponseHeaders &h) { h.add("X-Early", "2"); }},
        {"remove after the status", [](Response &r) { r.writeHeader(200); },
         [](ResponseHeaders &h) { h.remove("X-Early"); }},
        {"set after body bytes wrote status 200", [](Response &r) { r.write("body"); },
         [](ResponseHeaders &h) { h.set("X-Late", "1"); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Declared before the response that is attached to it, so it is destroyed after it.
        BodyChain chain;
        Response response;
        response.attach(chain);
        response.header().set("X-Early", "1");
        row.freeze(response);
        // The headers are fetched again after the freeze, so the change goes through the same
        // accessor a handler would use late.
        row.change(response.header());
        EXPECT_EQ(fieldsOf(response.header()), "X-Early: 1\n");
    }
    // The counterpart without a status: set replaces a value and remove drops a field, which shows
    // that the rows above pass because of the freeze.
    Response open;
    open.header().set("X-Early", "1");
    open.header().set("X-Early", "2");
    open.header().add("X-Other", "3");
    open.header().remove("X-Other");
    EXPECT_EQ(fieldsOf(open.header()), "X-Early: 2\n") << "before the status, fields change";
}

} // namespace
} // namespace web
