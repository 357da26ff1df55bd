#pragma once

// Crossing to the GTK main loop. Work is always queued on the default main context, never run on
// the calling thread (g_main_context_invoke would run it right there when called from another
// thread before the loop has started). After the loop has ended, posted work is dropped and
// waiting callers get no answer.

#include <functional>
#include <future>
#include <optional>

namespace tolvek::gtk {

// Records the calling thread as the main thread. Call once, before the loop runs. Until then the
// process's first thread counts as the main thread.
void mark_main_thread();
bool on_main_thread();

// Marks the loop as ended (main thread): later posts fail, and posted work that has not run yet is
// dropped at once, so callers waiting on it return with no answer.
void mark_main_loop_ended();
bool main_loop_ended();

// Queues `work` for the main loop. False when it cannot be queued (the loop has ended). `work`
// must not throw; a fault inside it is caught and written to standard error.
bool post_to_main(std::function<void()> work);

// Runs `work` on the main loop and waits for the value it hands to its promise (work may answer
// later, from a signal handler). None when called on the main thread (that would deadlock), when
// the loop has ended, or when the promise is dropped unanswered.
template <class T>
std::optional<T> wait_on_main(std::function<void(std::shared_ptr<std::promise<T>>)> work)
{
    if (on_main_thread())
        return std::nullopt;
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    if (!post_to_main([promise = std::move(promise), work = std::move(work)]() mutable { work(std::move(promise)); }))
        return std::nullopt;
    try {
        return answer.get();
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace tolvek::gtk
