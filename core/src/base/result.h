// The project's one result type: a value, or a failure carrying the sentence
// the user is shown. No exception crosses a module boundary.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace brelvane {

struct Error {
    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}
    std::string message;

    bool operator==(const Error&) const = default;
};

// A value of T or a failure of E. Converts implicitly from either, so a
// function can `return value;` or `return Error("...");`.
template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    template <class U = T>
        requires std::is_default_constructible_v<U>
    Result() : m_data(std::in_place_index<0>) {}

    Result(const T& value) : m_data(std::in_place_index<0>, value) {}
    Result(T&& value) : m_data(std::in_place_index<0>, std::move(value)) {}
    Result(const E& error) : m_data(std::in_place_index<1>, error) {}
    Result(E&& error) : m_data(std::in_place_index<1>, std::move(error)) {}

    // Anything T is built from (a string literal for Result<std::string>),
    // when it cannot also be taken for the failure.
    template <class U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, Result> && !std::is_same_v<std::remove_cvref_t<U>, T>
            && !std::is_same_v<std::remove_cvref_t<U>, E> && std::is_convertible_v<U, T> && !std::is_convertible_v<U, E>)
    Result(U&& value) : m_data(std::in_place_index<0>, std::forward<U>(value))
    {
    }

    bool has_value() const { return m_data.index() == 0; }
    bool has_error() const { return m_data.index() == 1; }
    explicit operator bool() const { return has_value(); }

    T& value() &
    {
        assert(has_value());
        return std::get<0>(m_data);
    }
    const T& value() const&
    {
        assert(has_value());
        return std::get<0>(m_data);
    }
    T&& value() &&
    {
        assert(has_value());
        return std::get<0>(std::move(m_data));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const&
    {
        assert(has_error());
        return std::get<1>(m_data);
    }
    E&& error() &&
    {
        assert(has_error());
        return std::get<1>(std::move(m_data));
    }

private:
    std::variant<T, E> m_data;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    Result(const E& error) : m_error(error), m_failed(true) {}
    Result(E&& error) : m_error(std::move(error)), m_failed(true) {}

    bool has_value() const { return !m_failed; }
    bool has_error() const { return m_failed; }
    explicit operator bool() const { return has_value(); }
    void value() const { assert(has_value()); }

    const E& error() const&
    {
        assert(has_error());
        return m_error;
    }
    E&& error() &&
    {
        assert(has_error());
        return std::move(m_error);
    }

private:
    E m_error {};
    bool m_failed = false;
};

}  // namespace brelvane
