// std::expected for the fuzz build only. clang 14 cannot use libstdc++ 12's <expected> (it needs
// newer concepts support), so the fuzz build force-includes this header into every C++ file; it
// supplies the subset of C++23 std::expected the program uses (no monadic operations, like GCC
// 12). With a complete <expected> it adds nothing.
#pragma once

#include <expected>

#if !defined(__cpp_lib_expected)

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

// Wraps an error so that expected's constructors and assignments can tell it apart from a value;
// the error is stored by value in m_error.
template <class E>
class unexpected {
public:
    // The constraint keeps this overload from taking over copying, moving or the in_place_t tag,
    // which the next constructor handles. It is explicit, so a bare error never turns into an
    // unexpected by itself.
    template <class G = E>
        requires(!is_same_v<remove_cvref_t<G>, unexpected> && !is_same_v<remove_cvref_t<G>, in_place_t>
            && is_constructible_v<E, G>)
    constexpr explicit unexpected(G&& error)
        : m_error(std::forward<G>(error))
    {
    }
    template <class... Args>
    constexpr explicit unexpected(in_place_t, Args&&... args)
        : m_error(std::forward<Args>(args)...)
    {
    }

    // The four overloads keep the value category: on an rvalue unexpected, error() hands out an
    // rvalue, so expected's rvalue constructor and assignment move the error instead of copying
    // it.
    constexpr E const& error() const& noexcept { return m_error; }
    constexpr E& error() & noexcept { return m_error; }
    constexpr E const&& error() const&& noexcept { return std::move(m_error); }
    constexpr E&& error() && noexcept { return std::move(m_error); }

    // Errors of different types compare through their own ==, so G only needs to be comparable
    // with E.
    template <class G>
    friend constexpr bool operator==(unexpected const& x, unexpected<G> const& y)
    {
        return x.error() == y.error();
    }

private:
    E m_error;
};

// The parameter is taken by value, so it decays: unexpected("bad") deduces unexpected<char
// const*>, not an array type.
template <class E>
unexpected(E) -> unexpected<E>;

// The explicit default constructor stops a bare {} from converting to this tag, so the unexpect
// constructors are chosen only when the tag is named.
struct unexpect_t {
    explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect {};

template <class E>
class bad_expected_access;

// Common base for every error type, so one catch of bad_expected_access<void> (or std::exception)
// catches them all; what() is fixed text.
template <>
class bad_expected_access<void> : public exception {
public:
    char const* what() const noexcept override { return "bad access to std::expected without expected value"; }
};

// Thrown by value() when an error is held. It carries its own copy of that error, made from the
// lvalue error() in check().
template <class E>
class bad_expected_access : public bad_expected_access<void> {
public:
    explicit bad_expected_access(E error)
        : m_error(std::move(error))
    {
    }
    E const& error() const& noexcept { return m_error; }
    E& error() & noexcept { return m_error; }

private:
    E m_error;
};

namespace expected_compat_detail {
// Used in constraints to keep unexpected<...> out of the value constructor and value assignment,
// so it always reaches the error overloads.
template <class T>
struct is_unexpected : false_type { };
template <class E>
struct is_unexpected<unexpected<E>> : true_type { };
}

// Holds either the value (variant index 0) or the error (index 1). Every access picks the
// alternative by index, never by type, so T and E may even be the same type; has_value() is just
// index() == 0.
template <class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;
    using unexpected_type = unexpected<E>;

    // Starts out holding a value-initialised T, so T must be default-constructible.
    constexpr expected()
        : m_storage(in_place_index<0>)
    {
    }
    constexpr expected(expected const&) = default;
    constexpr expected(expected&&) = default;
    constexpr expected& operator=(expected const&) = default;
    constexpr expected& operator=(expected&&) = default;

