/*
 * Hosts the page in a GTK window with a WebKit view and carries traffic both ways between it and
 * the back end. The page's files come from memory through the program's own URI scheme. A call
 * from the page enters on_page_message, goes to the command handler and is answered later through
 * a PendingReply. Events go from emit_text into the delivery schedule, whose timers lead to one
 * script per batch. Impl is the state they share; work from other threads reaches GTK by being
 * posted to the main loop. The order is build, set_command_handler, then run, which returns once
 * the window is destroyed.
 */
#include "web_shell.hpp"

#include "delivery_schedule.hpp"
#include "page_data.hpp"
#include "page_origin.hpp"
#include "quorvane/core/log.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <vector>

namespace quorvane::gui {
namespace {

spdlog::logger& shell_log() {
    static spdlog::logger& l = log::target("quorvane_gui::shell");
    return l;
}

// Runs `fn` on the GTK main thread, later, whichever thread asks.
void post_main(std::function<void()> fn) {
    // The function is boxed because GLib carries one raw pointer. The destroy notify deletes the
    // box after the call, so whatever the function captured is also released on the main thread.
    // Posts share one priority and so run in the order they were queued.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A page's pending call: the reply handle and the script context it answers into. WebKit
// objects are released on the main thread only.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    // Main thread only, like the release below. The JavaScript string has to be made in the
    // context the call came from, which is why the context is kept beside the reply.
    void answer(const std::string& text) {
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
    // Gives back the two references taken in on_page_message. The shared pointer's deleter posts
    // this to the main thread, whichever thread drops the last copy.
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
};

// Wraps a result in the one-key object the page receives: a result of 3 becomes {"ok":3}, a
// failure becomes {"err":"its text"}. Bytes that are not UTF-8 are replaced, because dump would
// otherwise throw and the call would get no answer.
std::string reply_text(const CommandReply& reply) {
    Json body = Json::object();
    if (reply) {
        body["ok"] = *reply;
    } else {
        body["err"] = reply.error().text;
    }
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// Shared by the shell, posted functions and delivery timers, any of which may still hold it after
// the window has gone. That is why window and view are set to null on destroy and tested before
// use on the main thread.
struct WebShell::Impl {
    ShellConfig config;
    // Main thread only.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    CommandHandler handler;
    guint place_timer = 0;  // pending report of the window's place
    // Any thread.
    std::atomic<bool> open{false};
    DeliverySchedule deliveries;

    // Asks the view for its current address at the moment of the call. No view, or a view with no
    // address yet, counts as not our page.
    bool showing_own_page() const {
        const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        return uri && page::is_own_uri(uri);
    }
};

namespace {

// Declared ahead because the three functions form a loop: a timer calls deliver, deliver ends in
// delivery_done, and that may start the next timer.
void deliver(const std::shared_ptr<WebShell::Impl>& impl, std::uint64_t timer_id);

// Starts a delivery timer on the main loop (from any thread).
void start_timer(const std::shared_ptr<WebShell::Impl>& impl, DeliverySchedule::Timer timer) {
    // Rounded up so that the timer does not fire before its due time: 14.2 ms left becomes 15 ms.
    // A due time already past gives a negative count, which is raised to 0 below and fires on the
    // next turn of the loop.
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(timer.due - DeliverySchedule::Clock::now());
    // Holds a strong reference, so the state outlives the timer; the destroy notify frees it after
    // the timer has fired.
    struct Fire {
        std::shared_ptr<WebShell::Impl> impl;
        std::uint64_t id;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(0, wait.count())),
        [](gpointer data) -> gboolean {
            auto* fire = static_cast<Fire*>(data);
            deliver(fire->impl, fire->id);
            return G_SOURCE_REMOVE;
        },
        new Fire{impl, timer.id}, [](gpointer data) { delete static_cast<Fire*>(data); });
}

// Ends the delivery in progress and starts a timer for what was queued meanwhile. Every path in
// deliver that took a non-empty batch must come here once, or the schedule would go on counting
// that batch as being delivered and hold back all later events.
void delivery_done(const std::shared_ptr<WebShell::Impl>& impl) {
    if (auto next = impl->deliveries.delivered(DeliverySchedule::Clock::now()))
        start_timer(impl, *next);
}

// Main thread: hands the batch to the page and waits for the page to have run it.
void deliver(const std::shared_ptr<WebShell::Impl>& impl, std::uint64_t timer_id) {
    // Empty when a sooner timer replaced this one or the page is still running the previous batch.
    // Nothing was taken then, so delivery_done must not be called.
    auto batch = impl->deliveries.take(timer_id);
    if (batch.empty()) return;
    // With the window closed or another document showing, the batch is discarded, but it still has
    // to be reported as done.
    if (!impl->view || !impl->showing_own_page()) {
        delivery_done(impl);
        return;
    }
    const std::string script = page::delivery_script(batch);
    // Returns at once; the callback runs on the main loop when the page has evaluated the script.
    // Events emitted until then gather in the schedule and go out as one later batch.
    webkit_web_view_evaluate_javascript(
        impl->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            // Takes back the boxed pointer passed as callback data, so it is freed on return. The
            // box keeps the state alive while the page works, even if the window closes meanwhile.
            std::unique_ptr<std::shared_ptr<WebShell::Impl>> impl(
                static_cast<std::shared_ptr<WebShell::Impl>*>(data));
            GError* error = nullptr;
            if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view),
                                                                             result, &error))
                g_object_unref(value);
            // A script that failed is not sent again; its batch counts as delivered and the next
            // one may go.
            if (error) g_error_free(error);
            delivery_done(*impl);
        },
        new std::shared_ptr<WebShell::Impl>(impl));
}

}  // namespace

