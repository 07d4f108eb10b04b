// Result<T, E>: a value or an error, with the surface of std::expected so that a later switch is
// mechanical. Failures in this code base travel as values; nothing here throws.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace web {

// Marks a failure by its type, so that Result<std::string, std::string> can still tell an error
// from a value.
template <class E> struct Unexpected { E error; };

// The decayed type is stored, so an lvalue is copied and a string literal becomes a const char *
// that Result's constructor converts to E.
template <class E> Unexpected<std::decay_t<E>> unexpected(E &&error) {
    return {std::forward<E>(error)};
}

template <class T, class E> class [[nodiscard]] Result {
  public:
    // Implicit, so that a function can simply return the value; the alternative is picked by index
    // because T and E may be the same type.
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <class G>
    Result(Unexpected<G> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T &value() & {
        assert(has_value());
        return std::get<0>(state_);
    }
    const T &value() const & {
        assert(has_value());
        return std::get<0>(state_);
    }
    // Moves the value out; has_value() stays true afterwards, with a moved-from value inside.
    T &&value() && {
        assert(has_value());
        return std::get<0>(std::move(state_));
    }
    T &operator*() & { return value(); }
    const T &operator*() const & { return value(); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }

    const E &error() const {
        assert(!has_value());
        return std::get<1>(state_);
    }

  private:
    std::variant<T, E> state_;
};

// A variant cannot hold void, so a flag stands beside the error. Default construction means
// success, which is what "return {};" gives, and E must be default constructible.
template <class E> class [[nodiscard]] Result<void, E> {
  public:
    Result() = default;
    template <class G>
    Result(Unexpected<G> failure) : error_(std::move(failure.error)), failed_(true) {}

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    const E &error() const {
        assert(failed_);
        return error_;
    }

  private:
    E error_{};
    bool failed_ = false;
};

} // namespace web
