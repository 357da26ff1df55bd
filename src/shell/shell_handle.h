#pragma once

// The only door from the system's code to the window shell. The GTK implementation lives in
// src/shell/gtk; tests use the fake in tests/support. Every member may be called from any thread
// unless its comment says otherwise.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace tolvek {

// A window and its web view, found by label. Window messages are posted to the main loop and
// never waited for; the result only says whether the message could be posted.
class Window {
public:
    virtual ~Window() = default;

    virtual std::string label() const = 0;

    virtual std::expected<void, std::string> navigate(std::string const& url) = 0;
    virtual std::expected<void, std::string> unminimize() = 0;
    virtual std::expected<void, std::string> set_focus() = 0;
    // The dock badge: a count, or none to clear it.
    virtual std::expected<void, std::string> set_badge_count(std::optional<std::int64_t> count) = 0;

    // Asks the main loop whether the window has keyboard focus and waits for the answer.
    // Must not be called on the main thread.
    virtual std::expected<bool, std::string> is_focused() = 0;
};

struct MessageDialogRequest {
    std::string title;
    std::string message;
    std::string confirm_label; // the accepting button, shown first
    std::string refuse_label;  // the cancelling button
};

class ShellHandle {
public:
    virtual ~ShellHandle() = default;

    // The per-user data folder (named after the bundle identifier) and the resource folder of the
    // installed bundle. Errors are texts; nothing is created.
    virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
    virtual std::expected<std::filesystem::path, std::string> resource_dir() const = 0;

    // Application-level event listeners. Handlers get the payload as JSON text and are called on
    // event-delivery threads, never on the main loop. A registration lasts for the process.
    //
    // Payloads wait for a delivery thread in a room of bounded size. One that finds no room is
    // not delivered; instead the listener's overflow handler, when it has one, answers it at once
    // on the thread that delivers (possibly the main loop), so that nothing of it waits: it may read
    // the payload, write a log line and emit, and must never wait for anything else.
    // A payload is valid for the call only.
    using EventHandler = std::function<void(std::string_view payload_json)>;
    using OverflowHandler = std::function<void(std::string_view payload_json)>;
    virtual void listen(std::string const& event, EventHandler handler, OverflowHandler overflow = {}) = 0;

    // Emits an event to every listening page and native listener. Fails with a text when the event
    // cannot be handed on. Never waits for the page. The payload is taken whole (move a large one
    // in), so it is not copied on its way to the page.
    virtual std::expected<void, std::string> emit(std::string const& event, std::string payload_json) = 0;

    // The window with this label, or none.
    virtual std::shared_ptr<Window> window(std::string_view label) = 0;

    // Blocking native dialogs: shown on the main loop while the calling thread waits.
    // Must not be called on the main thread.
    // True only when the confirm button was pressed.
    virtual bool message_dialog(MessageDialogRequest const& request) = 0;
    // One folder, no title, no starting folder, no filters, no parent; none when cancelled, an empty
    // path when the chosen item has no local file path.
    virtual std::optional<std::filesystem::path> pick_folder() = 0;

    // The opener. Neither call blocks the main loop; a failure to start is reported.
    virtual std::expected<void, std::string> open_url(std::string const& url) = 0;
    virtual std::expected<void, std::string> reveal_item(std::filesystem::path const& path) = 0;

    // Typed application state: one value per type, registered once and never replaced.
    // Returns false when a value of that type is already registered.
    template <class T>
    bool manage(std::shared_ptr<T> value)
    {
        std::lock_guard lock(m_state_lock);
        return m_state.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    template <class T>
    std::shared_ptr<T> try_state() const
    {
        std::lock_guard lock(m_state_lock);
        auto it = m_state.find(std::type_index(typeid(T)));
        if (it == m_state.end())
            return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex m_state_lock;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_state;
};

// The longest event payload delivered to native listeners; a longer one is dropped by its length
// alone, before anything reads it.
inline constexpr std::size_t MAX_EVENT_PAYLOAD_BYTES = 512 * 1048576;

// Entry points hold the shell by shared ownership ("a clone of the handle").
using ShellRef = std::shared_ptr<ShellHandle>;

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

// The main window, or none before it is made. Callable from any thread.
inline std::shared_ptr<Window> main_window(ShellHandle& shell)
{
    return shell.window(MAIN_WINDOW_LABEL);
}

} // namespace tolvek