namespace {

using Impl = WebShell::Impl;

// How long the window must stay put before its place is reported: a drag sends many moves.
constexpr guint kPlaceSettleMs = 500;

// The usable area of every monitor (without panels).
std::vector<ScreenArea> screen_areas() {
    // Stays empty without a display. Coordinates are those of the whole desktop, so a second
    // monitor to the right of a 1920 wide one typically starts at x = 1920.
    std::vector<ScreenArea> areas;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return areas;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkRectangle r;
        gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &r);
        areas.push_back({r.x, r.y, r.width, r.height});
    }
    return areas;
}

// Reads position and size from GTK and passes them to the configured callback. Both callers, the
// settle timer and the delete handler, run on the main thread while the window may still exist.
void report_place(Impl& impl) {
    if (!impl.window || !impl.config.on_place) return;
    // A maximised or full-screen window has no place of its own to come back to.
    GdkWindow* gdk = gtk_widget_get_window(impl.window);
    // There is no GDK window until the widget has been realised, and so no state to read.
    if (!gdk) return;
    if (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))
        return;
    WindowPlace place;
    gtk_window_get_position(GTK_WINDOW(impl.window), &place.x, &place.y);
    gtk_window_get_size(GTK_WINDOW(impl.window), &place.width, &place.height);
    impl.config.on_place(place);
}

// The handle the back end uses to act on the window from its own threads. It holds the state
// weakly, so keeping a handle does not keep the shell's state alive, and calls after closing
// return an error.
class ShellWindow final : public Window {
  public:
    explicit ShellWindow(std::weak_ptr<Impl> impl) : impl_(std::move(impl)) {}

    Result<void> set_title(const std::string& title) override {
        return on_window([title](GtkWindow* w) { gtk_window_set_title(w, title.c_str()); });
    }
    Result<void> set_always_on_top(bool enabled) override {
        return on_window([enabled](GtkWindow* w) { gtk_window_set_keep_above(w, enabled); });
    }
    Result<void> close() override {
        return on_window([](GtkWindow* w) { gtk_window_close(w); });
    }

  private:
    // Window calls come from task threads; GTK is only touched on the main thread. Nothing
    // waits for the main thread here, so a task can never block the window's own shutdown.
    Result<void> on_window(std::function<void(GtkWindow*)> op) {
        // Success means the operation was queued, not that it has happened. The window can close
        // between the check of open here and the posted function, so the pointer is tested again
        // on the main thread.
        auto impl = impl_.lock();
        if (!impl || !impl->open) return make_error("the window is closed");
        post_main([impl, op = std::move(op)] {
            if (impl->window) op(GTK_WINDOW(impl->window));
        });
        return {};
    }
    std::weak_ptr<Impl> impl_;
};

