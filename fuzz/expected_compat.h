// Forced into every translation unit of the fuzz build (-include). clang 14
// cannot use libstdc++ 12's <expected>: it needs conditionally trivial special
// members, which clang only gained in version 16, so the header hides itself.
// This fills the gap with the part of the interface the code base uses.
#pragma once

#include <expected>

#if !defined(__cpp_lib_expected)

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace std {

// Wraps an error so that `expected` can tell it from a value, even when T and E are the same type.
template <class E>
class unexpected {
public:
    // The first condition keeps this greedy template from taking an `unexpected` argument, so
    // copying one still goes to the copy or move constructor instead of nesting it inside another.
    template <class Err = E>
        requires(!is_same_v<remove_cvref_t<Err>, unexpected> && is_constructible_v<E, Err>)
    constexpr explicit unexpected(Err&& e) : error_(std::forward<Err>(e)) {}

    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }

    friend constexpr bool operator==(const unexpected& a, const unexpected& b) { return a.error_ == b.error_; }

private:
    E error_;
};

// The constructor's own parameter is Err, which says nothing about E, so this guide supplies it.
// It takes E by value, so arrays decay: unexpected("bad") becomes unexpected<const char*>.
template <class E>
unexpected(E) -> unexpected<E>;

// Tag that selects in-place construction of the error. The explicit default constructor keeps a
// bare {} from turning into the tag by accident.
struct unexpect_t {
    explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// Thrown by `value()` when there is no value; it owns its own copy of the error, so it can outlive
// the `expected` it came from.
template <class E>
class bad_expected_access : public exception {
public:
    explicit bad_expected_access(E e) : error_(std::move(e)) {}
    const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
    const E& error() const& noexcept { return error_; }

private:
    E error_;
};

// Holds either a T or an E in one union, with `has_` recording which is alive. Constructors set
// `has_` first and then build the matching member in their body; assignments destroy the old
// member, switch `has_` and build the new one. One member is meant to be alive between calls,
// since the destructor relies on it.
template <class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;

    constexpr expected() requires is_default_constructible_v<T> : has_(true) { construct_value(); }

    // The exclusions leave copies and moves to their own constructors and `in_place` to the tagged
    // one. Being implicit, it lets a function returning `expected` simply return a T.
    template <class U = T>
        requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
                 is_constructible_v<T, U>)
    constexpr expected(U&& v) : has_(true) { construct_value(std::forward<U>(v)); }

    // G may differ from E as long as E can be built from it: unexpected<const char*> can fill an
    // expected<std::string, std::string>, giving an error and not a value.
    template <class G>
    constexpr expected(const unexpected<G>& u) : has_(false) { construct_error(u.error()); }
    template <class G>
    constexpr expected(unexpected<G>&& u) : has_(false) { construct_error(std::move(u).error()); }

    template <class... Args>
    constexpr explicit expected(in_place_t, Args&&... args) : has_(true) { construct_value(std::forward<Args>(args)...); }
    template <class... Args>
    constexpr explicit expected(unexpect_t, Args&&... args) : has_(false) { construct_error(std::forward<Args>(args)...); }

    constexpr expected(const expected& o) : has_(o.has_) {
        if (has_) construct_value(o.val_); else construct_error(o.err_);
    }
    // The source keeps its `has_`, so it still owns a moved-from value or error that its own
    // destructor will destroy.
    constexpr expected(expected&& o) noexcept(is_nothrow_move_constructible_v<T> && is_nothrow_move_constructible_v<E>)
        : has_(o.has_) {
        if (has_) construct_value(std::move(o.val_)); else construct_error(std::move(o.err_));
    }

    constexpr expected& operator=(const expected& o) {
        // Without the self check, destroy() would end the life of the very object about to be
        // copied. destroy() also has to come before `has_` changes, because it reads the old flag
        // to pick the destructor.
        if (this != &o) { destroy(); has_ = o.has_; if (has_) construct_value(o.val_); else construct_error(o.err_); }
        return *this;
    }
    constexpr expected& operator=(expected&& o) {
        if (this != &o) { destroy(); has_ = o.has_; if (has_) construct_value(std::move(o.val_)); else construct_error(std::move(o.err_)); }
        return *this;
    }
    template <class U = T>
        requires(!is_same_v<remove_cvref_t<U>, expected> && is_constructible_v<T, U>)
    constexpr expected& operator=(U&& v) {
        destroy(); has_ = true; construct_value(std::forward<U>(v)); return *this;
    }
    template <class G>
    constexpr expected& operator=(const unexpected<G>& u) {
        destroy(); has_ = false; construct_error(u.error()); return *this;
    }
    template <class G>
    constexpr expected& operator=(unexpected<G>&& u) {
        destroy(); has_ = false; construct_error(std::move(u).error()); return *this;
    }

    constexpr ~expected() { destroy(); }

    // Replaces whichever member is alive, value or error, and returns a reference to the new
    // value.
    template <class... Args>
    constexpr T& emplace(Args&&... args) { destroy(); has_ = true; construct_value(std::forward<Args>(args)...); return val_; }

    constexpr bool has_value() const noexcept { return has_; }
    constexpr explicit operator bool() const noexcept { return has_; }

    // The arrow and star operators do not look at `has_`. Callers must test it first, since
    // reading the member that is not alive is undefined; `value()` is the checked way.
    constexpr const T* operator->() const noexcept { return std::addressof(val_); }
    constexpr T* operator->() noexcept { return std::addressof(val_); }
    constexpr const T& operator*() const& noexcept { return val_; }
    constexpr T& operator*() & noexcept { return val_; }
    constexpr T&& operator*() && noexcept { return std::move(val_); }

    constexpr const T& value() const& { check(); return val_; }
    constexpr T& value() & { check(); return val_; }
    constexpr T&& value() && { check(); return std::move(val_); }

    // Precondition: `has_` is false. Nothing here checks it.
    constexpr const E& error() const& noexcept { return err_; }
    constexpr E& error() & noexcept { return err_; }
    constexpr E&& error() && noexcept { return std::move(err_); }

    template <class U>
    constexpr T value_or(U&& d) const& { return has_ ? val_ : static_cast<T>(std::forward<U>(d)); }
    // Moves the value out but leaves `has_` true, so the object then holds a moved-from value. On
    // an error the fallback is converted to T: value_or(5) on a failed expected<int, E> gives 5.
    template <class U>
    constexpr T value_or(U&& d) && { return has_ ? std::move(val_) : static_cast<T>(std::forward<U>(d)); }

