#include "web/serving_context.h"

#include <ctime>

#include "web/http_date.h"

namespace web {

std::string_view DateCache::now() {
    // The coarse clock is read without a system call; its few milliseconds of lag do not show at
    // the resolution of a Date field.
    timespec clock{};
    clock_gettime(CLOCK_REALTIME_COARSE, &clock);
    if (clock.tv_sec != second_) {
        second_ = clock.tv_sec;
        formatHttpDate(clock.tv_sec, text_);
    }
    return {text_, sizeof text_};
}

} // namespace web
