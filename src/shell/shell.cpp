// The GTK window with its WebKit view, the page's scheme and the bridge.

#include "shell/shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "app/log.h"
#include "relay/core/json_text.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/origin.h"

namespace tiltara::shell {

// RuntimeScript looks up /runtime.js in this table; the page's own files come separately, through
// WindowOptions::assets.
std::span<const EmbeddedFile> RuntimeFiles();

namespace {

using nlohmann::json;

// State shared by the GTK and WebKit callbacks, which get its address as their user data. It is a
// local of Run, so that address is valid only until Run returns.
struct Window {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // A span does not own the files; their bytes must outlive the run loop, because ServeAsset
  // streams straight from them.
  std::span<const EmbeddedFile> assets;
  // Run creates it before connecting any signal, so the callbacks use it without a null check.
  std::shared_ptr<Bridge> bridge;
  // The last mouse press on the view: a page-started move or resize continues that press.
  bool pressed = false;
  // Button, root position and time are copied from the press because gtk_window_begin_move_drag
  // needs those of the press that starts the move. They mean something only while pressed is true.
  guint button = 0;
  gdouble x_root = 0, y_root = 0;
  guint32 time = 0;
};

// Answers one request for the page's scheme. ResolveAsset chooses status, body and type; a file
// that is not found takes the same path, so the request is finished either way.
void ServeAsset(WebKitURISchemeRequest* request, gpointer data) {
  auto* w = static_cast<Window*>(data);
  AssetReply reply = ResolveAsset(w->assets, webkit_uri_scheme_request_get_uri(request));
  // The stream borrows the bytes: with a null destroy function nothing copies or frees them, so
  // reply.body has to point at storage that outlives the request.
  GInputStream* body = g_memory_input_stream_new_from_data(
      reply.body.data(), static_cast<gssize>(reply.body.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(body, static_cast<gint64>(reply.body.size()));
  webkit_uri_scheme_response_set_status(response, reply.status,
                                        reply.status == 200 ? "OK" : "Not Found");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  // Module scripts load in CORS mode; the page's own origin is the only one allowed.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              std::string(kPageOrigin).c_str());
  if (!reply.mime.empty()) {
    std::string mime(reply.mime);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    // The header above keeps parameters, while the content type takes the part before the first
    // semicolon: "text/html; charset=utf-8" gives "text/html". Without a semicolon find returns
    // npos and the whole text is kept.
    webkit_uri_scheme_response_set_content_type(response, mime.substr(0, mime.find(';')).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

// Resizing from the window's edges: the page fills the window, so presses this close to an edge
// resize it instead of reaching the page (the page runtime shows the matching cursors).
constexpr int kEdgeBorder = 5;
// Wider than kEdgeBorder, and used only once a press is already on an edge: a press at (8, 2)
// takes the north-west corner, while one at (8, 8) belongs to the page.
constexpr int kEdgeCorner = 10;

// Sorts each axis into 0 (near side), 1 (middle) or 2 (far side) and uses the pair as an index
// into kEdges. Returns false and leaves *edge unset when the point is in the middle on both axes.
bool EdgeAt(int x, int y, int width, int height, GdkWindowEdge* edge) {
  // In a width of 1420 with a border of 5, x from 1415 up is the far side. The near side is tested
  // first, so it wins in a window too small for both.
  auto side = [](int at, int size, int border) {
    return at < border ? 0 : at >= size - border ? 2 : 1;
  };
  int v = side(y, height, kEdgeBorder), h = side(x, width, kEdgeBorder);
  if (v == 1 && h == 1) return false;
  // Near a corner, a press on either edge takes the corner.
  if (h == 1) h = side(x, width, kEdgeCorner);
  // In a 1420x860 window, (1418, 852) starts with h = 2 and v = 1; 852 is not below 860 - 10, so v
  // becomes 2 and the press takes the south-east corner.
  if (v == 1) v = side(y, height, kEdgeCorner);
  // The row is v and the column is h. The middle entry is never read, because that case has
  // already returned.
  static constexpr GdkWindowEdge kEdges[3][3] = {
      {GDK_WINDOW_EDGE_NORTH_WEST, GDK_WINDOW_EDGE_NORTH, GDK_WINDOW_EDGE_NORTH_EAST},
      {GDK_WINDOW_EDGE_WEST, GDK_WINDOW_EDGE_WEST, GDK_WINDOW_EDGE_EAST},
      {GDK_WINDOW_EDGE_SOUTH_WEST, GDK_WINDOW_EDGE_SOUTH, GDK_WINDOW_EDGE_SOUTH_EAST},
  };
  *edge = kEdges[v][h];
  return true;
}

// Returns TRUE to keep a press from the page when it starts a resize, and FALSE after saving the
// press for a later "drag" message.
gboolean OnPress(GtkWidget* widget, GdkEventButton* e, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // GTK sends extra events for double and triple clicks; they go to the page and leave the saved
  // press as it is.
  if (e->type != GDK_BUTTON_PRESS) return FALSE;
  GtkWindow* win = GTK_WINDOW(w->window);
  GdkWindowEdge edge;
  if (e->button == 1 && !gtk_window_is_maximized(win) &&
      EdgeAt(static_cast<int>(e->x), static_cast<int>(e->y), gtk_widget_get_allocated_width(widget),
             gtk_widget_get_allocated_height(widget), &edge)) {
    // The resize uses up this press, so a late drag message must not start a move from an older
    // one.
    w->pressed = false;
    gtk_window_begin_resize_drag(win, edge, static_cast<gint>(e->button),
                                 static_cast<gint>(e->x_root), static_cast<gint>(e->y_root),
                                 e->time);
    return TRUE;
  }
  w->pressed = true;
  w->button = e->button;
  w->x_root = e->x_root;
  w->y_root = e->y_root;
  w->time = e->time;
  return FALSE;  // the page gets the press; a press in its drag region asks for a move
}

// Once the button is up, WindowAction ignores a drag message that arrives late.
gboolean OnRelease(GtkWidget*, GdkEventButton*, gpointer data) {
  static_cast<Window*>(data)->pressed = false;
  return FALSE;
}

void WindowAction(Window* w, const json& msg) {
  GtkWindow* win = GTK_WINDOW(w->window);
  // msg must be a JSON object, since value throws on other kinds. A missing "a" gives an empty
  // action, which matches no branch.
  const std::string action = msg.value("a", "");
  if (action == "minimise") {
    gtk_window_iconify(win);
  } else if (action == "toggleMaximise") {
    if (gtk_window_is_maximized(win)) {
      gtk_window_unmaximize(win);
    } else {
      gtk_window_maximize(win);
    }
  } else if (action == "quit") {
    // Takes the ordinary close path: the window is destroyed, and its destroy signal ends
    // gtk_main.
    gtk_window_close(win);
  } else if (action == "drag" && w->pressed) {
    // One press starts at most one move. The window manager takes over the pointer, so the release
    // may not reach OnRelease to clear this.
    w->pressed = false;
    gtk_window_begin_move_drag(win, static_cast<gint>(w->button), static_cast<gint>(w->x_root),
                               static_cast<gint>(w->y_root), w->time);
  }
}

// The monitor a new window opens on: the primary one, else the first.
GdkMonitor* StartMonitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // A display may name no primary monitor, and may have no monitors at all, in which case the
  // result stays null.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  return monitor;
}

// The asked size where it fits the monitor's work area (its size less panels and docks);
// otherwise the window takes the work area's size in that direction and its top-left corner, so
// that the frameless title bar and its buttons stay on the screen.
void PlaceWindow(GtkWindow* win, int width, int height) {
  GdkMonitor* monitor = StartMonitor();
  GdkRectangle area{0, 0, 0, 0};
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  // Without a monitor the area is still all zeros, and the asked size is used unclamped.
  if (area.width <= 0 || area.height <= 0) {
    gtk_window_set_default_size(win, width, height);
    return;
  }
  bool fits = width <= area.width && height <= area.height;
  // Each direction is clamped on its own: 1420x860 in a 1366x1000 work area opens at 1366x860.
  gtk_window_set_default_size(win, std::min(width, area.width), std::min(height, area.height));
  if (!fits) {
    gtk_window_move(win, area.x, area.y);
    app::Log("[Shell] window " + std::to_string(width) + "x" + std::to_string(height) +
             " does not fit the work area " + std::to_string(area.width) + "x" +
             std::to_string(area.height) + ": opened at its size");
  }
}

gboolean OnWindowState(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // changed_mask tells what changed and new_window_state holds the new value; a change of focus,
  // for one, posts nothing.
  if (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
    bool maximised = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    // The && guard makes the script do nothing in a document where window.tiltara is not defined.
    w->bridge->Post(std::string("window.tiltara&&window.tiltara._native.state({maximised:") +
                    (maximised ? "true" : "false") + "});");
  }
  return FALSE;
}

// Receives what page script sends to the "tiltara" message handler and passes it to the bridge as
// text; values that are not strings are dropped.
void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  w->bridge->OnMessage(text);
  g_free(text);
}

// Hands the automation session the existing view instead of a new one. WebKit wants a view created
// as controlled by automation, which Run sees to.
WebKitWebView* OnCreateWebView(WebKitAutomationSession*, gpointer data) {
  return static_cast<Window*>(data)->view;
}

void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Tiltara");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(OnCreateWebView), data);
}

// Only the page's own files may load, in the window and in any frame: whatever runs here can
// call the bound objects.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  // A response decision is not a navigation decision, so the cast below would be wrong for it;
  // FALSE leaves it to WebKit.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The trailing slash matters: without it the prefix test would also accept a longer host name
  // that merely begins with "localhost".
  const std::string own = std::string(kPageOrigin) + "/";
  if (uri.starts_with(own) || uri == kPageOrigin || uri == "about:blank") return FALSE;
  // Requests for a new window are refused too, but without a log line.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    app::Log("[Shell] navigation refused: " + std::string(uri));
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean NoContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
  return TRUE;
}

// FALSE lets WebKit go on with its own handling of the failure.
gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  app::Log(std::string("[Shell] page load failed: ") + uri + ": " + error->message);
  return FALSE;
}

void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  app::Log("[Shell] web process ended, reason " + std::to_string(static_cast<int>(reason)));
}

Window* open_window = nullptr;  // main thread only: the window Run shows, until it is destroyed

void OnDestroyed(GtkWidget*, gpointer) { open_window = nullptr; }

// Runs on the main loop, queued by Close. With no window but a running loop it ends the loop
// instead; G_SOURCE_REMOVE makes it run once per request.
gboolean CloseOpenWindow(gpointer) {
  if (open_window) {
    gtk_window_close(GTK_WINDOW(open_window->window));
  } else if (gtk_main_level() > 0) {
    gtk_main_quit();
  }
  return G_SOURCE_REMOVE;
}

// Joins the text of /runtime.js to a call whose argument is the bridge's bindings as JSON. The
// runtime file must therefore end in something callable, such as a function in parentheses.
std::string RuntimeScript(const Bridge& bridge) {
  std::string script;
  for (const auto& f : RuntimeFiles()) {
    if (f.path == "/runtime.js") script = std::string(f.data);
  }
  return script + "(" + vidaro::core::JsonText(bridge.Bindings()) +
         ");\n";
}

}  // namespace

