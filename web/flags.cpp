// Command-line options: parsing, quoting, usage text and error lines. Pure: nothing here touches
// standard error or ends the process.
#include "web/flags.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <optional>
#include <utility>

#include "web/text.h"

namespace web {
namespace {

constexpr std::string_view hexDigits = "0123456789abcdef";

void appendHex(std::string &out, char32_t value, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        out += hexDigits[(value >> shift) & 0xF];
    }
}

constexpr std::array<std::pair<char32_t, char>, 7> shortEscapes{{
    {'\a', 'a'},
    {'\b', 'b'},
    {'\f', 'f'},
    {'\n', 'n'},
    {'\r', 'r'},
    {'\t', 't'},
    {'\v', 'v'},
}};

std::optional<char> shortEscape(char32_t codePoint) {
    for (const auto &[control, letter] : shortEscapes) {
        if (codePoint == control) {
            return letter;
        }
    }
    return std::nullopt;
}

struct CodeRange {
    char32_t first;
    char32_t last;
};

// Above the C1 block; see isPrintable() in the header for what these groups are.
constexpr std::array<CodeRange, 15> nonPrintable{{
    {0x00A0, 0x00A0},    // no-break space
    {0x00AD, 0x00AD},    // soft hyphen
    {0x061C, 0x061C},    // Arabic letter mark
    {0x1680, 0x1680},    // Ogham space mark
    {0x180E, 0x180E},    // Mongolian vowel separator
    {0x2000, 0x200F},    // spaces, zero-width characters, direction marks
    {0x2028, 0x202F},    // line and paragraph separators, embeddings, narrow no-break space
    {0x205F, 0x206F},    // medium space, invisible operators, isolates
    {0x3000, 0x3000},    // ideographic space
    {0xD800, 0xF8FF},    // surrogates, private use
    {0xFDD0, 0xFDEF},    // noncharacters
    {0xFEFF, 0xFEFF},    // byte order mark
    {0xFFF9, 0xFFFB},    // interlinear annotation
    {0xE0000, 0xE007F},  // tags
    {0xF0000, 0x10FFFF}, // supplementary private use
}};

// Printable for quoting: everything but C0/C1 controls and DEL, spaces other than U+0020, the
// common format characters (soft hyphen, zero-width and bidi controls, BOM, tags), private use
// and noncharacters. Unassigned code points count as printable; no Unicode tables are carried.
bool isPrintable(char32_t codePoint) {
    if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F)) {
        return false;
    }
    if ((codePoint & 0xFFFE) == 0xFFFE) { // U+xFFFE and U+xFFFF in every plane
        return false;
    }
    return std::none_of(nonPrintable.begin(), nonPrintable.end(), [&](const CodeRange &range) {
        return codePoint >= range.first && codePoint <= range.last;
    });
}

void appendCodePoint(std::string &out, char32_t codePoint, std::string_view bytes) {
    if (codePoint == '"' || codePoint == '\\') {
        out += '\\';
        out += static_cast<char>(codePoint);
    } else if (isPrintable(codePoint)) {
        out += bytes;
    } else if (auto letter = shortEscape(codePoint)) {
        out += '\\';
        out += *letter;
    } else if (codePoint < 0x20 || codePoint == 0x7F) {
        out += "\\x";
        appendHex(out, codePoint, 2);
    } else if (codePoint < 0x10000) {
        out += "\\u";
        appendHex(out, codePoint, 4);
    } else {
        out += "\\U";
        appendHex(out, codePoint, 8);
    }
}

constexpr std::array<std::pair<std::string_view, bool>, 12> booleanWords{{
    {"1", true},
    {"t", true},
    {"T", true},
    {"TRUE", true},
    {"true", true},
    {"True", true},
    {"0", false},
    {"f", false},
    {"F", false},
    {"FALSE", false},
    {"false", false},
    {"False", false},
}};

std::optional<bool> parseBooleanWord(std::string_view word) {
    for (const auto &[spelling, value] : booleanWords) {
        if (word == spelling) {
            return value;
        }
    }
    return std::nullopt;
}

