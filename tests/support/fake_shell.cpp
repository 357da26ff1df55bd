/*
 * Stands in for the desktop shell and its main window in tests. Each call is recorded under one
 * mutex and answered from values, queues or hooks that the test set beforehand. Hooks are copied
 * under the lock and run after it is released, so a hook may call back into the same FakeShell
 * without deadlock. Dialog and folder-picker answers are used first in, first out, and each emit
 * wakes wait_for_emits through a condition variable. The shell never calls the handlers given to
 * listen itself; a test fires them with deliver or deliver_without_room.
 */
#include "fake_shell.h"

#include <fmt/format.h>

namespace tolvek::testing {

// Records the call as a line in the message log that messages() returns, and always succeeds, as
// the other window actions below do.
std::expected<void, std::string> FakeWindow::navigate(std::string const& url)
{
    std::lock_guard lock(m_lock);
    m_messages.push_back("navigate " + url);
    return {};
}

std::expected<void, std::string> FakeWindow::unminimize()
{
    std::lock_guard lock(m_lock);
    m_messages.push_back("unminimize");
    return {};
}

std::expected<void, std::string> FakeWindow::set_focus()
{
    std::lock_guard lock(m_lock);
    m_messages.push_back("focus");
    return {};
}

std::expected<void, std::string> FakeWindow::set_badge_count(std::optional<std::int64_t> count)
{
    std::lock_guard lock(m_lock);
    // A count of 3 is logged as "badge 3", and an absent count as "badge none".
    m_messages.push_back(count ? fmt::format("badge {}", *count) : std::string("badge none"));
    return {};
}

// Every query is counted, even when the preset answer is an error, which is then returned as it
// stands.
std::expected<bool, std::string> FakeWindow::is_focused()
{
    std::lock_guard lock(m_lock);
    ++m_focus_queries;
    return m_focused;
}

std::vector<std::string> FakeWindow::messages() const
{
    std::lock_guard lock(m_lock);
    return m_messages;
}

void FakeWindow::set_focused(std::expected<bool, std::string> answer)
{
    std::lock_guard lock(m_lock);
    m_focused = std::move(answer);
}

int FakeWindow::focus_queries() const
{
    std::lock_guard lock(m_lock);
    return m_focus_queries;
}

// The main window exists from the start, so window(MAIN_WINDOW_LABEL) finds it until
// set_main_window(false).
FakeShell::FakeShell()
    : m_main_window(std::make_shared<FakeWindow>(std::string(MAIN_WINDOW_LABEL)))
{
}

std::expected<std::filesystem::path, std::string> FakeShell::app_data_dir() const
{
    std::function<void()> hook;
    // Overwritten under the lock, so the caller gets the directory as it stood before the hook
    // ran. A hook that calls set_app_data_dir changes only later calls.
    std::expected<std::filesystem::path, std::string> answer { std::unexpected(std::string()) };
    {
        std::lock_guard lock(m_lock);
        hook = m_app_data_dir_hook;
        answer = m_app_data_dir;
    }
    // Outside the lock, so that a hook may hold many callers at once.
    if (hook)
        hook();
    return answer;
}

std::expected<std::filesystem::path, std::string> FakeShell::resource_dir() const
{
    std::lock_guard lock(m_lock);
    return m_resource_dir;
}

void FakeShell::listen(std::string const& event, EventHandler handler, OverflowHandler overflow)
{
    std::lock_guard lock(m_lock);
    m_listeners[event].push_back(Listener { std::move(handler), std::move(overflow) });
}

std::expected<void, std::string> FakeShell::emit(std::string const& event, std::string payload_json)
{
    std::function<void(Emitted const&)> hook;
    Emitted emitted { event, std::move(payload_json) };
    {
        std::lock_guard lock(m_lock);
        // A failing emit returns before recording, so it never shows in emitted() and never wakes
        // a waiter.
        if (m_emit_failure)
            return std::unexpected(*m_emit_failure);
        m_emitted.push_back(emitted);
        hook = m_emit_hook;
    }
    // Notified after the lock is released, so woken waiters can take it at once and see the new
    // entry.
    m_emit_cv.notify_all();
    if (hook)
        hook(emitted);
    return {};
}

std::shared_ptr<Window> FakeShell::window(std::string_view label)
{
    std::lock_guard lock(m_lock);
    // Only the main window's label matches; any other label, or any label once the main window is
    // removed, gives nullptr.
    if (m_main_window && label == m_main_window->label())
        return m_main_window;
    return nullptr;
}

bool FakeShell::message_dialog(MessageDialogRequest const& request)
{
    std::function<void(MessageDialogRequest const&)> hook;
    {
        std::lock_guard lock(m_lock);
        m_dialogs.push_back(request);
        hook = m_dialog_hook;
    }
    if (hook)
        hook(request);
    // Taken again after the hook, so a hook may queue the answer for this very dialog. With true
    // then false queued and a default of false, three dialogs get true, false, false.
    std::lock_guard lock(m_lock);
    if (m_dialog_answers.empty())
        return m_default_dialog_answer;
    bool answer = m_dialog_answers.front();
    m_dialog_answers.pop_front();
    return answer;
}

std::optional<std::filesystem::path> FakeShell::pick_folder()
{
    std::function<void()> hook;
    {
        std::lock_guard lock(m_lock);
        // Counted before the hook runs, so a hook already sees this call in picker_calls().
        ++m_picker_calls;
        hook = m_picker_hook;
    }
    if (hook)
        hook();
    std::lock_guard lock(m_lock);
    // An empty queue answers like a cancelled picker; a queued nullopt does the same.
    if (m_picker_answers.empty())
        return std::nullopt;
    auto answer = m_picker_answers.front();
    m_picker_answers.pop_front();
    return answer;
}

std::expected<void, std::string> FakeShell::open_url(std::string const& url)
{
    std::lock_guard lock(m_lock);
    // The URL is recorded even when the preset result is a failure.
    m_opened.push_back(url);
    return m_open_result;
}

std::expected<void, std::string> FakeShell::reveal_item(std::filesystem::path const& path)
{
    std::lock_guard lock(m_lock);
    m_revealed.push_back(path);
    return m_reveal_result;
}

void FakeShell::set_app_data_dir(std::expected<std::filesystem::path, std::string> dir)
{
    std::lock_guard lock(m_lock);
    m_app_data_dir = std::move(dir);
}

void FakeShell::set_resource_dir(std::expected<std::filesystem::path, std::string> dir)
{
    std::lock_guard lock(m_lock);
    m_resource_dir = std::move(dir);
}

void FakeShell::set_main_window(bool present)
{
    std::lock_guard lock(m_lock);
    // Removing drops the shell's reference, so later window() calls get nullptr. Adding again
    // makes a fresh window with an empty log, while a present window is kept as it is.
    if (!present)
        m_main_window.reset();
    else if (!m_main_window)
        m_main_window = std::make_shared<FakeWindow>(std::string(MAIN_WINDOW_LABEL));
}

std::shared_ptr<FakeWindow> FakeShell::fake_main_window()
{
    std::lock_guard lock(m_lock);
    return m_main_window;
}

void FakeShell::queue_dialog_answer(bool confirm)
{
    std::lock_guard lock(m_lock);
    m_dialog_answers.push_back(confirm);
}

void FakeShell::set_default_dialog_answer(bool confirm)
{
    std::lock_guard lock(m_lock);
    m_default_dialog_answer = confirm;
}

void FakeShell::set_dialog_hook(std::function<void(MessageDialogRequest const&)> hook)
{
    std::lock_guard lock(m_lock);
    m_dialog_hook = std::move(hook);
}

void FakeShell::queue_picker_answer(std::optional<std::filesystem::path> answer)
{
    std::lock_guard lock(m_lock);
    m_picker_answers.push_back(std::move(answer));
}

void FakeShell::set_picker_hook(std::function<void()> hook)
{
    std::lock_guard lock(m_lock);
    m_picker_hook = std::move(hook);
}

void FakeShell::set_emit_failure(std::optional<std::string> error)
{
    std::lock_guard lock(m_lock);
    m_emit_failure = std::move(error);
}

void FakeShell::set_emit_hook(std::function<void(Emitted const&)> hook)
{
    std::lock_guard lock(m_lock);
    m_emit_hook = std::move(hook);
}

void FakeShell::set_app_data_dir_hook(std::function<void()> hook)
{
    std::lock_guard lock(m_lock);
    m_app_data_dir_hook = std::move(hook);
}

void FakeShell::set_open_result(std::expected<void, std::string> result)
{
    std::lock_guard lock(m_lock);
    m_open_result = std::move(result);
}

void FakeShell::set_reveal_result(std::expected<void, std::string> result)
{
    std::lock_guard lock(m_lock);
    m_reveal_result = std::move(result);
}

std::vector<FakeShell::Listener> FakeShell::listeners_of(std::string const& event) const
{
    std::lock_guard lock(m_lock);
    auto it = m_listeners.find(event);
    // Returns a copy, so handlers run without the lock and may call listen for the same event
    // without changing this pass.
    return it == m_listeners.end() ? std::vector<Listener> {} : it->second;
}

void FakeShell::deliver(std::string const& event, std::string const& payload)
{
    // Handlers run in the order they were registered, each with the same payload.
    for (auto& listener : listeners_of(event))
        listener.handler(payload);
}

void FakeShell::deliver_without_room(std::string const& event, std::string const& payload)
{
    for (auto& listener : listeners_of(event)) {
        // Listeners registered without an overflow handler are skipped here.
        if (!listener.overflow)
            continue;
        listener.overflow(payload);
    }
}

bool FakeShell::has_listener(std::string const& event) const
{
    std::lock_guard lock(m_lock);
    return m_listeners.contains(event);
}

std::vector<FakeShell::Emitted> FakeShell::emitted() const
{
    std::lock_guard lock(m_lock);
    return m_emitted;
}

bool FakeShell::wait_for_emits(std::size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_lock);
    // Counts every emit since the shell was made, not only new ones: n of 0 is met at once. Gives
    // false when the timeout passes first.
    return m_emit_cv.wait_for(lock, timeout, [&] { return m_emitted.size() >= n; });
}

std::vector<MessageDialogRequest> FakeShell::dialogs() const
{
    std::lock_guard lock(m_lock);
    return m_dialogs;
}

int FakeShell::picker_calls() const
{
    std::lock_guard lock(m_lock);
    return m_picker_calls;
}

std::vector<std::string> FakeShell::opened_urls() const
{
    std::lock_guard lock(m_lock);
    return m_opened;
}

std::vector<std::filesystem::path> FakeShell::revealed() const
{
    std::lock_guard lock(m_lock);
    return m_revealed;
}

} // namespace tolvek::testing
