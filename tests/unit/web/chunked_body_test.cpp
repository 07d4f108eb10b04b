/*
 * Feeds chunked request bodies to ChunkedBodyEnd and checks its verdict, how far into the input
 * the body reaches and how many bytes it counted. A fresh decoder takes the input in two pieces
 * for every split offset, and the second piece is offered if the first leaves it at NeedMore. The
 * decoder therefore has to carry its state from one consume to the next, even in the middle of a
 * size, a quoted value or a CRLF.
 */
#include "web/chunked_body.h"

#include <gtest/gtest.h>

#include <string>

namespace web {
namespace {

using Status = ChunkedBodyEnd::Status;

// Each row is fed whole and split at every offset; the split must change nothing.
TEST(ChunkedBodyEndTest, ReadsTheCodingStrictlyInPiecesOfAnySize) {
    // 65 is hex 41, the size that row declares: a reader that took CR CR for the line end would
    // find a well-framed chunk here.
    const std::string x65(65, 'X');
    struct Row {
        const char *name;
        std::string input;
        Status status;
        size_t bodyBytes; // of the input; the rest belongs to the next request
        // Counts chunk data, extensions from the blank or semicolon after the size, and trailer
        // lines with their CRLF, but not sizes or chunk framing. The trailer row gives 1 + 8 + 4 =
        // 13.
        int64_t counted;
    } rows[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\nGET", Status::Done, 15, 5},
        {"hex sizes and extensions", "A;x=1\r\n0123456789\r\n1\r\nz\r\n0\r\n\r\n", Status::Done, 30,
         15},
        {"extensions with blanks, quoted values and several names",
         "1 ; a = b ;c;d=\"q \\\" ;\\\\\"\r\nz\r\n0;last\r\n\r\n", Status::Done, 40, 30},
        {"trailer fields", "1\r\nz\r\n0\r\nX-T: 1\r\nY:\r\n\r\nGET", Status::Done, 23, 13},
        {"upper-case hex and leading zeros", "00F\r\n" + std::string(15, 'd') + "\r\n000\r\n\r\n",
         Status::Done, 29, 15},
        {"not yet ended", "5\r\nhel", Status::NeedMore, 6, 3},
        {"bad size", "zz\r\n", Status::Malformed, 0, 0},
        {"no size", ";x\r\n", Status::Malformed, 0, 0},
        {"data without CRLF", "1\r\nzX", Status::Malformed, 0, 1},
        {"size too long", "1000000000000000\r\n", Status::Malformed, 0, 0},
        // Each of these ends, in a lenient reader, somewhere other than where a strict front end
        // sees the end, which lets the bytes after them pass for a request of their own.
        {"bare CR inside an extension", "3;a=b\rXYZ\r\nabc\r\n0\r\n\r\n", Status::Malformed, 0, 0},
        {"text after the size that is no extension", "3 this is no chunk-ext\r\nabc\r\n0\r\n\r\n",
         Status::Malformed, 0, 0},
        {"CR CR after the size", "3\r\rjunk\r\nabc\r\n0\r\n\r\n", Status::Malformed, 0, 0},
        {"bare LF after an extension", "3;x\nabc\r\n0\r\n\r\n", Status::Malformed, 0, 0},
        {"bare LF after the size", "3\nabc\r\n0\r\n\r\n", Status::Malformed, 0, 0},
        {"bare LF in the last chunk and the end", "3\r\nabc\r\n0\n\n", Status::Malformed, 0, 0},
        {"trailer line that is no field", "3\r\nabc\r\n0\r\nnot a field\r\x01\r\n\r\n",
         Status::Malformed, 0, 0},
        {"trailer value with a control byte", "0\r\nX: a\x01\r\n\r\n", Status::Malformed, 0, 0},
        {"CR CR in an extension hiding a long chunk", "41;a=b\r\r" + x65 + "\r\n0\r\n\r\n",
         Status::Malformed, 0, 0},
        {"unclosed quote runs to the line end", "1;a=\"b\r\nz\r\n0\r\n\r\n", Status::Malformed, 0,
         0},
        {"blank before the size", " 1\r\nz\r\n0\r\n\r\n", Status::Malformed, 0, 0},
        {"blank before the line end", "1;a \r\nz\r\n0\r\n\r\n", Status::Malformed, 0, 0},
        {"blank after the size before the line end", "1\t\r\nz\r\n0\r\n\r\n", Status::Malformed, 0,
         0},
        {"equals without a value", "1;a=\r\nz\r\n0\r\n\r\n", Status::Malformed, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The offsets run from 0 to the full size, so an empty piece on either side must change
        // nothing either.
        for (size_t split = 0; split <= row.input.size(); ++split) {
            SCOPED_TRACE(split);
            ChunkedBodyEnd decoder;
            // Shared by both calls of one split, since consume adds to it instead of setting it.
            int64_t counted = 0;
            std::string_view first = std::string_view(row.input).substr(0, split);
            std::string_view second = std::string_view(row.input).substr(split);
            Status status = decoder.consume(first, counted);
            // consume shortens the view it is given, so what it used is the length before less the
            // length after. In "one chunk" split at 17, 2 bytes remain and 15 were used.
            size_t used = split - first.size();
            if (status == Status::NeedMore) {
                status = decoder.consume(second, counted);
                used = row.input.size() - second.size();
            }
            ASSERT_EQ(status, row.status);
            // Where the decoder stopped in a malformed body is not compared, so the zeros in those
            // rows' bodyBytes carry no meaning.
            if (status != Status::Malformed) {
                EXPECT_EQ(used, row.bodyBytes);
                EXPECT_EQ(counted, row.counted);
            }
        }
    }
}

} // namespace
} // namespace web
