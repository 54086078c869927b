// Secret Service implementation of the credential store (libsecret).
#include <libsecret/secret.h>

#include <utility>

#include <fmt/format.h>

#include "app/credentials.h"

namespace app {

namespace {

// Items are matched by their attributes only, like a generic keychain password.
const SecretSchema kSchema = {
    "com.virelo.desktop.Credential",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};

GHashTable* attributes(std::string_view service, std::string_view account) {
  GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(attrs, g_strdup("service"), g_strndup(service.data(), service.size()));
  g_hash_table_insert(attrs, g_strdup("account"), g_strndup(account.data(), account.size()));
  return attrs;
}

// One store operation's asynchronous libsecret calls, run to their end on a main context of the
// calling thread's own (as libsecret's blocking calls do) under one time limit: when it passes,
// the calls are cancelled. A store that never answers (a keyring waiting on a password prompt
// nobody sees, a service that hangs) then fails the operation instead of holding its thread.
class LimitedCall {
 public:
  explicit LimitedCall(std::chrono::milliseconds limit)
      : limit_(limit), context_(g_main_context_new()), cancellable_(g_cancellable_new()),
        timer_(g_timeout_source_new(static_cast<guint>(limit.count()))) {
    g_main_context_push_thread_default(context_);
    g_source_set_callback(
        timer_, +[](gpointer c) -> gboolean {
          g_cancellable_cancel(G_CANCELLABLE(c));
          return G_SOURCE_REMOVE;
        },
        cancellable_, nullptr);
    g_source_attach(timer_, context_);
  }
  ~LimitedCall() {
    if (result_) g_object_unref(result_);
    g_source_destroy(timer_);
    g_source_unref(timer_);
    g_object_unref(cancellable_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  LimitedCall(const LimitedCall&) = delete;
  LimitedCall& operator=(const LimitedCall&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  // The callback and its data for the next asynchronous call.
  static void done(GObject*, GAsyncResult* result, gpointer self) {
    static_cast<LimitedCall*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(result));
  }
  // Runs the context until the call started last has called back, and hands over its result
  // (the caller finishes and unrefs it). A cancelled call calls back with its error.
  GAsyncResult* wait() {
    while (!result_) g_main_context_iteration(context_, TRUE);
    return std::exchange(result_, nullptr);
  }

  // The operation's error: the time limit when it passed, else libsecret's own.
  std::string error(GError* e, std::string_view what) const {
    std::string msg = g_cancellable_is_cancelled(cancellable_)
                          ? fmt::format("{}: 钥匙串 {} 秒内没有回应", what, (limit_.count() + 999) / 1000)
                          : fmt::format("{}: {}", what, e && e->message ? e->message : "unknown error");
    if (e) g_error_free(e);
    return msg;
  }

 private:
  std::chrono::milliseconds limit_;
  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* timer_;
  GAsyncResult* result_ = nullptr;
};

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds limit) : limit_(limit) {}

  kit::Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
    LimitedCall call(limit_);
    GError* err = nullptr;
    secret_service_get(SECRET_SERVICE_LOAD_COLLECTIONS, call.cancellable(), &LimitedCall::done, &call);
    GAsyncResult* got = call.wait();
    SecretService* svc = secret_service_get_finish(got, &err);
    g_object_unref(got);
    if (!svc) return kit::fail(call.error(err, "无法连接钥匙串"));
    GHashTable* attrs = attributes(service, account);
    // SECRET_SEARCH_ALL lists locked items too, so a locked key reads as an error rather than
    // as "no key" (a plain lookup would answer nothing for it).
    secret_service_search(svc, &kSchema, attrs, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                          call.cancellable(), &LimitedCall::done, &call);
    got = call.wait();
    GList* items = secret_service_search_finish(svc, got, &err);
    g_object_unref(got);
    g_hash_table_unref(attrs);
    g_object_unref(svc);
    if (err) {
      g_list_free_full(items, g_object_unref);
      return kit::fail(call.error(err, "读取钥匙串失败"));
    }
    kit::Result<std::optional<std::string>> result = std::optional<std::string>{};
    for (GList* l = items; l; l = l->next) {
      auto* item = SECRET_ITEM(l->data);
      if (secret_item_get_locked(item)) {
        result = kit::fail("钥匙串已锁定");
        break;
      }
      SecretValue* value = secret_item_get_secret(item);
      if (!value) continue;
      gsize len = 0;
      const gchar* text = secret_value_get(value, &len);
      result = std::optional<std::string>(std::string(text, len));
      secret_value_unref(value);
      break;
    }
    g_list_free_full(items, g_object_unref);
    return result;
  }

  kit::Status write(std::string_view service, std::string_view account, std::string_view secret) override {
    LimitedCall call(limit_);
    GError* err = nullptr;
    std::string svc(service), acc(account), value(secret);
    std::string label = fmt::format("{} {}", svc, acc);
    secret_password_store(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), call.cancellable(),
                          &LimitedCall::done, &call, "service", svc.c_str(), "account", acc.c_str(), nullptr);
    GAsyncResult* got = call.wait();
    gboolean ok = secret_password_store_finish(got, &err);
    g_object_unref(got);
    if (!ok) return kit::fail(call.error(err, "写入钥匙串失败"));
    return {};
  }

  kit::Status remove(std::string_view service, std::string_view account) override {
    LimitedCall call(limit_);
    GError* err = nullptr;
    std::string svc(service), acc(account);
    secret_password_clear(&kSchema, call.cancellable(), &LimitedCall::done, &call, "service", svc.c_str(), "account",
                          acc.c_str(), nullptr);
    GAsyncResult* got = call.wait();
    secret_password_clear_finish(got, &err);
    g_object_unref(got);
    if (err) return kit::fail(call.error(err, "删除钥匙串条目失败"));
    return {};
  }

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds limit) {
  return std::make_unique<SecretServiceStore>(limit);
}

}  // namespace app