    // explicit(!is_convertible_v<U, T>) lets expected<std::string, int> e = "x"; compile, but
    // needs direct initialisation for types that T only constructs explicitly.
    template <class U = T>
        requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t>
            && !is_same_v<remove_cvref_t<U>, unexpect_t> && !expected_compat_detail::is_unexpected<remove_cvref_t<U>>::value
            && is_constructible_v<T, U>)
    constexpr explicit(!is_convertible_v<U, T>) expected(U&& value)
        : m_storage(in_place_index<0>, std::forward<U>(value))
    {
    }
    template <class G>
        requires is_constructible_v<E, G const&>
    constexpr explicit(!is_convertible_v<G const&, E>) expected(unexpected<G> const& error)
        : m_storage(in_place_index<1>, error.error())
    {
    }
    template <class G>
        requires is_constructible_v<E, G>
    constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& error)
        : m_storage(in_place_index<1>, std::move(error.error()))
    {
    }
    template <class... Args>
    constexpr explicit expected(in_place_t, Args&&... args)
        : m_storage(in_place_index<0>, std::forward<Args>(args)...)
    {
    }
    template <class... Args>
    constexpr explicit expected(unexpect_t, Args&&... args)
        : m_storage(in_place_index<1>, std::forward<Args>(args)...)
    {
    }

    // emplace<0> destroys whatever is held first, whether value or error, then builds the new
    // value in its place.
    template <class U = T>
        requires(!is_same_v<remove_cvref_t<U>, expected> && !expected_compat_detail::is_unexpected<remove_cvref_t<U>>::value
            && is_constructible_v<T, U>)
    constexpr expected& operator=(U&& value)
    {
        m_storage.template emplace<0>(std::forward<U>(value));
        return *this;
    }
    template <class G>
    constexpr expected& operator=(unexpected<G> const& error)
    {
        m_storage.template emplace<1>(error.error());
        return *this;
    }
    template <class G>
    constexpr expected& operator=(unexpected<G>&& error)
    {
        m_storage.template emplace<1>(std::move(error.error()));
        return *this;
    }
    template <class... Args>
    constexpr T& emplace(Args&&... args)
    {
        return m_storage.template emplace<0>(std::forward<Args>(args)...);
    }

    constexpr bool has_value() const noexcept { return m_storage.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    // These accessors do no check. They are noexcept, so calling one while an error is held makes
    // std::get throw bad_variant_access, and that ends the program through std::terminate. The
    // precondition is has_value().
    constexpr T const* operator->() const noexcept { return &std::get<0>(m_storage); }
    constexpr T* operator->() noexcept { return &std::get<0>(m_storage); }
    constexpr T const& operator*() const& noexcept { return std::get<0>(m_storage); }
    constexpr T& operator*() & noexcept { return std::get<0>(m_storage); }
    constexpr T const&& operator*() const&& noexcept { return std::move(std::get<0>(m_storage)); }
    constexpr T&& operator*() && noexcept { return std::move(std::get<0>(m_storage)); }

    // Unlike operator*, value() checks first and reports a held error as bad_expected_access<E>.
    constexpr T const& value() const&
    {
        check();
        return **this;
    }
    constexpr T& value() &
    {
        check();
        return **this;
    }
    constexpr T&& value() &&
    {
        check();
        return std::move(**this);
    }

    // The precondition is !has_value(); otherwise std::get throws inside a noexcept function and
    // the program terminates.
    constexpr E const& error() const& noexcept { return std::get<1>(m_storage); }
    constexpr E& error() & noexcept { return std::get<1>(m_storage); }
    constexpr E&& error() && noexcept { return std::move(std::get<1>(m_storage)); }

    // The const& overload copies the held value and the && overload moves it. The fallback goes
    // through static_cast<T>, so an explicit conversion is enough, e.g. value_or(0) for
    // expected<long, E>.
    template <class U>
    constexpr T value_or(U&& fallback) const&
    {
        return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U>
    constexpr T value_or(U&& fallback) &&
    {
        return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
    }

    // Delegates to variant::swap, which also handles one side holding a value while the other
    // holds an error.
    constexpr void swap(expected& other) { m_storage.swap(other.m_storage); }

    // Equal only when both hold values that compare equal, or both hold errors that compare equal;
    // a value never equals an error. The void-T2 case is left to its own specialization.
    template <class T2, class E2>
        requires(!is_void_v<T2>)
    friend constexpr bool operator==(expected const& x, expected<T2, E2> const& y)
    {
        if (x.has_value() != y.has_value())
            return false;
        return x.has_value() ? bool(*x == *y) : bool(x.error() == y.error());
    }
    // Comparing with a plain value gives false whenever an error is held. The constraint sends
    // unexpected arguments to the overload below instead.
    template <class T2>
        requires(!expected_compat_detail::is_unexpected<T2>::value)
    friend constexpr bool operator==(expected const& x, T2 const& value)
    {
        return x.has_value() && bool(*x == value);
    }
    template <class E2>
    friend constexpr bool operator==(expected const& x, unexpected<E2> const& error)
    {
        return !x.has_value() && bool(x.error() == error.error());
    }

private:
    // Throws before any access, so value() never reaches std::get on the wrong alternative.
    constexpr void check() const
    {
        if (!has_value())
            throw bad_expected_access<E>(error());
    }

    variant<T, E> m_storage;
};

// For void results, monostate stands for success, so a default-constructed expected<void, E> holds
// no error.
template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;
    using unexpected_type = unexpected<E>;

    constexpr expected() noexcept = default;
    constexpr expected(expected const&) = default;
    constexpr expected(expected&&) = default;
    constexpr expected& operator=(expected const&) = default;
    constexpr expected& operator=(expected&&) = default;

    template <class G>
        requires is_constructible_v<E, G const&>
    constexpr explicit(!is_convertible_v<G const&, E>) expected(unexpected<G> const& error)
        : m_storage(in_place_index<1>, error.error())
    {
    }
    template <class G>
        requires is_constructible_v<E, G>
    constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& error)
        : m_storage(in_place_index<1>, std::move(error.error()))
    {
    }
    // The tag constructor leaves the default-constructed success alternative in place.
    constexpr explicit expected(in_place_t) noexcept { }
    template <class... Args>
    constexpr explicit expected(unexpect_t, Args&&... args)
        : m_storage(in_place_index<1>, std::forward<Args>(args)...)
    {
    }

    template <class G>
    constexpr expected& operator=(unexpected<G> const& error)
    {
        m_storage.template emplace<1>(error.error());
        return *this;
    }
    template <class G>
    constexpr expected& operator=(unexpected<G>&& error)
    {
        m_storage.template emplace<1>(std::move(error.error()));
        return *this;
    }
    // Switches to success, destroying any held error.
    constexpr void emplace() noexcept { m_storage.template emplace<0>(); }

    constexpr bool has_value() const noexcept { return m_storage.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    // Does nothing, but keeps *e valid in code that does not know whether T is void.
    constexpr void operator*() const noexcept { }
    constexpr void value() const
    {
        if (!has_value())
            throw bad_expected_access<E>(error());
    }

    constexpr E const& error() const& noexcept { return std::get<1>(m_storage); }
    constexpr E& error() & noexcept { return std::get<1>(m_storage); }
    constexpr E&& error() && noexcept { return std::move(std::get<1>(m_storage)); }

    constexpr void swap(expected& other) { m_storage.swap(other.m_storage); }

    // Two successes are always equal; two errors are equal when the errors compare equal.
    template <class E2>
    friend constexpr bool operator==(expected const& x, expected<void, E2> const& y)
    {
        if (x.has_value() != y.has_value())
            return false;
        return x.has_value() || bool(x.error() == y.error());
    }
    template <class E2>
    friend constexpr bool operator==(expected const& x, unexpected<E2> const& error)
    {
        return !x.has_value() && bool(x.error() == error.error());
    }

private:
    variant<monostate, E> m_storage;
};

} // namespace std

#endif
