#include "shell/gtk/main_loop.h"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>

namespace tolvek::gtk {

namespace {

std::atomic<bool> g_loop_ended { false };
std::thread::id g_main_thread_id;
std::atomic<bool> g_main_thread_known { false };

gboolean run_posted(gpointer data)
{
    auto* work = static_cast<std::function<void()>*>(data);
    if (g_loop_ended.load())
        return G_SOURCE_REMOVE;
    try {
        (*work)();
    } catch (std::exception const& error) {
        std::fprintf(stderr, "fault in a main-loop task: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "fault in a main-loop task\n");
    }
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data)
{
    delete static_cast<std::function<void()>*>(data);
}

} // namespace

void mark_main_thread()
{
    g_main_thread_id = std::this_thread::get_id();
    g_main_thread_known.store(true);
}

bool on_main_thread()
{
    return g_main_thread_known.load() && std::this_thread::get_id() == g_main_thread_id;
}

void mark_main_loop_ended()
{
    g_loop_ended.store(true);
}

bool main_loop_ended()
{
    return g_loop_ended.load();
}

bool post_to_main(std::function<void()> work)
{
    if (g_loop_ended.load())
        return false;
    auto* boxed = new std::function<void()>(std::move(work));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, boxed, free_posted);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    return true;
}

} // namespace tolvek::gtk
