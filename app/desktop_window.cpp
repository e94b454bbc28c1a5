// The native window, built as a module of its own: the bot loads it (and with it GTK
// and WebKitGTK, about 25 MB) only when it opens the window, so browser and hosted
// mode never map a desktop toolkit. app/window_loader.cpp is the other side.
#include "app/desktop_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace orvik::app {

namespace fs = std::filesystem;

namespace {

// The page's text is not selectable, as in a native application.
constexpr const char* NO_SELECT_CSS = "html, body { -webkit-user-select: none; user-select: none; }";

gboolean on_key(GtkWidget*, GdkEventKey* ev, gpointer data) {
    auto* view = WEBKIT_WEB_VIEW(data);
    if (!(ev->state & GDK_CONTROL_MASK)) return FALSE;
    double z = webkit_web_view_get_zoom_level(view);
    switch (ev->keyval) {
        case GDK_KEY_plus:
        case GDK_KEY_equal:
        case GDK_KEY_KP_Add: webkit_web_view_set_zoom_level(view, std::min(z * 1.1, 5.0)); return TRUE;
        case GDK_KEY_minus:
        case GDK_KEY_KP_Subtract: webkit_web_view_set_zoom_level(view, std::max(z / 1.1, 0.25)); return TRUE;
        case GDK_KEY_0:
        case GDK_KEY_KP_0: webkit_web_view_set_zoom_level(view, 1.0); return TRUE;
        default: return FALSE;
    }
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* ev, gpointer data) {
    if (!(ev->state & GDK_CONTROL_MASK)) return FALSE;
    auto* view = WEBKIT_WEB_VIEW(data);
    double z = webkit_web_view_get_zoom_level(view);
    if (ev->direction == GDK_SCROLL_UP) webkit_web_view_set_zoom_level(view, std::min(z * 1.1, 5.0));
    else if (ev->direction == GDK_SCROLL_DOWN) webkit_web_view_set_zoom_level(view, std::max(z / 1.1, 0.25));
    else return FALSE;
    return TRUE;
}

}  // namespace

// Runs on the window's own thread, from its main loop; until that loop runs (the close
// was asked for while the window was still being built) it waits for it.
gboolean quit_when_running(gpointer) {
    if (gtk_main_level() == 0) return G_SOURCE_CONTINUE;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

WindowResult show_window(const std::string& url, const std::optional<fs::path>& icon, std::string& error) {
    if (!gtk_init_check(nullptr, nullptr)) {
        error = "no display available for the native window";
        return WindowResult::no_component;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) {
        error = "failed to create native window";
        return WindowResult::create_failed;
    }
    gtk_window_set_title(GTK_WINDOW(window), WINDOW_TITLE);
    gtk_window_set_default_size(GTK_WINDOW(window), DEFAULT_WIDTH, DEFAULT_HEIGHT);
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    GdkGeometry geometry{};
    geometry.min_width = MIN_WIDTH;
    geometry.min_height = MIN_HEIGHT;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    GdkRGBA bg;
    gdk_rgba_parse(&bg, DARK_BG);
    if (icon) gtk_window_set_icon_from_file(GTK_WINDOW(window), icon->c_str(), nullptr);

    // The chart library refuses the "C" locale some systems report: ask for en-US.
    WebKitWebContext* context = webkit_web_context_get_default();
    const gchar* languages[] = {"en-US", nullptr};
    webkit_web_context_set_preferred_languages(context, languages);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserStyleSheet* sheet =
        webkit_user_style_sheet_new(NO_SELECT_CSS, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                    WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, sheet);
    webkit_user_style_sheet_unref(sheet);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    if (!view) {
        gtk_widget_destroy(window);
        error = "failed to create native window";
        return WindowResult::create_failed;
    }
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_zoom_text_only(settings, FALSE);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), view);
    g_signal_connect(view, "scroll-event", G_CALLBACK(on_scroll), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    gtk_widget_show_all(window);
    gtk_main();
    return WindowResult::closed;
}

}  // namespace orvik::app

// Closes the window from any thread: the main loop quits as when the user closes it.
extern "C" __attribute__((visibility("default"))) void orvik_close_native_window() {
    g_idle_add(orvik::app::quit_when_running, nullptr);
}

extern "C" __attribute__((visibility("default"))) int orvik_run_native_window(const char* url, const char* icon,
                                                                              char* error, std::size_t error_size) {
    std::string why;
    std::optional<std::filesystem::path> icon_path;
    if (icon && *icon) icon_path = icon;
    const auto result = orvik::app::show_window(url, icon_path, why);
    if (error && error_size) {
        const std::size_t n = std::min(why.size(), error_size - 1);
        why.copy(error, n);
        error[n] = '\0';
    }
    return static_cast<int>(result);
}
