#pragma once

// A fake window shell for the core's tests: it records what it is asked and answers what the test
// tells it. Events emitted by the code under test are recorded; events the test delivers run the
// registered listeners on the calling thread.

#include "shell/shell_handle.h"

#include <condition_variable>
#include <deque>
#include <vector>

namespace tolvek::testing {

class FakeWindow final : public Window {
public:
    explicit FakeWindow(std::string label)
        : m_label(std::move(label))
    {
    }

    std::string label() const override { return m_label; }
    std::expected<void, std::string> navigate(std::string const& url) override;
    std::expected<void, std::string> unminimize() override;
    std::expected<void, std::string> set_focus() override;
    std::expected<void, std::string> set_badge_count(std::optional<std::int64_t> count) override;
    std::expected<bool, std::string> is_focused() override;

    // What the window was asked, in order: "navigate <url>", "unminimize", "focus", "badge <n|none>".
    std::vector<std::string> messages() const;
    void set_focused(std::expected<bool, std::string> answer);
    int focus_queries() const;

private:
    std::string m_label;
    mutable std::mutex m_lock;
    std::vector<std::string> m_messages;
    std::expected<bool, std::string> m_focused { true };
    int m_focus_queries { 0 };
};

class FakeShell final : public ShellHandle {
public:
    struct Emitted {
        std::string event;
        std::string payload;
    };

    FakeShell();

    std::expected<std::filesystem::path, std::string> app_data_dir() const override;
    std::expected<std::filesystem::path, std::string> resource_dir() const override;
    void listen(std::string const& event, EventHandler handler, OverflowHandler overflow = {}) override;
    std::expected<void, std::string> emit(std::string const& event, std::string payload_json) override;
    std::shared_ptr<Window> window(std::string_view label) override;
    bool message_dialog(MessageDialogRequest const& request) override;
    std::optional<std::filesystem::path> pick_folder() override;
    std::expected<void, std::string> open_url(std::string const& url) override;
    std::expected<void, std::string> reveal_item(std::filesystem::path const& path) override;

    // --- set-up by the test ---
    void set_app_data_dir(std::expected<std::filesystem::path, std::string> dir);
    void set_resource_dir(std::expected<std::filesystem::path, std::string> dir);
    // Makes (or removes) the main window; it exists from construction.
    void set_main_window(bool present);
    std::shared_ptr<FakeWindow> fake_main_window();
    // Answers of the next dialogs, in order; when none is queued the default answer is used.
    void queue_dialog_answer(bool confirm);
    void set_default_dialog_answer(bool confirm);
    // Called on the dialog's thread before it answers (to block, count or check concurrency).
    void set_dialog_hook(std::function<void(MessageDialogRequest const&)> hook);
    void queue_picker_answer(std::optional<std::filesystem::path> answer);
    void set_picker_hook(std::function<void()> hook);
    // Emits fail with this text while set.
    void set_emit_failure(std::optional<std::string> error);
    // Called for every emit after it is recorded (on the emitting thread).
    void set_emit_hook(std::function<void(Emitted const&)> hook);
    // Called on the caller's thread each time app_data_dir is asked, before it answers.
    void set_app_data_dir_hook(std::function<void()> hook);
    void set_open_result(std::expected<void, std::string> result);
    void set_reveal_result(std::expected<void, std::string> result);

    // --- what happened ---
    // Runs the listeners of the event with the payload on the calling thread.
    void deliver(std::string const& event, std::string const& payload);
    // As the window shell does with a payload that finds no room to wait: runs each listener's
    // overflow handler on the calling thread.
    void deliver_without_room(std::string const& event, std::string const& payload);
    bool has_listener(std::string const& event) const;
    std::vector<Emitted> emitted() const;
    // Waits until at least n events have been emitted (false on time-out).
    bool wait_for_emits(std::size_t n, std::chrono::milliseconds timeout);
    std::vector<MessageDialogRequest> dialogs() const;
    int picker_calls() const;
    std::vector<std::string> opened_urls() const;
    std::vector<std::filesystem::path> revealed() const;

private:
    mutable std::mutex m_lock;
    std::condition_variable m_emit_cv;
    std::expected<std::filesystem::path, std::string> m_app_data_dir { std::unexpected("no app data folder") };
    std::expected<std::filesystem::path, std::string> m_resource_dir { std::unexpected("no resource folder") };
    struct Listener {
        EventHandler handler;
        OverflowHandler overflow;
    };
    std::unordered_map<std::string, std::vector<Listener>> m_listeners;
    // A copy, so that listeners run without the lock.
    std::vector<Listener> listeners_of(std::string const& event) const;
    std::vector<Emitted> m_emitted;
    std::optional<std::string> m_emit_failure;
    std::function<void(Emitted const&)> m_emit_hook;
    std::function<void()> m_app_data_dir_hook;
    std::shared_ptr<FakeWindow> m_main_window;
    std::deque<bool> m_dialog_answers;
    bool m_default_dialog_answer { false };
    std::function<void(MessageDialogRequest const&)> m_dialog_hook;
    std::vector<MessageDialogRequest> m_dialogs;
    std::deque<std::optional<std::filesystem::path>> m_picker_answers;
    std::function<void()> m_picker_hook;
    int m_picker_calls { 0 };
    std::vector<std::string> m_opened;
    std::vector<std::filesystem::path> m_revealed;
    std::expected<void, std::string> m_open_result {};
    std::expected<void, std::string> m_reveal_result {};
};

} // namespace tolvek::testing
