// The smallest window that shows a page: one GtkWindow holding one WebKitWebView with the default
// settings and context, loading the address given. Nothing else (no user scripts, no message
// handler, no listeners). The baseline bench/window_memory.sh measures the shell against.
//
//   bench_window_memory_minimal <url> [width height]

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s <url> [width height]\n", argv[0]);
        return 2;
    }
    gtk_init(nullptr, nullptr);
    int width = argc == 4 ? std::atoi(argv[2]) : 1280;
    int height = argc == 4 ? std::atoi(argv[3]) : 840;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_main();
    return 0;
}
