// Response: what a handler writes (fields, one status, body bytes and file regions). The
// connection frames and sends it after the handler returns; handlers never write framing fields.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/body.h"
#include "web/unique_fd.h"

namespace web {

// Fields by canonical name, each value a line of its own. Names and values live in one arena
// that keeps its capacity between requests, so setting a field costs no allocation once warm.
class ResponseHeaders {
  public:
    struct Field {
        std::string_view name;
        std::string_view value;
    };

    // Replaces every value of the field. Ignored once the status is written.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    std::string_view get(std::string_view name) const; // first value, or empty
    bool has(std::string_view name) const;

    // Live fields in order of setting; the views die with the next change.
    std::vector<Field> fields() const;
    template <class F> void forEach(F &&visit) const {
        for (const auto &slot : slots_) {
            if (slot.live) {
                visit(view(slot.nameOffset, slot.nameLength), view(slot.valueOffset, slot.valueLength));
            }
        }
    }

    void freeze() { frozen_ = true; }
    void clear();
    void releaseMemory();

  private:
    struct Slot {
        uint32_t nameOffset, nameLength, valueOffset, valueLength;
        bool live;
    };
    std::string_view view(uint32_t offset, uint32_t length) const {
        return std::string_view(arena_).substr(offset, length);
    }
    uint32_t store(std::string_view text);
    void append(std::string_view name, std::string_view value);
    void drop(std::string_view name);

    std::string arena_;
    std::vector<Slot> slots_;
    bool frozen_ = false;
};

// One piece of the body in the order written: bytes held by the response, a file region that
// goes out with sendfile, or a body generated while it is sent.
struct BodySegment {
    enum class Kind { Memory, File, Generated };
    Kind kind;
    int fd;         // File: the open file, owned by the response (keepOpen) until the answer ends
    int64_t offset; // Memory: offset into the response's byte store; File: offset in the file;
                    // Generated: index into generators()
    int64_t length;
};

class Response {
  public:
    // The body collects in a buffer of this size before the head is due; a handler that returns
    // without overflowing it and without a Content-Length gets one computed for it.
    static constexpr size_t bufferSize = 2048;

    ResponseHeaders &header() { return headers_; }
    const ResponseHeaders &header() const { return headers_; }

    // The first status written wins; later calls change nothing. Freezes the fields.
    void writeHeader(int status);
    // Body bytes; writes status 200 first when no status is written yet.
    void write(std::string_view bytes);
    // Body bytes taken from an open file at send time (by sendfile). The descriptor must stay
    // open until the answer is sent: pass its owner to keepOpen.
    void writeFile(int fd, int64_t offset, int64_t length);
    // Body bytes made by generator while they are sent, length of them in all.
    void writeGenerated(std::unique_ptr<BodyGenerator> generator, int64_t length);
    // Keeps a descriptor open until the answer is complete.
    void keepOpen(UniqueFd fd);

    bool statusWritten() const { return status_ != 0; }
    int status() const { return status_ == 0 ? 200 : status_; }

    // For the connection: the body as it was written. A Memory segment is one chunk in the
    // sense of the 2048-byte buffer: a full buffer, or one larger write made while it was empty;
    // the last Memory segment may be the buffer's unflushed rest.
    // Closes the buffer's rest into a segment first, so call it once the handler has returned.
    const std::vector<BodySegment> &body();
    std::string_view bytes(const BodySegment &segment) const {
        return std::string_view(store_).substr(segment.offset, segment.length);
    }
    int64_t bodyLength() const { return bodyLength_; }
    // True when the handler's bytes overflowed the buffer (or a file region was written).
    bool overflowed() const { return overflowed_; }

    // Gets the object ready for the next request, keeping its capacity.
    void reset();
    // Gives memory back while a connection idles.
    void releaseMemory();
    std::vector<UniqueFd> &openFiles() { return files_; }
    std::vector<std::unique_ptr<BodyGenerator>> &generators() { return generators_; }

  private:
    void flushBuffer();

    ResponseHeaders headers_;
    int status_ = 0;
    std::string store_;
    std::vector<BodySegment> segments_;
    size_t buffered_ = 0; // bytes at the end of store_ not yet closed into a segment
    int64_t bodyLength_ = 0;
    bool overflowed_ = false;
    std::vector<UniqueFd> files_;
    std::vector<std::unique_ptr<BodyGenerator>> generators_;
};

} // namespace web
