// libsecret (and so glib) stays inside this file: the rest of the program
// sees only the Keyring interface.
#include <libsecret/secret.h>

#include "auth/keyring.h"

namespace vrn::auth {
namespace {

const SecretSchema* generic_schema() {
  // The generic-password schema that other tools (secret-tool, the keyring
  // libraries of other languages) use too. DONT_MATCH_NAME lets lookups find
  // items whatever schema name they were stored with.
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Owns a GError and turns it into our error value. GError texts of the
// Secret Service describe the failure (no bus, no such service, locked),
// never the secret.
class GErrorHolder {
 public:
  GErrorHolder() = default;
  GErrorHolder(const GErrorHolder&) = delete;
  GErrorHolder& operator=(const GErrorHolder&) = delete;
  ~GErrorHolder() {
    if (err_) g_error_free(err_);
  }
  GError** out() { return &err_; }
  explicit operator bool() const { return err_ != nullptr; }
  Error error(std::string_view op) const {
    std::string text = "keyring: ";
    text += op;
    text += ": ";
    text += err_ && err_->message ? err_->message : "unknown error";
    return Error(std::move(text));
  }

 private:
  GError* err_ = nullptr;
};

class SecretService final : public Keyring {
 public:
  explicit SecretService(std::string service) : service_(std::move(service)) {}

  Result<std::optional<std::string>> Get(std::string_view account) override {
    std::string acct(account);
    GErrorHolder err;
    gchar* secret = secret_password_lookup_sync(generic_schema(), nullptr, err.out(), "service",
                                                service_.c_str(), "username", acct.c_str(),
                                                nullptr);
    if (err) {
      if (secret) secret_password_free(secret);
      return fail(err.error("get"));
    }
    if (!secret) return std::optional<std::string>();
    std::optional<std::string> out{std::string(secret)};
    secret_password_free(secret);  // wipes the copy libsecret made
    return out;
  }

  Result<void> Set(std::string_view account, std::string_view secret) override {
    std::string acct(account);
    std::string value(secret);
    std::string label = "Password for '" + acct + "' on '" + service_ + "'";
    GErrorHolder err;
    gboolean ok = secret_password_store_sync(generic_schema(), SECRET_COLLECTION_DEFAULT,
                                             label.c_str(), value.c_str(), nullptr, err.out(),
                                             "service", service_.c_str(), "username",
                                             acct.c_str(), nullptr);
    wipe(value);
    if (err) return fail(err.error("set"));
    if (!ok) return fail("keyring: set: refused");
    return {};
  }

  Result<void> Delete(std::string_view account) override {
    std::string acct(account);
    GErrorHolder err;
    secret_password_clear_sync(generic_schema(), nullptr, err.out(), "service", service_.c_str(),
                               "username", acct.c_str(), nullptr);
    if (err) return fail(err.error("delete"));
    return {};
  }

 private:
  static void wipe(std::string& s) {
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  }

  std::string service_;
};

}  // namespace

std::shared_ptr<Keyring> SecretServiceKeyring(std::string service) {
  return std::make_shared<SecretService>(std::move(service));
}

}  // namespace vrn::auth