void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const auto asset = uri && page::is_own_uri(uri)
                           ? page::find_asset(webkit_uri_scheme_request_get_path(request))
                           : std::nullopt;
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file: %s",
                                    uri ? uri : "(none)");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The stream reads the asset's bytes in place: no copy is made and no free function is given,
    // so the body must stay valid until WebKit has read it.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        asset->body.data(), static_cast<gssize>(asset->body.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
    webkit_uri_scheme_response_set_content_type(response, std::string(asset->content_type).c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(page::content_security_policy()).c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The response takes ownership of the headers, which is why they are not released below with
    // the response and the stream.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Returning FALSE leaves the decision to WebKit's default, which covers response checks and
// navigation within our own origin. Returning TRUE means it was settled here. New windows are
// refused even for our own pages, since the address is accepted for plain navigation alone.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && page::is_own_uri(uri))
        return FALSE;
    shell_log().warn("Refused navigation to {}", uri ? uri : "(none)");
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Checks the call, then passes it to the handler and returns without waiting for the result. TRUE
// tells WebKit that the reply is dealt with here, now or later.
gboolean on_page_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Only our own page may speak to the back end; anything else that got hold of the
    // channel gets a refusal and no command runs.
    if (!impl->showing_own_page()) {
        webkit_script_message_reply_return_error_message(reply, "not allowed");
        return TRUE;
    }
    // Starts as discarded so that a value that is not a string falls into the refusal below.
    // Parsing runs with exceptions off and gives the same state for bad JSON.
    nlohmann::json message = nlohmann::json::value_t::discarded;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        message = nlohmann::json::parse(text, nullptr, false);
        g_free(text);
    }
    // The order matters: the object test and contains come before indexing, because operator[]
    // throws on a non-object and would insert a missing key. Calls that arrive before a handler is
    // set are refused here too.
    if (message.is_discarded() || !message.is_object() || !message.contains("cmd") ||
        !message["cmd"].is_string() || !impl->handler) {
        // Same shape as the error from reply_text, so the page can read a refusal like any failed
        // command.
        JSCValue* refusal = jsc_value_new_string(jsc_value_get_context(value),
                                                 R"({"err":"invalid call from the page"})");
        webkit_script_message_reply_return_value(reply, refusal);
        g_object_unref(refusal);
        return TRUE;
    }
    // WebKit lends the reply and the context for the length of this call, so both are referenced
    // to be usable afterwards. The deleter posts the release because the last copy may go on a
    // task thread.
    auto pending = std::shared_ptr<PendingReply>(
        new PendingReply{webkit_script_message_reply_ref(reply),
                         JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))},
        [](PendingReply* p) { post_main([p] { delete p; }); });
    // A call without args gets an empty object; args given as null are passed on as null.
    const nlohmann::json args =
        message.contains("args") ? message["args"] : nlohmann::json::object();
    // The handler may reply from any thread. The text is built on that thread, and just the answer
    // itself is posted. The posted function holds pending, so the release comes after the answer.
    impl->handler(message["cmd"].get<std::string>(), args, [pending](CommandReply r) {
        post_main([pending, text = reply_text(r)] { pending->answer(text); });
    });
    return TRUE;
}

// The session drives the window that already exists instead of getting a new view.
WebKitWebView* hand_over_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->config.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    // Numbers that are not found keep their zero: "1.4.2" gives 1, 4 and 2, while "1.4" gives 1, 4
    // and 0.
    std::sscanf(impl->config.config_version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major),
                                        static_cast<guint64>(minor), static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(hand_over_view), impl);
}

}  // namespace

WebShell::WebShell(std::shared_ptr<Impl> impl, rt::Executor tasks, rt::Executor net)
    : impl_(std::move(impl)), tasks_(std::move(tasks)), net_(std::move(net)) {}

WebShell::~WebShell() = default;

