// libsecret (and so glib) stays inside this file: the rest of the program
// sees only the Keyring interface.
//
// The library is loaded with dlopen on the first keyring call, not linked:
// libsecret drags in glib, gio and gobject, which cost every start of the
// program milliseconds and megabytes although most commands never touch the
// keyring. Without a D-Bus session there is no Secret Service to reach, so
// then the library is not loaded at all.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>

#include <libsecret/secret.h>

#include "auth/keyring.h"
#include "platform/context.h"

namespace vrn::auth {
namespace {

// The entry points of libsecret and glib that this file calls.
struct SecretLib {
  decltype(&secret_password_lookup_sync) lookup = nullptr;
  decltype(&secret_password_store_sync) store = nullptr;
  decltype(&secret_password_clear_sync) clear = nullptr;
  decltype(&secret_password_free) free_password = nullptr;
  decltype(&g_error_free) error_free = nullptr;
  decltype(&g_cancellable_new) cancellable_new = nullptr;
  decltype(&g_cancellable_cancel) cancel = nullptr;
  decltype(&g_object_unref) object_unref = nullptr;
};

// Set once a keyring call has run out of time. glib keeps one connection to
// the session bus per process, so a bus that did not answer once is not
// asked again: every later call fails at once.
std::atomic<bool> unresponsive{false};

// Whether a session bus can be reached at all: an address in the
// environment, or the standard per-user socket.
bool SessionBusLikely() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return true;
  std::string path = "/run/user/" + std::to_string(::getuid()) + "/bus";
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Closes a dlopen handle.
struct DlClose {
  void operator()(void* h) const {
    if (h) ::dlclose(h);
  }
};

// The loaded library, or nullptr when it is missing or incomplete (the
// handle is then closed again). A complete library is loaded once and never
// unloaded: glib does not support being unloaded.
const SecretLib* LoadSecretLib() {
  static const std::optional<SecretLib> kLib = []() -> std::optional<SecretLib> {
    std::unique_ptr<void, DlClose> h(::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL));
    if (!h) return std::nullopt;
    SecretLib l;
    l.lookup = reinterpret_cast<decltype(l.lookup)>(::dlsym(h.get(), "secret_password_lookup_sync"));
    l.store = reinterpret_cast<decltype(l.store)>(::dlsym(h.get(), "secret_password_store_sync"));
    l.clear = reinterpret_cast<decltype(l.clear)>(::dlsym(h.get(), "secret_password_clear_sync"));
    l.free_password = reinterpret_cast<decltype(l.free_password)>(::dlsym(h.get(), "secret_password_free"));
    l.error_free = reinterpret_cast<decltype(l.error_free)>(::dlsym(h.get(), "g_error_free"));
    l.cancellable_new = reinterpret_cast<decltype(l.cancellable_new)>(::dlsym(h.get(), "g_cancellable_new"));
    l.cancel = reinterpret_cast<decltype(l.cancel)>(::dlsym(h.get(), "g_cancellable_cancel"));
    l.object_unref = reinterpret_cast<decltype(l.object_unref)>(::dlsym(h.get(), "g_object_unref"));
    if (!l.lookup || !l.store || !l.clear || !l.free_password || !l.error_free || !l.cancellable_new ||
        !l.cancel || !l.object_unref) {
      return std::nullopt;
    }
    (void)h.release();  // kept for the life of the process
    return l;
  }();
  return kLib ? &*kLib : nullptr;
}

// The library, or the error that says why the keyring cannot be used.
Result<const SecretLib*> UsableLib(std::string_view op) {
  if (!SessionBusLikely()) return Fail("keyring: " + std::string(op) + ": no D-Bus session");
  if (unresponsive) return Fail("keyring: " + std::string(op) + ": the keyring did not answer");
  const SecretLib* lib = LoadSecretLib();
  if (!lib) return Fail("keyring: " + std::string(op) + ": libsecret is not available");
  return lib;
}

const SecretSchema* GenericSchema() {
  // The generic-password schema that other tools (secret-tool, the keyring
  // libraries of other languages) use too. DONT_MATCH_NAME lets lookups find
  // items whatever schema name they were stored with.
  static const SecretSchema kSchema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// Owns a GError and turns it into our error value. GError texts of the
// Secret Service describe the failure (no bus, no such service, locked),
// never the secret.
class GErrorHolder {
 public:
  GErrorHolder(const GErrorHolder&) = delete;
  GErrorHolder& operator=(const GErrorHolder&) = delete;
  explicit GErrorHolder(const SecretLib* lib) : lib_(lib) {}
  ~GErrorHolder() {
    if (err_) lib_->error_free(err_);
  }
  GError** Out() { return &err_; }
  explicit operator bool() const { return err_ != nullptr; }
  vrn::Error Error(std::string_view op) const {
    std::string text = "keyring: ";
    text += op;
    text += ": ";
    text += err_ && err_->message ? err_->message : "unknown error";
    return vrn::Error(std::move(text));
  }

 private:
  const SecretLib* lib_;
  GError* err_ = nullptr;
};

// The time limit of one keyring call: a GCancellable that the process-wide
// timer cancels when `limit` has passed. libsecret's calls honour it in
// every step, the connection to the bus included, so a bus that accepts and
// then stays silent costs `limit` and no more.
class TimeLimit {
 public:
  TimeLimit(const SecretLib* lib, std::chrono::milliseconds limit)
      : lib_(lib), cancellable_(lib->cancellable_new()), ctx_(root_->WithTimeout(limit)) {
    hook_ = ctx_->OnCancel([lib, c = cancellable_] { lib->cancel(c); });
  }
  ~TimeLimit() {
    hook_.Reset();  // waits for a running cancel before the object goes
    lib_->object_unref(cancellable_);
  }
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

  GCancellable* Get() const { return cancellable_; }
  bool Expired() const { return ctx_->Cancelled(); }

 private:
  const SecretLib* lib_;
  GCancellable* cancellable_;
  ContextPtr root_ = Context::Make();
  ContextPtr ctx_;
  CancelHook hook_;
};

class SecretService final : public Keyring {
 public:
  SecretService(std::string service, SecretServiceOptions opts)
      : service_(std::move(service)), opts_(std::move(opts)) {}

  Result<std::optional<std::string>> Get(std::string_view account) override {
    auto lib = UsableLib("get");
    if (!lib) return Fail(lib.error());
    std::string acct(account);
    GErrorHolder err(*lib);
    TimeLimit limit(*lib, opts_.timeout);
    gchar* secret = (*lib)->lookup(GenericSchema(), limit.Get(), err.Out(), "service",
                                   service_.c_str(), "username", acct.c_str(), nullptr);
    if (err) {
      if (secret) (*lib)->free_password(secret);
      return Fail(Failed(limit, err, "get"));
    }
    if (!secret) return std::optional<std::string>();
    std::optional<std::string> out{std::string(secret)};
    (*lib)->free_password(secret);  // wipes the copy libsecret made
    return out;
  }

  Result<void> Set(std::string_view account, std::string_view secret) override {
    auto lib = UsableLib("set");
    if (!lib) return Fail(lib.error());
    std::string acct(account);
    std::string value(secret);
    std::string label = "Password for '" + acct + "' on '" + service_ + "'";
    GErrorHolder err(*lib);
    TimeLimit limit(*lib, opts_.timeout);
    gboolean ok = (*lib)->store(GenericSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                value.c_str(), limit.Get(), err.Out(), "service", service_.c_str(),
                                "username", acct.c_str(), nullptr);
    Wipe(value);
    if (err) return Fail(Failed(limit, err, "set"));
    if (!ok) return Fail("keyring: set: refused");
    return {};
  }

  Result<void> Delete(std::string_view account) override {
    auto lib = UsableLib("delete");
    if (!lib) return Fail(lib.error());
    std::string acct(account);
    GErrorHolder err(*lib);
    TimeLimit limit(*lib, opts_.timeout);
    (*lib)->clear(GenericSchema(), limit.Get(), err.Out(), "service", service_.c_str(), "username",
                  acct.c_str(), nullptr);
    if (err) return Fail(Failed(limit, err, "delete"));
    return {};
  }

 private:
  // The error of a failed call. A call that ran out of time marks the
  // keyring as unresponsive; the first such call tells opts_.on_timeout.
  vrn::Error Failed(const TimeLimit& limit, const GErrorHolder& err, std::string_view op) const {
    if (!limit.Expired()) return err.Error(op);
    if (!unresponsive.exchange(true) && opts_.on_timeout) opts_.on_timeout();
    return vrn::Error("keyring: " + std::string(op) + ": no answer within " +
                      std::to_string(opts_.timeout.count()) + " ms");
  }

  static void Wipe(std::string& s) {
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  }

  std::string service_;
  SecretServiceOptions opts_;
};

}  // namespace

std::shared_ptr<Keyring> SecretServiceKeyring(std::string service, SecretServiceOptions opts) {
  return std::make_shared<SecretService>(std::move(service), std::move(opts));
}

}  // namespace vrn::auth
