// Host type files under arbitrary text. Checks the shape of every row, and that the file reader
// (addTypesFile, over a memory file) registers what the text parser reads.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz/property.h"
#include "web/lower_case.h"
#include "web/mime.h"

namespace {

using fuzz::require;

bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Changes only A to Z and leaves other bytes alone, so the charset check does not depend on the
// lower-casing under test.
std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char &c : out) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    return out;
}

// The same text through the file reader; false when the memory file cannot be written.
bool registerAsFile(std::string_view text, web::ExtensionTable &table) {
    // One memory file serves all inputs. It is cut to nothing first, or the tail of a longer
    // earlier text would follow a shorter one.
    static const int fd = memfd_create("types", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 ||
        pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        return false;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    web::addTypesFile(path.c_str(), table);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    const auto rows = web::parseTypesFile(text);
    std::map<std::string_view, std::string_view> lastType;
    for (const auto &[extension, type] : rows) {
        require(extension.size() > 1 && extension[0] == '.', "an extension starts with a dot");
        require(extension[1] != '#', "a comment is no extension");
        require(extension.find_first_of(" \t\r\n\v\f") == std::string::npos,
                "an extension holds no white space");
        // The slash is looked for first, which also proves that type[0] exists.
        require(type.find('/') != std::string::npos && !isWhiteSpace(type[0]) && type[0] != '#',
                "a type is a media type");
        if (type.starts_with("text/")) {
            require(lowerAscii(type).find("charset") != std::string::npos,
                    "text types name a charset");
        }
        // A later row for the same extension replaces the earlier one, as the table is expected to
        // do. The map holds views, so rows has to stay unchanged until the last loop is done.
        lastType[extension] = type;
    }

    web::ExtensionTable table;
    if (registerAsFile(text, table)) {
        for (const auto &[extension, type] : lastType) {
            require(table.find(extension) == type, "the file reader registers the parsed rows");
            const std::string lowered = web::lowerCaseUtf8(extension);
            // Some letters grow from two bytes to three, such as U+023A, which becomes U+2C65.
            // After a dot that is 3 bytes turning into 4, just within 3 + 3 / 2.
            require(lowered.size() <= extension.size() + extension.size() / 2,
                    "lower-casing lengthens by half at most");
            require(web::lowerCaseUtf8(lowered) == lowered, "lower-casing is idempotent");
            // Only presence is checked, because ".TXT" and ".txt" may have rows with different
            // types.
            require(!table.find(lowered).empty(), "the lower-cased extension is found");
        }
    }
    return 0;
}