// Builds everything but shows and loads nothing; run does that. A failure comes back as text for
// the caller to report.
Result<std::shared_ptr<WebShell>> WebShell::build(const ShellConfig& config, rt::Executor tasks,
                                                  rt::Executor net) {
    // Set before GTK starts, because GTK derives the window's class from the program name, and
    // desktops use that to match a window to its application.
    g_set_prgname(config.identifier.c_str());
    g_set_application_name(config.product_name.c_str());
    // Unlike gtk_init, this returns false when no display can be opened, so the caller can end the
    // program in its own way.
    if (!gtk_init_check(nullptr, nullptr))
        return make_error("Failed to build the window: cannot open the display");

    // The signal handlers below receive this as a bare pointer and do not keep it alive. The
    // returned shell owns it and must outlive the event loop.
    auto impl = std::make_shared<Impl>();
    // The settings are copied, but anything on_place captured by reference must stay alive until
    // run has returned.
    impl->config = config;

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, std::string(page::kScheme).c_str(),
                                           serve_page_file, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), std::string(page::kScheme).c_str());
    if (config.allow_automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started),
                         impl.get());
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvane",
                                                                                nullptr))
        return make_error("Failed to build the window: cannot register the page channel");
    g_signal_connect(content, "script-message-with-reply-received::quorvane",
                     G_CALLBACK(on_page_message), impl.get());

    WebKitSettings* settings = webkit_settings_new();
    // The page is a small window of text redrawn ten times a second. Painted into shared memory
    // it costs a fraction of what the GL compositor costs per draw, which without a GPU (virtual
    // machines, remote desktops) is rendered in software, and it needs no GL context at all.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Page failures ("init failed: ...") belong in the program's output.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

    // The context, the content manager and the automation flag can be set at construction only,
    // hence g_object_new with properties. WebKit accepts a view for an automation session only if
    // that flag is set.
    GtkWidget* view = GTK_WIDGET(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
        settings, "is-controlled-by-automation", config.allow_automation ? TRUE : FALSE, nullptr));
    // The view holds its own references to both from here on.
    g_object_unref(content);
    g_object_unref(settings);
    if (!view) return make_error("Failed to build the window: cannot create the web view");
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    // The web view asks to close (an automation session ending, or window.close()): the
    // window goes with it, and with the window the program. Closed as the user closes it, so
    // that its place is kept the same way.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         // gtk_window_close raises delete-event, where the place is reported;
                         // destroying the window directly would skip that.
                         if (impl->window) gtk_window_close(GTK_WINDOW(impl->window));
                     }),
                     impl.get());

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.window_title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    GdkGeometry geometry{};
    geometry.min_width = config.min_width;
    geometry.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_icon_name(GTK_WINDOW(window), config.identifier.c_str());
    // A saved place replaces the default size set above. When fit_on_screens returns nothing, the
    // default size stands and the window manager picks the position.
    if (config.place) {
        if (auto placed = fit_on_screens(*config.place, screen_areas(), config.min_width,
                                         config.min_height)) {
            gtk_window_set_default_size(GTK_WINDOW(window), placed->width, placed->height);
            gtk_window_move(GTK_WINDOW(window), placed->x, placed->y);
        }
    }
    if (config.keep_above) gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    // Moving or resizing sends a stream of these; the place is reported once it has settled.
    g_signal_connect(window, "configure-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* impl = static_cast<Impl*>(data);
                         if (!impl->config.on_place) return FALSE;
                         // Every event restarts the wait: with events at 0, 200 and 400 ms, the
                         // place is reported once, at 900 ms.
                         if (impl->place_timer) g_source_remove(impl->place_timer);
                         impl->place_timer = g_timeout_add(
                             kPlaceSettleMs,
                             [](gpointer d) -> gboolean {
                                 auto* i = static_cast<Impl*>(d);
                                 // Cleared because this source ends on return; a later event must
                                 // not try to remove an id that is gone.
                                 i->place_timer = 0;
                                 report_place(*i);
                                 return G_SOURCE_REMOVE;
                             },
                             impl);
                         // FALSE lets GTK handle the event as well, which it needs in order to lay
                         // out the new size.
                         return FALSE;
                     }),
                     impl.get());
    // Where it was when it closed, whether or not it had settled.
    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* impl = static_cast<Impl*>(data);
                         // The pending report is cancelled because the place is reported right
                         // here, while the window still exists.
                         if (impl->place_timer) {
                             g_source_remove(impl->place_timer);
                             impl->place_timer = 0;
                         }
                         report_place(*impl);
                         // FALSE lets GTK go on and destroy the window, which leads to the handler
                         // below.
                         return FALSE;
                     }),
                     impl.get());
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         // From here emit_text and window handles turn callers away, and functions
                         // already posted find null pointers. Quitting the main loop is what makes
                         // run return.
                         impl->open = false;
                         impl->view = nullptr;
                         impl->window = nullptr;
                         gtk_main_quit();
                     }),
                     impl.get());
    impl->window = window;
    impl->view = WEBKIT_WEB_VIEW(view);
    impl->open = true;
    return std::shared_ptr<WebShell>(
        new WebShell(std::move(impl), std::move(tasks), std::move(net)));
}

