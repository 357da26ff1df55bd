#include "shell/gtk/main_loop.h"

#include <glib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace tolvek::gtk {

namespace {

struct Posted {
    std::function<void()> work;
    GSource* source = nullptr;
};

std::atomic<bool> g_loop_ended { false };
std::thread::id g_main_thread_id;
std::atomic<bool> g_main_thread_known { false };

// Work queued and not yet run, each source with a reference of ours, so that the end of the loop
// can drop it (and with it the promises that callers wait on). Guards g_loop_ended changes too.
std::mutex g_pending_lock;
std::unordered_set<GSource*> g_pending;

gboolean run_posted(gpointer data)
{
    auto* posted = static_cast<Posted*>(data);
    {
        std::lock_guard lock(g_pending_lock);
        if (g_pending.erase(posted->source) != 0)
            g_source_unref(posted->source);
    }
    if (g_loop_ended.load())
        return G_SOURCE_REMOVE;
    try {
        posted->work();
    } catch (std::exception const& error) {
        std::fprintf(stderr, "fault in a main-loop task: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "fault in a main-loop task\n");
    }
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data)
{
    delete static_cast<Posted*>(data);
}

bool on_initial_thread()
{
    return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

} // namespace

void mark_main_thread()
{
    g_main_thread_id = std::this_thread::get_id();
    g_main_thread_known.store(true);
}

bool on_main_thread()
{
    // Until the loop's thread is recorded, GTK's thread is the process's first thread (main()
    // initialises GTK there), so a wait from it before the loop runs is refused, not deadlocked.
    if (!g_main_thread_known.load())
        return on_initial_thread();
    return std::this_thread::get_id() == g_main_thread_id;
}

void mark_main_loop_ended()
{
    std::unordered_set<GSource*> dropped;
    {
        std::lock_guard lock(g_pending_lock);
        g_loop_ended.store(true);
        dropped.swap(g_pending);
    }
    // Destroying a source frees its work at once: a caller waiting on it gets no answer instead of
    // waiting for a loop that will never run again.
    for (GSource* source : dropped) {
        g_source_destroy(source);
        g_source_unref(source);
    }
}

bool main_loop_ended()
{
    return g_loop_ended.load();
}

bool post_to_main(std::function<void()> work)
{
    std::lock_guard lock(g_pending_lock);
    if (g_loop_ended.load())
        return false;
    GSource* source = g_idle_source_new();
    auto* posted = new Posted { std::move(work), source };
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, posted, free_posted);
    g_pending.insert(source); // keeps the creation reference
    g_source_attach(source, g_main_context_default());
    return true;
}

} // namespace tolvek::gtk