private:
    template <class... A>
    constexpr void construct_value(A&&... a) { std::construct_at(std::addressof(val_), std::forward<A>(a)...); }
    template <class... A>
    constexpr void construct_error(A&&... a) { std::construct_at(std::addressof(err_), std::forward<A>(a)...); }
    // Leaves the storage with no live object, so a construct call must follow unless the whole
    // object is going away.
    constexpr void destroy() {
        if (has_) std::destroy_at(std::addressof(val_)); else std::destroy_at(std::addressof(err_));
    }
    // The error is copied into the exception even when called from the rvalue `value()`, so this
    // object keeps its own.
    constexpr void check() const { if (!has_) throw bad_expected_access<E>(err_); }

    // An anonymous union neither constructs nor destroys its members by itself, which is why
    // construct_at and destroy_at are called by hand.
    union {
        T val_;
        E err_;
    };
    bool has_;
};

// Success carries no data here, so the union holds a live object only while `has_` is false. Every
// copy, move and destroy therefore acts on the error alone.
template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    constexpr expected() noexcept : has_(true) {}
    constexpr explicit expected(in_place_t) noexcept : has_(true) {}
    template <class G>
    constexpr expected(const unexpected<G>& u) : has_(false) { std::construct_at(std::addressof(err_), u.error()); }
    template <class G>
    constexpr expected(unexpected<G>&& u) : has_(false) { std::construct_at(std::addressof(err_), std::move(u).error()); }
    template <class... Args>
    constexpr explicit expected(unexpect_t, Args&&... args) : has_(false) {
        std::construct_at(std::addressof(err_), std::forward<Args>(args)...);
    }

    constexpr expected(const expected& o) : has_(o.has_) { if (!has_) std::construct_at(std::addressof(err_), o.err_); }
    constexpr expected(expected&& o) noexcept : has_(o.has_) {
        if (!has_) std::construct_at(std::addressof(err_), std::move(o.err_));
    }
    constexpr expected& operator=(const expected& o) {
        if (this != &o) { destroy(); has_ = o.has_; if (!has_) std::construct_at(std::addressof(err_), o.err_); }
        return *this;
    }
    constexpr expected& operator=(expected&& o) {
        if (this != &o) { destroy(); has_ = o.has_; if (!has_) std::construct_at(std::addressof(err_), std::move(o.err_)); }
        return *this;
    }
    template <class G>
    constexpr expected& operator=(unexpected<G>&& u) {
        destroy(); has_ = false; std::construct_at(std::addressof(err_), std::move(u).error()); return *this;
    }
    template <class G>
    constexpr expected& operator=(const unexpected<G>& u) {
        destroy(); has_ = false; std::construct_at(std::addressof(err_), u.error()); return *this;
    }

    constexpr ~expected() { destroy(); }

    // Turns an error into success; on an object that already succeeded it changes nothing.
    constexpr void emplace() noexcept { destroy(); has_ = true; }
    constexpr bool has_value() const noexcept { return has_; }
    constexpr explicit operator bool() const noexcept { return has_; }
    constexpr void operator*() const noexcept {}
    // Returns nothing on success, so calling it serves only to throw when there is an error.
    constexpr void value() const { if (!has_) throw bad_expected_access<E>(err_); }

    constexpr const E& error() const& noexcept { return err_; }
    constexpr E& error() & noexcept { return err_; }
    constexpr E&& error() && noexcept { return std::move(err_); }

private:
    constexpr void destroy() { if (!has_) std::destroy_at(std::addressof(err_)); }

    union {
        E err_;
    };
    bool has_;
};

} // namespace std

#endif
