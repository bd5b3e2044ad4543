#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "platform/linux/main_thread.hpp"
#include "platform/linux/shell_parts.hpp"
#include "platform/ui_scheme.hpp"

namespace corvane::linux_shell {

namespace {

constexpr const char* kChannelName = "corvane";

// The page's command-invoke global: a Promise that resolves with the answer or
// rejects with the plain rejection text.
constexpr const char* kInvokeScript = R"js(
(function () {
  const channel = window.webkit.messageHandlers.corvane;
  const invoke = (name, args) =>
    channel.postMessage({ name: String(name), args: args === undefined ? {} : args })
      .then((reply) => (reply && reply.ok === true)
        ? reply.value
        : Promise.reject(reply && typeof reply.error === 'string' ? reply.error : 'no answer'));
  Object.defineProperty(window, 'invoke', { value: invoke, writable: false, configurable: false });
})();
)js";

struct PageView {
  AppContext* context;
  WebKitWebView* view;
};

std::string reply_text(const CommandOutcome& outcome) {
  if (outcome.ok) return R"({"ok":true,"value":)" + outcome.text + "}";
  nlohmann::json error = outcome.text;
  return R"({"ok":false,"error":)" + error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

void serve_ui_request(WebKitURISchemeRequest* request, gpointer) {
  const gchar* address = webkit_uri_scheme_request_get_uri(request);
  auto resource = is_ui_address(address ? address : "")
                      ? load_ui_resource(webkit_uri_scheme_request_get_path(request))
                      : Result<UiResource>(fail(std::string("not found: ") + (address ? address : "")));
  if (!resource) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, resource.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(resource->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, resource->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", ui_content_security_policy().c_str());
  soup_message_headers_append(headers, "Content-Type", resource->mime_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Only the page of the program's own origin may drive the core.
gboolean on_command_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
  auto* page = static_cast<PageView*>(data);
  const gchar* shown = webkit_web_view_get_uri(page->view);
  if (shown == nullptr || !is_ui_address(shown)) {
    webkit_script_message_reply_return_error_message(reply, "commands are only taken from the program's page");
    return TRUE;
  }
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  {
    gchar* text = jsc_value_to_json(value, 0);
    nlohmann::json message = nlohmann::json::parse(text ? text : "", nullptr, false);
    g_free(text);
    if (!message.is_object() || !message.contains("name") || !message["name"].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "a command needs a name");
      return TRUE;
    }
    name = message["name"].get<std::string>();
    if (message.contains("args")) args = message["args"];
  }
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  dispatch_command(*page->context, name, args, [js, reply](CommandOutcome outcome) {
    run_on_main([js, reply, text = reply_text(outcome)] {
      JSCValue* answer = jsc_value_new_from_json(js, text.c_str());
      if (answer != nullptr) {
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
      } else {
        webkit_script_message_reply_return_error_message(reply, "the answer is not JSON");
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });
  return TRUE;
}

// The view stays on the program's page: other addresses are refused, and the
// page opens web sites through its open_site command.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* address = webkit_uri_request_get_uri(request);
    if (address == nullptr || !is_ui_address(address)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// The page never asks for permissions (no facility is granted to it).
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace

GtkWidget* make_page_view(AppContext& context) {
  // The page keeps no web data of its own: an ephemeral context holds caches,
  // storage and HSTS in memory, so nothing lands in the user's cache or data
  // folders under the program's name (and deleting our data folder is all).
  WebKitWebContext* web_context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(web_context, std::string(kUiScheme).c_str(), serve_ui_request, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kUiScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kInvokeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannelName, nullptr);

  GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(web_context);
  auto* view = WEBKIT_WEB_VIEW(widget);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  auto* page = new PageView{&context, view};  // lives as long as the view, i.e. the process
  g_signal_connect(content, "script-message-with-reply-received::corvane", G_CALLBACK(on_command_message), page);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);

  webkit_web_view_load_uri(view, std::string(kUiStartAddress).c_str());
  return widget;
}

}  // namespace corvane::linux_shell
