// The API key in the Secret Service (GNOME Keyring, KWallet, KeePassXC...)
// through libsecret: one item per server, attributes `target` and `user`.
//
// Every libsecret call runs on one thread of our own, which does nothing but
// run the main context of those calls. A public call hands that thread a request and waits
// for the answer up to a deadline, then cancels it, so a keyring that never
// answers, or a prompt nobody answers, cannot hang the caller, and callers on
// any thread never share libsecret's objects among themselves.
//
// The connection (the service proxy and its open session) is made on first use
// and kept: opening it is a key exchange with the daemon and costs far more
// than a read. When the daemon that answered it goes away or is replaced, the
// connection is dropped and made again. The key itself is never kept: every
// read asks the service again, so a key deleted elsewhere is gone at once.
//
// Reads never unlock anything: a locked item reads as no key instead of
// raising a prompt once a second while the page polls.

// For the item-path calls, which let a read skip making a proxy per item.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/json_text.hpp"
#include "platform/credentials.hpp"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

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
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct StrvFree {
  void operator()(gchar** list) const { g_strfreev(list); }
};
struct CharFree {
  void operator()(gchar* text) const { g_free(text); }
};

std::unique_ptr<GHashTable, HashTableUnref> key_attributes(std::string_view server) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup("target"), g_strdup(credential_target_text(server).c_str()));
  g_hash_table_insert(table, g_strdup("user"), g_strdup("api-key"));
  return std::unique_ptr<GHashTable, HashTableUnref>(table);
}

// One read, delete or store. The caller waits on it; the keyring thread runs
// it and records the answer. Shared by both, so a call abandoned after its
// time-out can still finish into it later.
class Call : public std::enable_shared_from_this<Call> {
 public:
  explicit Call(std::chrono::seconds limit)
      : limit_(limit), deadline_(Clock::now() + limit), cancellable_(g_cancellable_new()) {}
  virtual ~Call() = default;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Keyring thread: starts the operation; it ends in succeed() or fail().
  virtual void start(SecretService* service) = 0;

  // Caller: waits for the answer and returns its error, empty on success.
  // When none comes in time the call is cancelled and, if it still does not
  // come back, abandoned.
  std::string wait();
  std::string timeout_text() const {
    return "the keyring did not answer within " + std::to_string(limit_.count()) + " s";
  }

  // Keyring thread.
  GCancellable* cancellable() const { return cancellable_.get(); }
  SecretService* service() const { return service_.get(); }
  void use(SecretService* service, bool reused) {
    service_.reset(SECRET_SERVICE(g_object_ref(service)));
    reused_ = reused;
  }
  // A reference for an asynchronous callback's user data; see take().
  gpointer hold() { return new std::shared_ptr<Call>(shared_from_this()); }
  template <typename T>
  static std::shared_ptr<T> take(gpointer data) {
    std::unique_ptr<std::shared_ptr<Call>> held(static_cast<std::shared_ptr<Call>*>(data));
    return std::static_pointer_cast<T>(*held);
  }
  void succeed() { finish({}); }
  void fail(const GError* error);
  void fail(std::string message) { finish(message.empty() ? "the keyring failed" : message); }

 private:
  void finish(std::string error);

  const std::chrono::seconds limit_;
  const Clock::time_point deadline_;
  GPtr<GCancellable> cancellable_;
  GPtr<SecretService> service_;
  bool reused_ = false;
  bool retried_ = false;

  std::mutex mutex_;
  std::condition_variable answered_;
  bool done_ = false;
  std::string error_;
};

// The thread that owns every libsecret object, and the one connection.
class KeyringThread {
 public:
  // Started on first use and never stopped or freed: callers may still be
  // waiting on it while the program exits.
  static KeyringThread& instance() {
    static KeyringThread* thread = new KeyringThread;
    return *thread;
  }

  // Any thread: runs `call` on the keyring thread.
  void post(std::shared_ptr<Call> call) {
    if (auto refused = ensure_running()) return call->fail(std::move(*refused));
    invoke(std::move(call), [](const std::shared_ptr<Call>& call) { instance().begin(call); });
  }
  // Any thread: cancels `call` on the keyring thread, where its cancel
  // handlers then run in libsecret's own context.
  void cancel(std::shared_ptr<Call> call) {
    if (!running_) return;
    invoke(std::move(call),
           [](const std::shared_ptr<Call>& call) { g_cancellable_cancel(call->cancellable()); });
  }

