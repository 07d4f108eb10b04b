// HTTP dates under arbitrary text and arbitrary times. The input is parsed as a date value, and
// its first eight bytes also give a time to format. Checks that formatting and parsing undo each
// other over the writable years, and that a fixed-form value is written back as it was read.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/property.h"
#include "web/http_date.h"

namespace {

using fuzz::require;

// 0001-01-01 00:00:00 and 9999-12-31 23:59:59: the years that four digits can write.
constexpr int64_t firstWritable = -62135596800;
constexpr int64_t lastWritable = 253402300799;

bool isFixedFormText(std::string_view text) {
    return text.size() == web::httpDateLength && text[3] == ',' && text.ends_with(" GMT") &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

void checkFormat(int64_t seconds) {
    char buffer[web::httpDateLength + 1];
    buffer[web::httpDateLength] = '\x7F';
    web::formatHttpDate(seconds, buffer);
    require(buffer[web::httpDateLength] == '\x7F', "formatting writes 29 bytes, no more");
    const std::string text = web::formatHttpDate(seconds);
    require(text.size() == web::httpDateLength, "a formatted date has 29 bytes");
    require(text == std::string_view(buffer, web::httpDateLength), "both writers agree");
    require(isFixedFormText(text), "a formatted date has the fixed form");
    const int64_t clamped = std::clamp(seconds, firstWritable, lastWritable);
    require(web::parseHttpDate(text) == clamped, "a formatted date parses back");
}

void checkParse(std::string_view value) {
    const std::optional<int64_t> seconds = web::parseHttpDate(value);
    if (!seconds) {
        return;
    }
    if (*seconds < firstWritable || *seconds > lastWritable) {
        return; // year 0000, or a leap second after the last writable one
    }
    const std::string text = web::formatHttpDate(*seconds);
    require(web::parseHttpDate(text) == *seconds, "a parsed date formats and parses back");
    // The weekday may have been wrong and a leap second moves into the next minute; the rest of a
    // fixed-form value is written back byte for byte.
    if (isFixedFormText(value) && value.substr(23, 2) != "60") {
        require(text.substr(4) == value.substr(4), "a fixed-form date is written as it was read");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    checkParse(fuzz::asText(data, size));
    if (size >= sizeof(int64_t)) {
        int64_t seconds = 0;
        std::memcpy(&seconds, data, sizeof seconds);
        checkFormat(seconds);
        // Most of the int64 range clamps; keep the calendar itself busy too.
        checkFormat(seconds % (lastWritable - firstWritable + 1) +
                    (seconds < 0 ? lastWritable : firstWritable));
    }
    return 0;
}