void Close() { g_idle_add(CloseOpenWindow, nullptr); }

// Builds the context and scheme, then the script, the view, the window and the bridge, and loads
// the page last, so that nothing in the page runs before its handlers exist. It then blocks in
// gtk_main until the window is destroyed.
Status Run(WindowOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display");

  Window w;
  w.assets = options.assets;
  w.bridge = std::make_shared<Bridge>(std::move(options.bind));
  const bool automated = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;

  // Local storage and the rest of the site data persist here across runs.
  std::string data_dir = std::string(g_get_user_data_dir()) + "/tiltara";
  std::string cache_dir = std::string(g_get_user_cache_dir()) + "/tiltara";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  const std::string scheme(kPageScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // Not registered as local: the engine refuses to read blobs (FileReader, Blob.arrayBuffer) of
  // a local-scheme page, and the firmware upload reads the chosen file that way.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), ServeAsset, &w, nullptr);

  // Automation only for a session that WebKitWebDriver itself started.
  if (automated) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(OnAutomationStarted), &w);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive unheard. The part
  // after "::" must match the registered name.
  g_signal_connect(content, "script-message-received::tiltara", G_CALLBACK(OnScriptMessage), &w);
  webkit_user_content_manager_register_script_message_handler(content, "tiltara");
  std::string runtime = RuntimeScript(*w.bridge);
  WebKitUserScript* user_script =
      webkit_user_script_new(runtime.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  // These three properties can be set only at construction, so they cannot move to the settings
  // below.
  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content,
                                        "is-controlled-by-automation", automated, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, automated);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, automated);
  const Rgba& bg = options.background;
  // GdkRGBA channels run from 0 to 1, so 27 becomes about 0.106; alpha is in that range already.
  GdkRGBA rgba{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, bg.a};
  webkit_web_view_set_background_color(w.view, &rgba);
  g_signal_connect(w.view, "context-menu", G_CALLBACK(NoContextMenu), nullptr);
  g_signal_connect(w.view, "load-failed", G_CALLBACK(OnLoadFailed), nullptr);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), nullptr);
  // Connected handlers run before the view's own, which is what lets OnPress withhold a press from
  // the page.
  g_signal_connect(w.view, "button-press-event", G_CALLBACK(OnPress), &w);
  g_signal_connect(w.view, "button-release-event", G_CALLBACK(OnRelease), &w);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w.window);
  gtk_window_set_title(win, options.title.c_str());
  PlaceWindow(win, options.width, options.height);
  gtk_window_set_decorated(win, !options.frameless);
  gtk_window_set_resizable(win, TRUE);
  GtkCssProvider* css = gtk_css_provider_new();
  std::string css_text = "window { background-color: rgba(" + std::to_string(bg.r) + "," +
                         std::to_string(bg.g) + "," + std::to_string(bg.b) + "," +
                         std::to_string(bg.a) + "); }";
  gtk_css_provider_load_from_data(css, css_text.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w.window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  g_signal_connect(w.window, "window-state-event", G_CALLBACK(OnWindowState), &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(OnDestroyed), nullptr);
  g_signal_connect(w.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  // The lambda refers to the local w, so it must be cleared before Run returns.
  w.bridge->on_window = [&w](const json& msg) { WindowAction(&w, msg); };
  w.bridge->Attach(w.view);
  w.bridge->Startup();  // before the page can call anything

  webkit_web_view_load_uri(w.view, std::string(kPageUrl).c_str());
  gtk_widget_show_all(w.window);
  open_window = &w;
  gtk_main();
  open_window = nullptr;

  // The bridge is shared and may outlive this call, so it must let go of the view and of the
  // lambda first.
  w.bridge->Attach(nullptr);
  w.bridge->on_window = nullptr;
  g_object_unref(context);
  return {};
}

}  // namespace tiltara::shell
