// Pools of the objects a connection borrows while it has work and gives back when it idles, so
// that an idle connection holds almost nothing and a busy one allocates nothing once its loop is
// warm. One set per loop; nothing here is shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace web {

template <class T> class Pool {
  public:
    explicit Pool(size_t keep) : keep_(keep) {}
    std::unique_ptr<T> take() {
        if (free_.empty()) {
            return std::make_unique<T>();
        }
        std::unique_ptr<T> item = std::move(free_.back());
        free_.pop_back();
        return item;
    }
    // The item must be reset by the caller; beyond the kept number it is freed.
    void give(std::unique_ptr<T> item) {
        if (item && free_.size() < keep_) {
            free_.push_back(std::move(item));
        }
    }

  private:
    size_t keep_;
    std::vector<std::unique_ptr<T>> free_;
};

// Read buffers of the standard size, borrowed the same way. Larger ones (long heads) are freed.
class BufferPool {
  public:
    static constexpr uint32_t standardSize = 16384;
    std::unique_ptr<char[]> take();
    void give(std::unique_ptr<char[]> buffer, uint32_t capacity);

  private:
    std::vector<std::unique_ptr<char[]>> free_;
};

} // namespace web