// Call this on the main thread before run, since the handler is read there without a lock.
void WebShell::set_command_handler(CommandHandler handler) {
    impl_->handler = std::move(handler);
}

void WebShell::run() {
    // gtk_main would have nothing to end it if the window were already gone.
    if (!impl_->window) return;
    // SIGTERM and SIGINT close the window like its close button, so the session ends cleanly.
    for (int sig : {SIGTERM, SIGINT}) {
        // GLib runs this from the main loop and not inside the signal handler, so calling GTK is
        // allowed. The source stays installed, so a repeated signal is handled the same way.
        g_unix_signal_add(
            sig,
            [](gpointer data) -> gboolean {
                auto* impl = static_cast<Impl*>(data);
                if (impl->window) gtk_window_close(GTK_WINDOW(impl->window));
                return G_SOURCE_CONTINUE;
            },
            impl_.get());
    }
    webkit_web_view_load_uri(impl_->view, std::string(page::kStartUri).c_str());
    gtk_widget_show_all(impl_->window);
    gtk_main();
}

void WebShell::request_close() {
    post_main([impl = impl_] {
        if (impl->window) gtk_window_close(GTK_WINDOW(impl->window));
    });
}

// Callable from any thread: the schedule has its own lock, and starting a GLib timer is
// thread-safe. Events after closing are dropped. A new timer is needed only if this event is due
// sooner than the running one: with a print due at 100 ms, an ordinary event at 20 ms is due at 35
// ms and gets its own.
void WebShell::emit_text(std::string_view event, std::string payload_json) {
    if (!impl_->open) return;
    if (auto timer = impl_->deliveries.push({std::string(event), std::move(payload_json)},
                                            DeliverySchedule::Clock::now()))
        start_timer(impl_, *timer);
}

// Returns at once; done is called later on the main thread with an error if the window has closed,
// the path if a file was accepted, or an empty optional if the user cancelled.
void WebShell::choose_file(const std::string& title, FileChosen done) {
    post_main([impl = impl_, title, done = std::move(done)]() mutable {
        if (!impl->window) {
            done(make_error("the window is closed"));
            return;
        }
        // The desktop's own chooser (a portal where there is one), over the window.
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(impl->window),
                                        GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
        GtkFileFilter* recordings = gtk_file_filter_new();
        gtk_file_filter_set_name(recordings, "Recordings (*.qvr)");
        gtk_file_filter_add_pattern(recordings, "*.qvr");
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), recordings);
        GtkFileFilter* all = gtk_file_filter_new();
        gtk_file_filter_set_name(all, "All files");
        gtk_file_filter_add_pattern(all, "*");
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), all);
        // Boxed to pass through the signal's raw pointer; the response handler takes it back and
        // frees it.
        auto* pending = new FileChosen(std::move(done));
        g_signal_connect(
            chooser, "response",
            G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                std::unique_ptr<FileChosen> done(static_cast<FileChosen*>(data));
                std::optional<std::string> path;
                if (response == GTK_RESPONSE_ACCEPT) {
                    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                        path = file;
                        g_free(file);
                    }
                }
                // A native chooser belongs to whoever created it, not to GTK, so it is released
                // here once the path has been copied out.
                g_object_unref(dialog);
                (*done)(std::move(path));
            }),
            pending);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

// Null for any label but the configured one. Each call makes a new handle to the same window.
std::shared_ptr<Window> WebShell::window(std::string_view label) {
    if (label != impl_->config.window_label) return nullptr;
    return std::make_shared<ShellWindow>(impl_);
}

}  // namespace quorvane::gui