void appendQuoted(std::string_view text, std::string &out) {
    out += '"';
    for (size_t at = 0; at < text.size();) {
        const size_t start = at;
        if (const std::optional<char32_t> codePoint = decodeUtf8(text, at)) {
            appendCodePoint(out, *codePoint, text.substr(start, at - start));
            continue;
        }
        out += "\\x";
        appendHex(out, static_cast<unsigned char>(text[at]), 2);
        ++at;
    }
    out += '"';
}

} // namespace

std::string quoted(std::string_view text) {
    std::string out;
    appendQuoted(text, out);
    return out;
}

void FlagSet::defineText(std::string name, std::string *target, std::string defaultValue,
                         std::string help) {
    std::string note;
    if (!defaultValue.empty()) {
        note = " (default " + quoted(defaultValue) + ")";
    }
    *target = std::move(defaultValue);
    define({std::move(name), std::move(help), std::move(note), target, nullptr});
}

void FlagSet::defineFlag(std::string name, bool *target, bool defaultValue, std::string help) {
    *target = defaultValue;
    define(
        {std::move(name), std::move(help), defaultValue ? " (default true)" : "", nullptr, target});
}

void FlagSet::define(Option option) {
    // A second definition would make the first one unreachable: a programming error.
    assert(find(option.name) == nullptr);
    options_.push_back(std::move(option));
}

const FlagSet::Option *FlagSet::find(std::string_view name) const {
    for (const Option &option : options_) {
        if (option.name == name) {
            return &option;
        }
    }
    return nullptr;
}

Result<size_t, ParseFailure> FlagSet::parse(std::span<const std::string_view> args,
                                            std::string &output) {
    output.clear();
    const auto fail = [&](ParseStop kind, std::string message) -> Result<size_t, ParseFailure> {
        if (kind == ParseStop::Error) {
            output = message + "\n";
        }
        output += usage();
        return unexpected(ParseFailure{kind, std::move(message)});
    };

    size_t next = 0;
    while (next < args.size()) {
        const std::string_view arg = args[next];
        if (arg.size() < 2 || arg[0] != '-') {
            break;
        }
        ++next;
        if (arg == "--") {
            break;
        }
        const std::string_view text = arg.substr(arg[1] == '-' ? 2 : 1);
        if (text[0] == '-' || text[0] == '=') {
            return fail(ParseStop::Error, "bad flag syntax: " + std::string(arg));
        }

        std::string_view name = text;
        std::optional<std::string_view> value;
        if (const size_t equals = text.find('='); equals != std::string_view::npos) {
            name = text.substr(0, equals);
            value = text.substr(equals + 1);
        }

        const Option *option = find(name);
        if (option == nullptr) {
            if (name == "help" || name == "h") {
                return fail(ParseStop::Help, "");
            }
            return fail(ParseStop::Error, "flag provided but not defined: -" + std::string(name));
        }

        if (option->flag != nullptr) {
            // A flag never takes the next argument, so "-trace false" leaves "false" unread.
            const std::optional<bool> word = value ? parseBooleanWord(*value) : true;
            if (!word) {
                return fail(ParseStop::Error, "invalid boolean value " + quoted(*value) + " for -" +
                                                  std::string(name) + ": parse error");
            }
            *option->flag = *word;
            continue;
        }

        if (!value) {
            if (next == args.size()) {
                return fail(ParseStop::Error, "flag needs an argument: -" + std::string(name));
            }
            value = args[next++];
        }
        option->text->assign(*value);
    }
    return next;
}

std::string FlagSet::usage() const {
    std::vector<const Option *> sorted;
    sorted.reserve(options_.size());
    for (const Option &option : options_) {
        sorted.push_back(&option);
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const Option *a, const Option *b) { return a->name < b->name; });

    std::string out = "Usage of " + programName_ + ":\n";
    for (const Option *option : sorted) {
        const size_t start = out.size();
        out += "  -";
        out += option->name;
        if (option->text != nullptr) {
            out += " string";
        }
        // Only a one-letter flag is short enough to keep its help on the same line.
        out += out.size() - start <= 4 ? "\t" : "\n    \t";
        out += option->help;
        out += option->defaultNote;
        out += '\n';
    }
    return out;
}

} // namespace web