  // Keyring thread: starts `call` on the kept connection, or on a new one.
  void begin(const std::shared_ptr<Call>& call) {
    if (g_cancellable_is_cancelled(call->cancellable())) return call->fail(call->timeout_text());
    if (service_ && !is_alive(service_.get())) forget(service_.get());
    if (service_) {
      call->use(service_.get(), true);
      return call->start(service_.get());
    }
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                        call->cancellable(), on_opened, call->hold());
  }

  // Keyring thread: whether the daemon that opened `service` still serves it.
  bool is_alive(SecretService* service) const {
    GDBusProxy* proxy = G_DBUS_PROXY(service);
    if (g_dbus_connection_is_closed(g_dbus_proxy_get_connection(proxy))) return false;
    const std::unique_ptr<gchar, CharFree> owner(g_dbus_proxy_get_name_owner(proxy));
    return service == service_.get() && owner && !owner_.empty() && owner_ == owner.get();
  }
  // Keyring thread: drops `service` if it is the kept connection.
  void forget(SecretService* service) {
    if (service != service_.get()) return;
    service_.reset();
    owner_.clear();
  }

 private:
  KeyringThread() : context_(g_main_context_new()) {}

  // Starts the thread unless it runs. A thread the system refuses is tried
  // again by the next call, so one refusal does not leave the keyring
  // unusable for the rest of the program's life. Gives the refusal's text.
  std::optional<std::string> ensure_running() {
    if (running_.load()) return std::nullopt;
    std::lock_guard lock(start_mutex_);
    if (running_.load()) return std::nullopt;
    try {
      std::thread([context = context_] {
        g_main_context_push_thread_default(context);
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        g_main_loop_run(loop);
      }).detach();
    } catch (const std::system_error& error) {
      return "can't start the keyring thread: " + json_text::lossy_utf8(error.what());
    }
    running_.store(true);
    return std::nullopt;
  }

  // Jobs go through a queue of our own rather than as the data of the
  // wake-up, so the hand-over of each call is ordered by our own lock.
  using Step = void (*)(const std::shared_ptr<Call>&);
  struct Job {
    std::shared_ptr<Call> call;
    Step step;
  };
  void invoke(std::shared_ptr<Call> call, Step step) {
    {
      std::lock_guard lock(jobs_mutex_);
      jobs_.push_back({std::move(call), step});
    }
    GSource* wake = g_idle_source_new();
    g_source_set_callback(
        wake,
        [](gpointer) -> gboolean {
          instance().run_jobs();
          return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
    g_source_attach(wake, context_);
    g_source_unref(wake);
  }
  void run_jobs() {
    std::vector<Job> jobs;
    {
      std::lock_guard lock(jobs_mutex_);
      jobs.swap(jobs_);
    }
    for (const Job& job : jobs) job.step(job.call);
  }

  static void on_opened(GObject*, GAsyncResult* result, gpointer data) {
    auto call = Call::take<Call>(data);
    GError* raw_error = nullptr;
    GPtr<SecretService> service(secret_service_open_finish(result, &raw_error));
    ErrorPtr failure(raw_error);
    if (!service) {
      if (failure) return call->fail(failure.get());
      return call->fail("no Secret Service on the session bus");
    }
    KeyringThread& self = instance();
    if (!self.service_) {
      const std::unique_ptr<gchar, CharFree> owner(
          g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service.get())));
      self.owner_ = owner ? owner.get() : "";
      self.service_.reset(SECRET_SERVICE(g_object_ref(service.get())));
    }
    call->use(service.get(), false);
    call->start(service.get());
  }

  GMainContext* context_;
  std::mutex start_mutex_;
  std::atomic<bool> running_{false};
  std::mutex jobs_mutex_;
  std::vector<Job> jobs_;
  // Only touched on the keyring thread.
  GPtr<SecretService> service_;
  std::string owner_;  // the daemon's unique bus name when service_ was opened
};

std::string Call::wait() {
  std::unique_lock lock(mutex_);
  if (!answered_.wait_until(lock, deadline_, [&] { return done_; })) {
    lock.unlock();
    KeyringThread::instance().cancel(shared_from_this());
    lock.lock();
    if (!answered_.wait_for(lock, kCancelGrace, [&] { return done_; })) return timeout_text();
  }
  return error_;
}

void Call::fail(const GError* error) {
  // The kept connection lets a call reach the bus's own reply time-out,
  // which may come before ours: to the user both mean the same.
  if (g_cancellable_is_cancelled(cancellable_.get()) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY))
    return finish(timeout_text());
  // A kept connection whose daemon went away between calls: try once more on
  // a new one. Other failures (a dismissed prompt, say) are the answer.
  KeyringThread& thread = KeyringThread::instance();
  if (reused_ && !retried_ && !thread.is_alive(service_.get())) {
    retried_ = true;
    thread.forget(service_.get());
    service_.reset();
    return thread.begin(shared_from_this());
  }
  fail(std::string(error->message));
}

void Call::finish(std::string error) {
  if (!error.empty() && g_cancellable_is_cancelled(cancellable_.get())) error = timeout_text();
  service_.reset();
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
  done_ = true;
  answered_.notify_all();
}

// Hands `call` to the keyring thread and waits for it; returns its error,
// empty on success.
std::string run(const std::shared_ptr<Call>& call) {
  KeyringThread::instance().post(call);
  return call->wait();
}

class ReadCall : public Call {
 public:
  explicit ReadCall(std::string_view server)
      : Call(kReadLimit), attributes_(key_attributes(server)) {}

