#pragma once

// A value behind a lock that remembers an internal fault: when an exception unwinds out of a
// scope that holds the lock, the value is marked failed for good. Readers then decide what a
// failed value means (usually: act as if empty and change nothing).

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace tolvek {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value)
        : m_value(std::move(value))
    {
    }

    class Lock {
    public:
        explicit Lock(Guarded& owner)
            : m_owner(owner)
            , m_lock(owner.m_mutex)
            , m_exceptions_on_entry(std::uncaught_exceptions())
        {
        }
        ~Lock()
        {
            if (std::uncaught_exceptions() > m_exceptions_on_entry)
                m_owner.m_failed = true;
        }
        Lock(Lock const&) = delete;
        Lock& operator=(Lock const&) = delete;

        bool failed() const { return m_owner.m_failed; }
        T& operator*() { return m_owner.m_value; }
        T* operator->() { return &m_owner.m_value; }

    private:
        Guarded& m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions_on_entry;
    };

    // Locks the value whether or not it is marked failed; check failed() before trusting it.
    Lock lock() { return Lock(*this); }

    // Runs fn on the value under the lock; none when the value is marked failed (fn is not run).
    template <class Fn>
    auto with(Fn&& fn) -> std::optional<decltype(fn(std::declval<T&>()))>
    {
        Lock held(*this);
        if (held.failed())
            return std::nullopt;
        return std::forward<Fn>(fn)(*held);
    }

    // Marks the value failed, as if a fault had unwound while the lock was held.
    void mark_failed()
    {
        std::lock_guard lock(m_mutex);
        m_failed = true;
    }

private:
    std::mutex m_mutex;
    T m_value {};
    bool m_failed { false };
};

} // namespace tolvek
