// The page in the real web view of the shell: the invoke global reaches the
// command dispatcher and answers with JSON or a plain rejection text, and the
// content security policy that comes with each response is enforced.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "app/commands.hpp"
#include "foundation/task_pool.hpp"
#include "platform/linux/main_thread.hpp"
#include "platform/linux/shell_parts.hpp"
#include "platform/linux_facilities.hpp"

namespace corvane {
namespace {

// One instance serves every test in the fixture, so whatever a test changes in the page or the
// context is still there for the next.
struct Page {
  AppContext context;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// Runs the main loop until `done` holds or `seconds` have passed.
template <typename Done>
bool spin_until(Done done, double seconds = 30) {
  // Monotonic time counts in microseconds, so the default of 30 seconds adds 30,000,000; a change
  // of the wall clock cannot stretch or cut the wait.
  const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds * G_TIME_SPAN_SECOND);
  while (!done() && g_get_monotonic_time() < deadline) {
    // The iteration must not block: with no event pending it would otherwise sleep past the
    // deadline. The 1 ms pause keeps an idle wait from using a whole core.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  // Asked once more, so a condition met by the last iteration still counts; `done` is called many
  // times and should change nothing.
  return done();
}

class PageInWebView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "run through tests/wrappers/desktop_page_test.sh";
    page_ = new Page;  // lives for the test program, as the shell's does
    page_->context.shared = new_shared(default_settings());
    page_->context.submitter = std::make_shared<Submitter>();
    page_->context.update = std::make_shared<UpdateStatus>();
    page_->context.download = std::make_shared<getblender::Status>();
    page_->context.autostart = make_xdg_autostart("/usr/bin/corvane");
    page_->context.run_on_main = [](std::function<void()> work) { linux_shell::run_on_main(std::move(work)); };
    page_->context.tasks = std::make_shared<TaskPool>();
    GtkWidget* widget = linux_shell::make_page_view(page_->context);
    page_->view = WEBKIT_WEB_VIEW(widget);
    page_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(page_->window), widget);
    gtk_widget_show(widget);  // the window itself stays hidden, as at a normal start
    ASSERT_TRUE(spin_until([] { return !webkit_web_view_is_loading(page_->view); }));
  }

  // The value of an async function body run in the page, as JSON text, or
  // "exception: ..." when it throws.
  static std::string run(const std::string& body) {
    struct Outcome {
      bool done = false;
      std::string text;
    } outcome;
    // WebKit runs the text as the body of an async function, so it may use `await` and `return`,
    // and the callback comes only when the promise settles. Length -1 means null-terminated, and
    // the null world name selects the page's own script world, where `invoke` is defined.
    webkit_web_view_call_async_javascript_function(
        page_->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value == nullptr) {
            out->text = std::string("exception: ") + (error ? error->message : "?");
            g_clear_error(&error);
          } else {
            // Strings keep their JSON quotes, hence expectations such as "\"Corvane\"". A value
            // JSON cannot express, such as undefined, gives null here.
            gchar* json = jsc_value_to_json(value, 0);
            out->text = json ? json : "undefined";
            g_free(json);
            g_object_unref(value);
          }
          out->done = true;
        },
        &outcome);
    if (!spin_until([&] { return outcome.done; })) return "timed out";
    return outcome.text;
  }

  static Page* page_;
};

Page* PageInWebView::page_ = nullptr;

TEST_F(PageInWebView, ShowsTheProgramsOwnPage) {
  EXPECT_STREQ(webkit_web_view_get_uri(page_->view), "corvane://app/index.html");
  EXPECT_EQ(run("return document.title;"), "\"Corvane\"");
  // A body without any styling computes to this transparent colour, so any other value shows that
  // a stylesheet was applied.
  EXPECT_EQ(run("return getComputedStyle(document.body).backgroundColor !== 'rgba(0, 0, 0, 0)';"), "true")
      << "style.css did not load";
}

TEST_F(PageInWebView, InvokeAnswersWithTheCommandsJson) {
  EXPECT_EQ(run("const state = await invoke('get_state', {});"
                "return [typeof state, state.logged_in, state.running];"),
            R"(["object",false,false])");
  // Arguments may be left out.
  EXPECT_EQ(run("return typeof (await invoke('get_state'));"), "\"object\"");
}

TEST_F(PageInWebView, InvokeRejectsWithThePlainText) {
  const std::string text = unknown_command_text("no_such_command");
  // Returning `typeof e` tells a plain string from an Error object, which would give "object".
  EXPECT_EQ(run("try { await invoke('no_such_command', {}); return 'answered'; }"
                "catch (e) { return [typeof e, e]; }"),
            "[\"string\"," + nlohmann::json(text).dump() + "]");
}

TEST_F(PageInWebView, ThePolicyBlocksInlineScriptsAndOtherOriginsButNotDataImages) {
  // An allowed inline script would run as soon as it is appended; `=== true` turns the unset flag
  // into false.
  EXPECT_EQ(run("const s = document.createElement('script'); s.textContent = 'window.inlineRan = true;';"
                "document.head.append(s); await new Promise((r) => setTimeout(r, 200));"
                "return window.inlineRan === true;"),
            "false");
  // The listener is in place before the image is requested. Waiting for the violation event, not
  // the image's error, tells a policy block from a mere failed connection.
  EXPECT_EQ(run("const found = new Promise((r) => document.addEventListener("
                "'securitypolicyviolation', (e) => r(e.effectiveDirective), { once: true }));"
                "const image = new Image(); image.src = 'http://127.0.0.1:9/x.png'; document.body.append(image);"
                "return await found;"),
            "\"img-src\"");
  // A blocked image rejects the promise, so `run` returns "exception: ..." instead of the width.
  EXPECT_EQ(run("const image = new Image(); image.src = 'data:image/png;base64,"
                "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';"
                "await new Promise((r, j) => { image.onload = r; image.onerror = () => j('blocked'); });"
                "return image.width;"),
            "1");
}

TEST_F(PageInWebView, StaysOnTheProgramsOrigin) {
  run("location.href = 'http://127.0.0.1:9/'; return null;");
  // The condition never holds, so this just runs the main loop for one full second, time in which
  // the navigation could take effect.
  spin_until([] { return false; }, 1);
  EXPECT_STREQ(webkit_web_view_get_uri(page_->view), "corvane://app/index.html");
}

}  // namespace
}  // namespace corvane