  void start(SecretService* service) override {
    // Nothing here unlocks: locked items are only listed, and left out.
    secret_service_search_for_dbus_paths(service, api_key_schema(), attributes_.get(),
                                         cancellable(), on_searched, hold());
  }
  // After a run() without error.
  const std::optional<std::string>& key() const { return key_; }

 private:
  static void on_searched(GObject*, GAsyncResult* result, gpointer data) {
    auto call = take<ReadCall>(data);
    GError* raw_error = nullptr;
    gchar** unlocked = nullptr;
    secret_service_search_for_dbus_paths_finish(call->service(), result, &unlocked, nullptr,
                                                &raw_error);
    ErrorPtr failure(raw_error);
    call->paths_.reset(unlocked);
    if (failure) return call->fail(failure.get());
    if (!unlocked || !unlocked[0]) return call->succeed();
    secret_service_get_secrets_for_dbus_paths(call->service(), const_cast<const gchar**>(unlocked),
                                              call->cancellable(), on_loaded, call->hold());
  }

  static void on_loaded(GObject*, GAsyncResult* result, gpointer data) {
    auto call = take<ReadCall>(data);
    GError* raw_error = nullptr;
    std::unique_ptr<GHashTable, HashTableUnref> secrets(
        secret_service_get_secrets_for_dbus_paths_finish(call->service(), result, &raw_error));
    ErrorPtr failure(raw_error);
    if (failure) return call->fail(failure.get());
    call->key_ = first_key(call->paths_.get(), secrets.get());
    call->succeed();
  }

  // The secret of the first item, in the order the service found them, that
  // came back with one (an item locked meanwhile comes back without).
  static std::optional<std::string> first_key(gchar** paths, GHashTable* secrets) {
    if (!secrets) return std::nullopt;
    for (gchar** path = paths; *path != nullptr; ++path) {
      auto* value = static_cast<SecretValue*>(g_hash_table_lookup(secrets, *path));
      if (!value) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      std::string key(bytes ? bytes : "", bytes ? length : 0);
      if (!json_text::is_valid_utf8(key)) return std::nullopt;
      return key;
    }
    return std::nullopt;
  }

  std::unique_ptr<GHashTable, HashTableUnref> attributes_;
  std::unique_ptr<gchar*, StrvFree> paths_;
  std::optional<std::string> key_;
};

class DeleteCall : public Call {
 public:
  explicit DeleteCall(std::string_view server)
      : Call(kDeleteLimit), attributes_(key_attributes(server)) {}

  void start(SecretService* service) override {
    secret_service_clear(service, api_key_schema(), attributes_.get(), cancellable(), on_cleared,
                         hold());
  }

 private:
  static void on_cleared(GObject*, GAsyncResult* result, gpointer data) {
    auto call = take<DeleteCall>(data);
    GError* raw_error = nullptr;
    secret_service_clear_finish(call->service(), result, &raw_error);
    ErrorPtr failure(raw_error);
    if (failure) return call->fail(failure.get());
    call->succeed();
  }

  std::unique_ptr<GHashTable, HashTableUnref> attributes_;
};

class StoreCall : public Call {
 public:
  StoreCall(std::string_view server, std::string_view key)
      : Call(kStoreLimit),
        attributes_(key_attributes(server)),
        label_("Corvane API key for " + trimmed(server)),
        value_(secret_value_new(key.empty() ? "" : key.data(), static_cast<gssize>(key.size()),
                                "text/plain")) {}

  void start(SecretService* service) override {
    secret_service_store(service, api_key_schema(), attributes_.get(), SECRET_COLLECTION_DEFAULT,
                         label_.c_str(), value_.get(), cancellable(), on_stored, hold());
  }

 private:
  static std::string trimmed(std::string_view server) {
    while (!server.empty() && server.back() == '/') server.remove_suffix(1);
    return std::string(server);
  }

  static void on_stored(GObject*, GAsyncResult* result, gpointer data) {
    auto call = take<StoreCall>(data);
    GError* raw_error = nullptr;
    const gboolean stored = secret_service_store_finish(call->service(), result, &raw_error);
    ErrorPtr failure(raw_error);
    if (failure) return call->fail(failure.get());
    if (!stored) return call->fail("the keyring refused the item");
    call->succeed();
  }

  std::unique_ptr<GHashTable, HashTableUnref> attributes_;
  std::string label_;
  std::unique_ptr<SecretValue, ValueUnref> value_;
};

}  // namespace

std::string credential_target_text(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return "Corvane:" + std::string(server);
}

std::optional<std::string> read_api_key(std::string_view server) {
  auto call = std::make_shared<ReadCall>(server);
  if (!run(call).empty()) return std::nullopt;
  return call->key();
}

void delete_api_key(std::string_view server) { run(std::make_shared<DeleteCall>(server)); }

Status store_api_key(std::string_view server, std::string_view key) {
  const std::string error = run(std::make_shared<StoreCall>(server, key));
  if (error.empty()) return {};
  return fail("can't save the key in the keyring: " + error);
}

}  // namespace corvane
