// The program's entry: standard descriptors and SIGPIPE, the application context on a thread of its
// own, the single-instance guard, the GTK window shell and its event loop.

#include "main/app_context.h"
#include "main/capability.h"
#include "main/main_window.h"
#include "main/second_instance.h"
#include "main/setup_shell.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/shell_app.h"
#include "shell/gtk/single_instance.h"

#include <gtk/gtk.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace tolvek;

// Same value as INTERNAL_FAULT_EXIT_STATUS; every internal fault ends with it.
constexpr int k_fault_status = 101;

[[noreturn]] void end_process(int status)
{
    // _exit skips atexit handlers and static destructors, so the standard streams are flushed by
    // hand first.
    std::fflush(stdout);
    std::fflush(stderr);
    // Detached threads (requests, the worker supervisor) end with the process; nothing is torn down
    // under them.
    ::_exit(status);
}

// Writes one line to standard error and never returns; used for build failures and by the
// terminate handler.
[[noreturn]] void internal_fault(std::string const& text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
    end_process(k_fault_status);
}

void open_standard_descriptors()
{
    // A descriptor is replaced only when fcntl fails with EBADF, that is, when it is closed.
    // Because open returns the lowest free descriptor, filling 0, 1 and 2 in order gives exactly
    // the closed one; any other result aborts. Later files therefore never take a standard
    // descriptor number.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int opened = ::open("/dev/null", O_RDWR);
        if (opened != fd)
            std::abort();
    }
}

// Installed with std::set_terminate. The active exception's message is appended when it derives
// from std::exception; otherwise only the bare text is reported.
void on_terminate()
{
    std::string text = "internal fault";
    if (auto error = std::current_exception()) {
        try {
            std::rethrow_exception(error);
        } catch (std::exception const& e) {
            text += std::string(": ") + e.what();
        } catch (...) {
        }
    }
    internal_fault(text);
}

// The main capability's remote URL patterns as raw text, which become the shell's page allow list;
// without that capability the list is empty.
std::vector<std::string> page_allow_list(AppContext const& context)
{
    for (auto const& capability : context.config.capabilities) {
        if (capability.identifier == MAIN_CAPABILITY)
            return capability.remote_urls;
    }
    return {};
}

std::string working_folder()
{
    std::error_code error;
    auto cwd = std::filesystem::current_path(error);
    // A failing current_path yields an empty folder instead of an exception.
    return error ? std::string() : cwd.string();
}

RunEvent to_run_event(gtk::ShellRunEvent event)
{
    switch (event) {
    case gtk::ShellRunEvent::Ready:
        return RunEvent::Ready;
    case gtk::ShellRunEvent::ExitRequested:
        return RunEvent::ExitRequested;
    case gtk::ShellRunEvent::Exit:
        return RunEvent::Exit;
    }
    // Not reached for the three enumerators; it keeps the function defined for any other value.
    return RunEvent::Ready;
}

int run(int argc, char** argv)
{
    // The context first, on a thread with a large stack.
    AppContext context = build_app_context_or_exit();

    // Building the application: a second launch hands over and ends here, before any window.
    gtk::HandOver hand_over { std::vector<std::string>(argv, argv + argc), working_folder() };
    auto instance = gtk::acquire_single_instance(context.config.identifier, hand_over);
    if (!instance)
        internal_fault("error while building Tolvek desktop: " + instance.error());
    // A second launch has passed its arguments and working folder to the first instance; it ends
    // with status 0 before GTK starts.
    if (std::holds_alternative<gtk::HandedOver>(*instance))
        end_process(0);
    // The guard lives until the process ends, because the run-event hook holds it by reference.
    auto guard = std::move(std::get<gtk::FirstInstance>(*instance).guard);

    if (!gtk_init_check(nullptr, nullptr))
        internal_fault("error while building Tolvek desktop: cannot open the display");

    gtk::ShellConfig config;
    config.app_name = context.package.name;
    config.bundle_id = context.config.identifier;
    auto const& icon = context.default_window_icon;
    config.icon_rgba.assign(icon.rgba.begin(), icon.rgba.end());
    config.icon_width = static_cast<int>(icon.width);
    config.icon_height = static_cast<int>(icon.height);
    // The grant is copied into the closure.
    config.page_may_use_events = [grant = context.main_grant](std::string_view label, std::string_view address) {
        return page_may_use_events(grant, label, address);
    };
    config.page_allow_list = page_allow_list(context);
    config.deep_link_schemes = context.config.deep_link_schemes;
    config.launch_arguments = hand_over.args;
    auto shell = gtk::GtkShell::create(std::move(config));

    // Holds the shell weakly, so this builder (kept in the hooks) does not keep the shell alive;
    // once the shell is gone it returns an error.
    WindowBuilder build_window = [weak = std::weak_ptr<gtk::GtkShell>(shell)](WindowSpec const& spec)
        -> std::expected<std::shared_ptr<Window>, std::string> {
        auto strong = weak.lock();
        if (!strong)
            return std::unexpected(std::string("the window shell is gone"));
        gtk::WebWindowOptions options;
        options.label = spec.label;
        options.url = spec.url;
        options.title = spec.title;
        options.width = spec.width;
        options.height = spec.height;
        options.min_width = spec.min_width;
        options.min_height = spec.min_height;
        options.init_script = spec.init_script;
        options.allow_navigation = spec.allow_navigation;
        options.stays_in_window = spec.stays_in_window;
        return strong->build_window(options);
    };

    ShellRef handle = shell;
    gtk::ShellAppHooks hooks;
    hooks.setup = [handle, build_window] { return setup_shell(handle, build_window); };
    // Second launches are answered from the start; what they bring waits for the main window.
    hooks.on_run_event = [handle, &guard, weak = std::weak_ptr<gtk::GtkShell>(shell)](gtk::ShellRunEvent event) {
        if (event == gtk::ShellRunEvent::Ready) {
            guard->start([weak](gtk::HandOver const& second) {
                if (auto strong = weak.lock())
                    on_second_instance(*strong, second.args, second.cwd);
            });
        }
        // Every run event, Ready included, is forwarded after the listener is started.
        on_run_event(*handle, to_run_event(event));
    };
    int status = gtk::run_shell_app(shell, std::move(hooks));
    // The event loop's status becomes the process status, without returning through main.
    end_process(status);
}

} // namespace

int main(int argc, char** argv)
{
    open_standard_descriptors();
    // Writes to a closed pipe or socket then fail with EPIPE instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::set_terminate(on_terminate);
    // Exceptions leaving run on this thread end the process with status 101.
    try {
        return run(argc, argv);
    } catch (std::exception const& e) {
        internal_fault(std::string("internal fault: ") + e.what());
    } catch (...) {
        internal_fault("internal fault");
    }
}
