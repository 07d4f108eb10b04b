#include "web/response.h"

#include <algorithm>

namespace web {

uint32_t ResponseHeaders::store(std::string_view text) {
    auto offset = static_cast<uint32_t>(arena_.size());
    arena_.append(text);
    return offset;
}

// The public changes check the freeze; the private steps they share do not.
void ResponseHeaders::set(std::string_view name, std::string_view value) {
    if (frozen_) {
        return;
    }
    drop(name);
    append(name, value);
}

void ResponseHeaders::add(std::string_view name, std::string_view value) {
    if (frozen_) {
        return;
    }
    append(name, value);
}

void ResponseHeaders::remove(std::string_view name) {
    if (frozen_) {
        return;
    }
    drop(name);
}

void ResponseHeaders::append(std::string_view name, std::string_view value) {
    // The arena may move while storing, so store first and only then build views.
    Slot slot{};
    slot.nameOffset = store(name);
    slot.nameLength = static_cast<uint32_t>(name.size());
    slot.valueOffset = store(value);
    slot.valueLength = static_cast<uint32_t>(value.size());
    slot.live = true;
    slots_.push_back(slot);
}

void ResponseHeaders::drop(std::string_view name) {
    for (auto &slot : slots_) {
        if (slot.live && view(slot.nameOffset, slot.nameLength) == name) {
            slot.live = false;
        }
    }
}

std::string_view ResponseHeaders::get(std::string_view name) const {
    for (const auto &slot : slots_) {
        if (slot.live && view(slot.nameOffset, slot.nameLength) == name) {
            return view(slot.valueOffset, slot.valueLength);
        }
    }
    return {};
}

bool ResponseHeaders::has(std::string_view name) const {
    return std::any_of(slots_.begin(), slots_.end(), [&](const Slot &slot) {
        return slot.live && view(slot.nameOffset, slot.nameLength) == name;
    });
}

std::vector<ResponseHeaders::Field> ResponseHeaders::fields() const {
    std::vector<Field> result;
    forEach([&](std::string_view name, std::string_view value) { result.push_back({name, value}); });
    return result;
}

void ResponseHeaders::clear() {
    arena_.clear();
    slots_.clear();
    frozen_ = false;
}

void ResponseHeaders::releaseMemory() {
    clear();
    arena_.shrink_to_fit();
    slots_.shrink_to_fit();
}

void Response::writeHeader(int status) {
    if (status_ != 0) {
        return;
    }
    status_ = status;
    headers_.freeze();
}

// Mirrors a buffered writer of bufferSize bytes: a write that does not fit fills the buffer and
// flushes it as one chunk, and a write larger than an empty buffer goes out whole as its own.
void Response::write(std::string_view bytes) {
    if (status_ == 0) {
        writeHeader(200);
    }
    bodyLength_ += static_cast<int64_t>(bytes.size());
    while (bytes.size() > bufferSize - buffered_) {
        if (buffered_ == 0) {
            segments_.push_back({BodySegment::Kind::Memory, -1, static_cast<int64_t>(store_.size()),
                                 static_cast<int64_t>(bytes.size())});
            store_.append(bytes);
            overflowed_ = true;
            return;
        }
        size_t room = bufferSize - buffered_;
        store_.append(bytes.substr(0, room));
        buffered_ += room;
        bytes.remove_prefix(room);
        flushBuffer();
        overflowed_ = true;
    }
    store_.append(bytes);
    buffered_ += bytes.size();
}

void Response::flushBuffer() {
    if (buffered_ == 0) {
        return;
    }
    segments_.push_back({BodySegment::Kind::Memory, -1,
                         static_cast<int64_t>(store_.size() - buffered_),
                         static_cast<int64_t>(buffered_)});
    buffered_ = 0;
}

void Response::writeFile(int fd, int64_t offset, int64_t length) {
    if (status_ == 0) {
        writeHeader(200);
    }
    flushBuffer();
    if (length > 0) {
        segments_.push_back({BodySegment::Kind::File, fd, offset, length});
    }
    bodyLength_ += length;
    overflowed_ = true;
}

void Response::writeGenerated(std::unique_ptr<BodyGenerator> generator, int64_t length) {
    if (status_ == 0) {
        writeHeader(200);
    }
    flushBuffer();
    if (length > 0) {
        segments_.push_back({BodySegment::Kind::Generated, -1,
                             static_cast<int64_t>(generators_.size()), length});
        generators_.push_back(std::move(generator));
    }
    bodyLength_ += length;
    overflowed_ = true;
}

void Response::keepOpen(UniqueFd fd) { files_.push_back(std::move(fd)); }

const std::vector<BodySegment> &Response::body() {
    flushBuffer();
    return segments_;
}

void Response::reset() {
    headers_.clear();
    status_ = 0;
    store_.clear();
    segments_.clear();
    buffered_ = 0;
    bodyLength_ = 0;
    overflowed_ = false;
    files_.clear();
    generators_.clear();
    // A listing or error text of any size passes through here; the pooled object keeps only a
    // small store, so no answer pins its memory.
    constexpr size_t keptStore = 64 * 1024;
    if (store_.capacity() > keptStore) {
        std::string().swap(store_);
    }
}

void Response::releaseMemory() {
    reset();
    headers_.releaseMemory();
    store_.shrink_to_fit();
    segments_.shrink_to_fit();
    files_.shrink_to_fit();
}

} // namespace web
