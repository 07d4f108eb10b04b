/*
 * Decides from the declared length whether to drain, then counts bytes down or follows the chunked
 * coding across calls to consume(), which leaves kind_ set even when Done, so isActive() holds
 * until end().
 */
#include "web/body_drain.h"

#include <algorithm>

namespace web {

BodyDrain::Status BodyDrain::begin(int64_t declaredLength, bool forOptions) {
    limitIsOptions_ = forOptions;
    counted_ = 0;
    if (declaredLength == 0) {
        kind_ = Kind::None;
        return Status::Done;
    }
    if (declaredLength > 0) {
        const int64_t tooLong = forOptions ? maxOptionsBody + 1 : maxDrainDeclared;
        // A declared 262143 is drained and 262144 refused, while for OPTIONS 4096 still passes.
        if (declaredLength >= tooLong) {
            return Status::TooLarge;
        }
        kind_ = Kind::Length;
        rest_ = declaredLength;
        return Status::NeedMore;
    }
    kind_ = Kind::Chunked;
    // An earlier body given up midway would otherwise leave its parser state behind.
    chunked_ = ChunkedBodyEnd{};
    return Status::NeedMore;
}

BodyDrain::Status BodyDrain::consume(std::string_view &input) {
    if (kind_ == Kind::Length) {
        const auto take =
            static_cast<size_t>(std::min<int64_t>(rest_, static_cast<int64_t>(input.size())));
        input.remove_prefix(take);
        rest_ -= static_cast<int64_t>(take);
        return rest_ == 0 ? Status::Done : Status::NeedMore;
    }
    const int64_t limit = limitIsOptions_ ? maxOptionsBody + 1 : maxDrainRead;
    switch (chunked_.consume(input, counted_)) {
    case ChunkedBodyEnd::Status::Done:
        // One input can carry the whole body past the limit, so reaching the end does not excuse
        // its size.
        return counted_ >= limit ? Status::TooLarge : Status::Done;
    case ChunkedBodyEnd::Status::Malformed:
        return Status::Failed;
    case ChunkedBodyEnd::Status::NeedMore:
        break;
    }
    return counted_ >= limit ? Status::TooLarge : Status::NeedMore;
}

} // namespace web
