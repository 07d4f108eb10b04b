#include "web/response.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace web {

void ResponseHeaders::grow(size_t needed) {
    // Never past what the 32-bit offsets reach, which append has made sure needed is within.
    const size_t capacity = std::min<size_t>(std::max<size_t>({needed, size_t{2} * capacity_, 256}),
                                             std::numeric_limits<uint32_t>::max());
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
    if (used_ > 0) {
        std::memcpy(bigger.get(), arena_.get(), used_);
    }
    arena_ = std::move(bigger);
    capacity_ = static_cast<uint32_t>(capacity);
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

// Names in byte order, as std::string_view compares them; most differ in their first byte, which
// decides without a call to compare the rest.
static bool isNameBefore(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a.front() != b.front()) {
        return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
    }
    return a < b;
}

void ResponseHeaders::append(std::string_view name, std::string_view value) {
    const size_t needed = used_ + name.size() + value.size();
    if (needed > std::numeric_limits<uint32_t>::max()) {
        return; // no answer's fields come near 4 GiB; the offsets could not hold them
    }
    if (needed > capacity_) {
        grow(needed);
    }
    Slot slot{};
    slot.nameOffset = used_;
    slot.nameLength = static_cast<uint32_t>(name.size());
    slot.valueOffset = used_ + slot.nameLength;
    slot.valueLength = static_cast<uint32_t>(value.size());
    slot.live = true;
    std::memcpy(arena_.get() + slot.nameOffset, name.data(), name.size());
    std::memcpy(arena_.get() + slot.valueOffset, value.data(), value.size());
    used_ = static_cast<uint32_t>(needed);
    // After every field whose name is not after this one: values of one name keep their order.
    slots_.push_back(slot);
    Slot *at = &slots_.back();
    for (; at != slots_.data() && isNameBefore(name, view(at[-1].nameOffset, at[-1].nameLength));
         --at) {
        at[0] = at[-1];
    }
    *at = slot;
}

// The lengths first: most fields differ from the one asked for there, and no view is made.
bool ResponseHeaders::isNamed(const Slot &slot, std::string_view name) const {
    return slot.live && slot.nameLength == name.size() &&
           std::memcmp(arena_.get() + slot.nameOffset, name.data(), name.size()) == 0;
}

void ResponseHeaders::drop(std::string_view name) {
    for (auto &slot : slots_) {
        if (isNamed(slot, name)) {
            slot.live = false;
        }
    }
}

std::string_view ResponseHeaders::get(std::string_view name) const {
    for (const auto &slot : slots_) {
        if (isNamed(slot, name)) {
            return view(slot.valueOffset, slot.valueLength);
        }
    }
    return {};
}

bool ResponseHeaders::has(std::string_view name) const {
    return std::any_of(slots_.begin(), slots_.end(),
                       [&](const Slot &slot) { return isNamed(slot, name); });
}

void ResponseHeaders::clear() {
    used_ = 0;
    slots_.clear();
    frozen_ = false;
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
// The buffer's current fill is the chain's last link, which the next bytes join.
void Response::write(std::string_view bytes) {
    if (status_ == 0) {
        writeHeader(200);
    }
    bodyLength_ += static_cast<int64_t>(bytes.size());
    while (bytes.size() > bufferSize - buffered_) {
        overflowed_ = true;
        if (buffered_ == 0) {
            body_->appendSegment(bytes);
            return;
        }
        body_->append(bytes.substr(0, bufferSize - buffered_));
        bytes.remove_prefix(bufferSize - buffered_);
        buffered_ = 0;
    }
    if (!bytes.empty()) {
        if (buffered_ == 0) {
            body_->appendSegment(bytes);
        } else {
            body_->append(bytes);
        }
        buffered_ += bytes.size();
    }
}

void Response::writeFile(int fd, int64_t offset, int64_t length, uint64_t versionKey) {
    if (status_ == 0) {
        writeHeader(200);
    }
    buffered_ = 0;
    body_->appendFile(fd, offset, length, versionKey);
    bodyLength_ += length;
    overflowed_ = true;
}

void Response::writeGenerated(std::unique_ptr<BodyGenerator> generator, int64_t length) {
    if (status_ == 0) {
        writeHeader(200);
    }
    buffered_ = 0;
    body_->appendGenerated(std::move(generator), length);
    bodyLength_ += length;
    overflowed_ = true;
}

void Response::detach() {
    if (!isAttached_) {
        return;
    }
    own_.clear();
    own_.adoptFrom(*body_, mark_);
    body_->release();
    body_ = &own_;
    isAttached_ = false;
    mark_ = {};
}

void Response::reattach(BodyChain &chain) {
    BodyChain &written = *body_;
    attach(chain);
    chain.adoptFrom(written, {});
}

void Response::discard() {
    body_->dropFrom(mark_);
    body_->release();
}

void Response::reset() {
    headers_.clear();
    status_ = 0;
    own_.clear();
    body_ = &own_;
    isAttached_ = false;
    wantsRetryOffLoop_ = false;
    keepsOffLoopWork_ = false;
    holdsListingRoom_ = false;
    offLoop_ = nullptr;
    offLoopKind_ = OffLoopKind::Other;
    offLoopRoomNeeded_ = 0;
    mark_ = {};
    buffered_ = 0;
    bodyLength_ = 0;
    overflowed_ = false;
}

} // namespace web
