/*
 * Lets a function return either a value or an Error, so a caller tests ok() before using the
 * value. Errors start in make_error and gain context in with_context as they pass outward;
 * take_error moves the text out of an expiring Result. The void form has no value to hold and
 * keeps a flag beside its Error instead.
 */
#pragma once
// Failures travel as values: a one-line text, a context phrase first and the cause after it.
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvane {

struct Error {
    std::string text;
};

inline Error make_error(std::string text) {
    return Error{std::move(text)};
}

// Prefixes a context phrase, e.g. with_context("Failed to start tunnel: ", e).
inline Error with_context(std::string_view context, Error e) {
    std::string text(context);
    text += e.text;
    return Error{std::move(text)};
}

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(const T& value) : v_(std::in_place_index<0>, value) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // On a failed Result this throws std::bad_variant_access, as operator-> and operator* do too.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { return std::get<1>(v_); }
    Error take_error() && { return std::get<1>(std::move(v_)); }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), ok_(false) {}

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    // Unlike the general template, this does not throw on success; it returns an empty Error.
    const Error& error() const { return error_; }
    Error take_error() && { return std::move(error_); }

  private:
    Error error_;
    bool ok_ = true;
};

}  // namespace quorvane
