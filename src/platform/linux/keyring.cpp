// The API key in the Secret Service (GNOME Keyring, KWallet, KeePassXC...)
// through libsecret: one item per server, attributes `target` and `user`.
//
// Every call is asynchronous on a private main context and waits a bounded
// time, so a keyring that never answers, or a prompt nobody answers, cannot
// hang the program. Reads never unlock anything: a locked item reads as no
// key instead of raising a prompt once a second while the page polls.
#include <libsecret/secret.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/json_text.hpp"
#include "platform/credentials.hpp"

namespace corvane {
namespace {

constexpr std::chrono::seconds kReadLimit{5};
constexpr std::chrono::seconds kDeleteLimit{5};
// Storing may raise an unlock prompt that the user has to answer.
constexpr std::chrono::seconds kStoreLimit{30};
// How long a cancelled call may take to come back before it is abandoned.
constexpr std::chrono::seconds kCancelGrace{2};

const SecretSchema* api_key_schema() {
  static const SecretSchema schema = {"io.corvane.desktop.ApiKey",
                                      SECRET_SCHEMA_NONE,
                                      {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

template <typename T>
struct GObjectUnref {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

std::unique_ptr<GHashTable, HashTableUnref> key_attributes(std::string_view server) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup("target"), g_strdup(credential_target_text(server).c_str()));
  g_hash_table_insert(table, g_strdup("user"), g_strdup("api-key"));
  return std::unique_ptr<GHashTable, HashTableUnref>(table);
}

// What a callback hands back. Heap-held, so that a call abandoned after its
// time-out can still complete into it later without touching a dead frame.
struct Pending {
  GAsyncResult* result = nullptr;
  bool abandoned = false;
};

void on_finished(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  if (pending->abandoned) {
    delete pending;
    return;
  }
  pending->result = G_ASYNC_RESULT(g_object_ref(result));
}

// A private main context made the thread's default for the calls started
// while the object lives, with one deadline for all of them.
class KeyringSession {
 public:
  explicit KeyringSession(std::chrono::seconds limit)
      : context_(g_main_context_new()),
        cancellable_(g_cancellable_new()),
        deadline_(std::chrono::steady_clock::now() + limit),
        limit_(limit) {
    g_main_context_push_thread_default(context_);
  }
  ~KeyringSession() {
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  std::chrono::seconds limit() const { return limit_; }

  // Starts a call with `start(callback, data)` and waits for its result, or
  // nullptr when it did not come back in time (the call is then cancelled).
  template <typename Start>
  GPtr<GAsyncResult> run(Start start) {
    auto* pending = new Pending;
    start(on_finished, pending);
    wait_for(*pending, deadline_);
    if (pending->result == nullptr) {
      g_cancellable_cancel(cancellable_);
      wait_for(*pending, std::chrono::steady_clock::now() + kCancelGrace);
    }
    if (pending->result == nullptr) {
      pending->abandoned = true;
      timed_out_ = true;
      return nullptr;
    }
    GPtr<GAsyncResult> result(pending->result);
    delete pending;
    return result;
  }

  bool timed_out() const { return timed_out_ || g_cancellable_is_cancelled(cancellable_); }

 private:
  void wait_for(const Pending& pending, std::chrono::steady_clock::time_point until) {
    while (pending.result == nullptr) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return;
      // Wake at least at the deadline, even with nothing to dispatch.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      GSource* wake = g_timeout_source_new(static_cast<guint>(left + 1));
      g_source_set_callback(
          wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(wake, context_);
      g_main_context_iteration(context_, TRUE);
      g_source_destroy(wake);
      g_source_unref(wake);
    }
  }

  GMainContext* context_;
  GCancellable* cancellable_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::seconds limit_;
  bool timed_out_ = false;
};

std::string timeout_text(const KeyringSession& session) {
  return "the keyring did not answer within " + std::to_string(session.limit().count()) + " s";
}

// Connects to the Secret Service; nullptr with `error` set on failure.
GPtr<SecretService> open_service(KeyringSession& session, SecretServiceFlags flags,
                                 std::string& error) {
  auto result = session.run([&](GAsyncReadyCallback callback, gpointer data) {
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, flags, session.cancellable(), callback, data);
  });
  if (!result) {
    error = timeout_text(session);
    return nullptr;
  }
  GError* raw_error = nullptr;
  GPtr<SecretService> service(secret_service_open_finish(result.get(), &raw_error));
  std::unique_ptr<GError, ErrorFree> failure(raw_error);
  if (!service)
    error = session.timed_out() ? timeout_text(session)
            : failure           ? failure->message
                                : "no Secret Service on the session bus";
  return service;
}

}  // namespace

std::string credential_target_text(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return "Corvane:" + std::string(server);
}

std::optional<std::string> read_api_key(std::string_view server) {
  KeyringSession session(kReadLimit);
  std::string ignored;
  auto service = open_service(session, SECRET_SERVICE_OPEN_SESSION, ignored);
  if (!service) return std::nullopt;

  const auto attributes = key_attributes(server);
  // No SECRET_SEARCH_UNLOCK: locked items come back without their secret.
  auto result = session.run([&](GAsyncReadyCallback callback, gpointer data) {
    secret_service_search(service.get(), api_key_schema(), attributes.get(),
                          SECRET_SEARCH_LOAD_SECRETS, session.cancellable(), callback, data);
  });
  if (!result) return std::nullopt;
  GError* raw_error = nullptr;
  std::unique_ptr<GList, ListFree> items(
      secret_service_search_finish(service.get(), result.get(), &raw_error));
  std::unique_ptr<GError, ErrorFree> failure(raw_error);
  if (failure) return std::nullopt;

  for (GList* entry = items.get(); entry != nullptr; entry = entry->next) {
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_item_get_secret(SECRET_ITEM(entry->data)));
    if (!value) continue;  // locked
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    std::string key(bytes ? bytes : "", bytes ? length : 0);
    if (!json_text::is_valid_utf8(key)) return std::nullopt;
    return key;
  }
  return std::nullopt;
}

void delete_api_key(std::string_view server) {
  KeyringSession session(kDeleteLimit);
  std::string ignored;
  auto service = open_service(session, SECRET_SERVICE_NONE, ignored);
  if (!service) return;
  const auto attributes = key_attributes(server);
  auto result = session.run([&](GAsyncReadyCallback callback, gpointer data) {
    secret_service_clear(service.get(), api_key_schema(), attributes.get(), session.cancellable(),
                         callback, data);
  });
  if (!result) return;
  GError* raw_error = nullptr;
  secret_service_clear_finish(service.get(), result.get(), &raw_error);
  if (raw_error) g_error_free(raw_error);
}

Status store_api_key(std::string_view server, std::string_view key) {
  const auto failed = [](const std::string& why) {
    return fail("can't save the key in the keyring: " + why);
  };
  KeyringSession session(kStoreLimit);
  std::string error;
  auto service = open_service(session, SECRET_SERVICE_OPEN_SESSION, error);
  if (!service) return failed(error);

  std::string trimmed(server);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  const std::string label = "Corvane API key for " + trimmed;
  const auto attributes = key_attributes(server);
  std::unique_ptr<SecretValue, ValueUnref> value(secret_value_new(
      key.empty() ? "" : key.data(), static_cast<gssize>(key.size()), "text/plain"));
  auto result = session.run([&](GAsyncReadyCallback callback, gpointer data) {
    secret_service_store(service.get(), api_key_schema(), attributes.get(),
                         SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                         session.cancellable(), callback, data);
  });
  if (!result) return failed(timeout_text(session));
  GError* raw_error = nullptr;
  const gboolean stored = secret_service_store_finish(service.get(), result.get(), &raw_error);
  std::unique_ptr<GError, ErrorFree> failure(raw_error);
  if (failure) return failed(session.timed_out() ? timeout_text(session) : failure->message);
  if (!stored) return failed("the keyring refused the item");
  return {};
}

}  // namespace corvane
