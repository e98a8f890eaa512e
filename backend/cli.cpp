/*
 * Command-line front end of the backend. RunCli hands argv to ParseCli, which checks the verb, its
 * flags and its positional arguments, fills a CliCommand, and then dispatches to Serve, Keys or
 * Users. Serve builds the model and service options, prints the API and web URLs, blocks until its
 * context is cancelled, then stops the service under a watchdog. Keys and Users open the store
 * through OpenStore, which creates a SQLite database only for the verbs that add something. Parse
 * errors exit with 2 and the usage text, and most runtime failures exit with 1.
 */
#include "cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "demo_model.h"
#include "listener.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "platform/version.h"
#include "service.h"
#include "sign_in_store.h"
#include "upstream_model.h"

namespace vrn::backend {

// Printed to stdout for help, and after the error message on stderr whenever ParseCli fails.
const char* const kUsage =
    "Usage:\n"
    "  vrn-backend serve [--addr HOST:PORT] [--web-addr HOST:PORT] [--db PATH|URL]\n"
    "                    [--model demo|upstream:URL] [--upstream-key-env NAME]\n"
    "                    [--public-url URL] [--public-web-url URL]\n"
    "                    [--faults] [--pace-ms N] [--lease-seconds N]\n"
    "  vrn-backend keys create [--db PATH|URL] [--name NAME] [--user ACCOUNT]\n"
    "  vrn-backend keys list [--db PATH|URL]\n"
    "  vrn-backend keys revoke KEY [--db PATH|URL]\n"
    "  vrn-backend users add NAME [--subscription] [--db PATH|URL]\n"
    "  vrn-backend users list [--db PATH|URL]\n"
    "  vrn-backend users remove NAME [--db PATH|URL]\n"
    "  vrn-backend version\n"
    "\n"
    "serve runs the service: the API on --addr (default 127.0.0.1:7433) and the\n"
    "web pages on --web-addr (default 127.0.0.1:7434); port 0 picks a free port.\n"
    "It prints \"api URL\" and \"web URL\" and serves until SIGINT or SIGTERM.\n"
    "--model demo (the default) answers with the built-in demo model;\n"
    "--model upstream:URL forwards to an OpenAI-compatible server, with the API\n"
    "key read from the environment variable named by --upstream-key-env.\n"
    "Behind a TLS-terminating proxy or load balancer, --public-url and\n"
    "--public-web-url give the origins clients and browsers use\n"
    "(https://HOST[:PORT]): DPoP proofs are checked against the first, the\n"
    "pages' origin check and secure cookie follow the second.\n"
    "--faults enables the fault-injection routes for tests; never use it in\n"
    "production. --pace-ms sets the demo model's pause between pieces (default 10).\n"
    "Several serve processes may share one database. --lease-seconds (default 15,\n"
    "1 to 3600) is how long a running execution stays its process's without a\n"
    "renewal: one left pending by a process that died fails after it.\n"
    "users add reads the account's password from the terminal (hidden, asked\n"
    "twice) or as one line from standard input; --subscription lets the account\n"
    "sign vrn in for the subscription channel (vrn login).\n"
    "The database defaults to $XDG_DATA_HOME/vrn-backend/backend.db. --db takes\n"
    "another SQLite file, or a PostgreSQL database as postgres://USER@HOST[:PORT]/DB\n"
    "(several serve instances may share it); give its password in PGPASSWORD or\n"
    "~/.pgpass rather than in the URL, which process lists show.\n";

namespace {


// A plain Error. The exit status 2 comes from RunCli, which treats any ParseCli failure as a usage
// error.
Error Usage(std::string message) { return Error(std::move(message)); }

// "http(s)://HOST[:PORT]" with at most a trailing "/": an origin, no path,
// query, fragment or credentials. Returned without the slash.
Result<std::string> PublicOrigin(std::string_view url) {
  std::string_view rest = url;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return Fail(Error("needs an http:// or https:// origin, not \"" + std::string(url) + "\""));
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@ \t\\") != std::string_view::npos) {
    return Fail(Error("needs a bare origin such as https://api.example.com, not \"" + std::string(url) + "\""));
  }
  // Returns the original text, scheme included, minus at most one trailing slash.
  return std::string(url.substr(0, url.size() - (url.ends_with('/') ? 1 : 0)));
}

// Reads the flags in `args` from `i` on; `allowed` lists the flags this
// command takes. Positional arguments go to `positional`.
Result<void> ReadFlags(const std::vector<std::string>& args, std::size_t i,
                        std::initializer_list<std::string_view> allowed, CliCommand& cmd,
                        std::vector<std::string>& positional) {
  // Flags take "--name=value" or "--name value", and a repeated flag overwrites the earlier one. A
  // flag missing from `allowed` fails before its value is looked at. "--" turns every later
  // argument into a positional one.
  for (; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return {};
    }
    if (!arg.starts_with("--")) {
      positional.push_back(arg);
      continue;
    }
    std::string name = arg, value;
    bool has_value = false;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return Fail(Usage("unknown flag " + name));
    }
    // Boolean flags refuse "=value", so "--faults=false" is an error rather than false.
    if (name == "--faults") {
      if (has_value) return Fail(Usage("--faults takes no value"));
      cmd.faults = true;
      continue;
    }
    if (name == "--subscription") {
      if (has_value) return Fail(Usage("--subscription takes no value"));
      cmd.subscription = true;
      continue;
    }
    if (!has_value) {
      // The next argument is taken as the value even when it starts with "--": "--name --db" sets
      // name to "--db".
      if (i + 1 >= args.size()) return Fail(Usage(name + " needs a value"));
      value = args[++i];
    }
    if (name == "--addr") {
      cmd.addr = value;
    } else if (name == "--web-addr") {
      cmd.web_addr = value;
    } else if (name == "--db") {
      if (value.empty()) return Fail(Usage("--db needs a path or a postgres:// URL"));
      cmd.db = value;
    } else if (name == "--model") {
      cmd.model = value;
    } else if (name == "--public-url" || name == "--public-web-url") {
      auto origin = PublicOrigin(value);
      if (!origin) return Fail(Usage(name + ": " + origin.error().Message()));
      (name == "--public-url" ? cmd.public_url : cmd.public_web_url) = *origin;
    } else if (name == "--upstream-key-env") {
      cmd.upstream_key_env = value;
    } else if (name == "--name") {
      cmd.name = value;
    } else if (name == "--user") {
      if (value.empty()) return Fail(Usage("--user needs an account name"));
      cmd.user = value;
    } else if (name == "--pace-ms") {
      int v = -1;
      // from_chars accepts only the whole string as a plain decimal: "10ms", "+5" and " 5" fail on
      // the end check or ec, as does anything outside 0 to 10000.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec != std::errc() || end != value.data() + value.size() || v < 0 || v > 10000) {
        return Fail(Usage("--pace-ms needs a whole number of milliseconds from 0 to 10000"));
      }
      cmd.pace_ms = v;
    } else if (name == "--lease-seconds") {
      int v = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec != std::errc() || end != value.data() + value.size() || v < 1 || v > 3600) {
        return Fail(Usage("--lease-seconds needs a whole number of seconds from 1 to 3600"));
      }
      cmd.lease_seconds = v;
    }
  }
  return {};
}

Result<std::unique_ptr<Store>> OpenStore(const CliCommand& cmd) {
  std::string path = cmd.db;
  if (sql::IsPostgresUrl(path)) return Store::Open(path);  // the schema is made on first use
  if (path.empty()) {
    auto p = DefaultDbPath();
    if (!p) return Fail(p.error());
    path = *p;
  }
  // Only `keys create` (and serve) create a database: a mistyped --db must
  // not leave directories and an empty database behind, nor list nothing.
  if (cmd.verb != CliCommand::Verb::kKeysCreate && cmd.verb != CliCommand::Verb::kUsersAdd) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return Fail("no database at " + path + " (keys create or serve creates one)");
      return Fail(MakeSystemError("stat " + path, errno));
    }
  }
  // The parent directories are made private even when the database already exists.
  if (auto r = fs::MakePrivateDirs(fs::Dirname(path)); !r) return Fail(r.error());
  return Store::Open(path);
}

Result<std::shared_ptr<Model>> MakeModel(const CliCommand& cmd) {
  // The pace comes from --pace-ms, default 10 per the usage text.
  if (cmd.model == "demo") {
    DemoOptions opts;
    opts.pace = std::chrono::milliseconds(cmd.pace_ms);
    return std::shared_ptr<Model>(std::make_shared<DemoModel>(opts));
  }
  // Everything after "upstream:" is passed on as the URL, even if empty, and UpstreamModel::Create
  // judges it. The API key is read only when --upstream-key-env was given; a variable set to an
  // empty value counts as unset.
  if (cmd.model.starts_with("upstream:")) {
    UpstreamOptions opts;
    opts.url = cmd.model.substr(std::string_view("upstream:").size());
    if (!cmd.upstream_key_env.empty()) {
      const char* key = std::getenv(cmd.upstream_key_env.c_str());
      if (!key || !*key) return Fail("environment variable " + cmd.upstream_key_env + " is not set");
      opts.api_key = key;
    }
    auto m = UpstreamModel::Create(std::move(opts));
    if (!m) return Fail(m.error());
    return std::shared_ptr<Model>(std::move(*m));
  }
  return Fail("unknown model \"" + cmd.model + "\": use demo or upstream:URL");
}

// Returns 1 when startup or the service fails, 2 when an address does not split, and 0 after a
// clean stop. The relay is started before MakeModel or Service::Start can create threads.
int Serve(const CliCommand& cmd) {
  // Signals first, before any thread exists, so every thread has them blocked.
  auto relay = SignalRelay::Start();
  if (!relay) {
    std::fprintf(stderr, "vrn-backend: %s\n", relay.error().Message().c_str());
    return 1;
  }
  ContextPtr ctx = Context::Make();
  // The first signal stops the service in order; a second one, while that
  // is under way, ends the process at once and says so by its status.
  std::atomic<int> signals{0};
  // fetch_add returns the previous count, so the first signal only counts. The second exits at
  // once with 128 plus the signal number, e.g. 130 for SIGINT, skipping destructors.
  auto sub = (*relay)->Subscribe(ctx, [&signals](int signo) {
    if (signals.fetch_add(1) == 0) return;
    std::fputs("vrn-backend: second signal; exiting without finishing the shutdown\n", stderr);
    std::_Exit(128 + signo);
  });

  auto model = MakeModel(cmd);
  if (!model) {
    std::fprintf(stderr, "vrn-backend: %s\n", model.error().Message().c_str());
    return 1;
  }
  auto api = SplitHostPort(cmd.addr);
  auto web = SplitHostPort(cmd.web_addr);
  if (!api || !web) {
    std::fprintf(stderr, "vrn-backend: %s\n", (!api ? api.error() : web.error()).Message().c_str());
    return 2;
  }
  ServiceOptions opts;
  opts.api_host = api->first;
  opts.api_port = api->second;
  opts.web_host = web->first;
  opts.web_port = web->second;
  opts.model = std::move(*model);
  opts.faults = cmd.faults;
  opts.public_api_url = cmd.public_url;
  opts.public_web_url = cmd.public_web_url;
  opts.lease = std::chrono::seconds(cmd.lease_seconds);
  // A listener failure cancels the same context a signal would, which ends the wait below; Failed
  // then turns it into exit status 1.
  opts.on_failure = [ctx] { ctx->Cancel(); };
  // The path is resolved again here because Service gets a path, not a Store. Only a SQLite path
  // needs its directories made.
  opts.db_path = cmd.db;
  if (opts.db_path.empty()) {
    auto p = DefaultDbPath();
    if (!p) {
      std::fprintf(stderr, "vrn-backend: %s\n", p.error().Message().c_str());
      return 1;
    }
    opts.db_path = *p;
  }
  if (!sql::IsPostgresUrl(opts.db_path)) {
    if (auto r = fs::MakePrivateDirs(fs::Dirname(opts.db_path)); !r) {
      std::fprintf(stderr, "vrn-backend: %s\n", r.error().Message().c_str());
      return 1;
    }
  }
  auto svc = Service::Start(std::move(opts));
  if (!svc) {
    std::fprintf(stderr, "vrn-backend: %s\n", svc.error().Message().c_str());
    return 1;
  }
  // Flushed at once because stdout to a pipe is block-buffered; a parent process reading these two
  // lines would otherwise wait.
  std::printf("api %s\nweb %s\n", (*svc)->ApiUrl().c_str(), (*svc)->WebUrl().c_str());
  std::fflush(stdout);
  if (cmd.faults) std::fprintf(stderr, "vrn-backend: fault mode is on (/_faults); never use it in production\n");

  std::mutex mu;
  std::condition_variable_any cv;
  {
    std::unique_lock lock(mu);
    // The predicate is never true, so only the context's cancellation ends this wait.
    ctx->Wait(lock, cv, [] { return false; });
  }
  // A safety net for the promise to exit within a second: stopping normally
  // takes milliseconds, but should a connection thread not let go, the
  // process ends anyway. Executions it leaves pending are failed once their
  // leases lapse.
  std::atomic<bool> stopped{false};
  // 90 checks of 10 ms allow about 900 ms for Stop. _Exit then ends the process without running
  // destructors or atexit handlers.
  std::jthread watchdog([&stopped] {
    for (int i = 0; i < 90 && !stopped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!stopped) {
      std::fputs("vrn-backend: shutdown took too long; exiting\n", stderr);
      std::_Exit(1);
    }
  });
  // Read before Stop so the reason for stopping is known whatever Stop does.
  const bool failed = (*svc)->Failed();
  (*svc)->Stop();
  stopped = true;
  watchdog.join();
  // The service is destroyed only after the watchdog has been told to stand down and has been
  // joined.
  svc->reset();
  if (failed) {
    std::fputs("vrn-backend: stopped because a listener failed\n", stderr);
    return 1;
  }
  return 0;
}

// Opens the store per OpenStore's rules and runs one keys verb. Create prints the new key. List
// prints one tab-separated line per key: id, hint, creation time, state and name.
int Keys(const CliCommand& cmd) {
  auto store = OpenStore(cmd);
  if (!store) {
    std::fprintf(stderr, "vrn-backend: %s\n", store.error().Message().c_str());
    return 1;
  }
  Store& st = **store;
  switch (cmd.verb) {
    case CliCommand::Verb::kKeysCreate: {
      // With --user the key belongs to that account, whose page lists it.
      std::optional<std::int64_t> user_id;
      if (!cmd.user.empty()) {
        auto sign_in = SignInStore::Open(st);
        // A failure to open the sign-in store is carried as the lookup's error, so one message
        // path covers both.
        auto found = sign_in ? (*sign_in)->FindUser(cmd.user) : Fail(sign_in.error());
        if (!found || !*found) {
          std::fprintf(stderr, "vrn-backend: %s\n",
                       found ? ("no account named " + cmd.user).c_str() : found.error().Message().c_str());
          return 1;
        }
        // user_id stays empty without --user, and the key then belongs to no account.
        user_id = (**found).first.id;
      }
      auto key = st.CreateKey(cmd.name, user_id);
      if (!key) {
        std::fprintf(stderr, "vrn-backend: %s\n", key.error().Message().c_str());
        return 1;
      }
      std::printf("%s\n", key->c_str());
      return 0;
    }
    case CliCommand::Verb::kKeysList: {
      auto list = st.ListKeys();
      if (!list) {
        std::fprintf(stderr, "vrn-backend: %s\n", list.error().Message().c_str());
        return 1;
      }
      for (const ApiKey& k : *list) {
        std::string state = k.revoked_at ? "revoked " + IsoTime(*k.revoked_at) : "active";
        std::printf("%lld\t%s\t%s\t%s\t%s\n", static_cast<long long>(k.id), k.hint.c_str(),
                    IsoTime(k.created_at).c_str(), state.c_str(), k.name.c_str());
      }
      return 0;
    }
    case CliCommand::Verb::kKeysRevoke: {
      auto r = st.RevokeKey(cmd.key);
      if (!r) {
        std::fprintf(stderr, "vrn-backend: %s\n", r.error().Message().c_str());
        return 1;
      }
      // A successful call with no value means no active key matched the KEY argument, which the
      // usage text allows to be the key or its id.
      if (!*r) {
        std::fputs("vrn-backend: no active key matches\n", stderr);
        return 1;
      }
      std::printf("revoked %lld\t%s\n", static_cast<long long>((*r)->id), (*r)->hint.c_str());
      return 0;
    }
    default:
      break;
  }
  std::fputs("vrn-backend: the key command failed\n", stderr);
  return 1;
}

// ---- Accounts ------------------------------------------------------------------

// Overwrites a buffer that held a password before it is released.
void Wipe(std::string& s) {
  // The writes go through a volatile pointer so they are not dropped as dead stores before clear.
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

constexpr std::size_t kMaxPasswordLine = 4096;

// One line from `fd`, without its line end. On a terminal in hidden mode,
// Backspace edits and Ctrl-C or Ctrl-D on an empty line abort. Errors never
// contain what was typed.
Result<std::string> ReadPasswordLine(int fd, bool terminal) {
  // Reads one byte at a time so nothing past the line end is taken from stdin. EINTR retries. End
  // of input ends the line, possibly empty. Byte 3 (Ctrl-C) aborts. Byte 4 (Ctrl-D) on an empty
  // line returns an empty line, which callers refuse. 127 and 8 delete the last byte. Past 4096
  // bytes the line is wiped and refused.
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Wipe(line);
      return Fail(MakeSystemError("read the password", errno));
    }
    if (n == 0) break;
    if (c == '\n' || (terminal && c == '\r')) break;
    if (terminal && c == 3) {
      Wipe(line);
      return Fail("interrupted");
    }
    if (terminal && c == 4 && line.empty()) break;
    if (terminal && (c == 127 || c == 8)) {
      if (!line.empty()) line.pop_back();
      continue;
    }
    if (line.size() >= kMaxPasswordLine) {
      Wipe(line);
      return Fail("the password line is too long");
    }
    line.push_back(c);
  }
  // Piped input written with CRLF line ends loses its trailing CR here; on a terminal, CR already
  // ended the line.
  if (!terminal && !line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The new account's password: asked twice, hidden, on a terminal; else one
// line of standard input. Refuses an empty one.
Result<std::string> ReadNewPassword(const std::string& name) {
  // Without a terminal, one line is read and no confirmation is asked.
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  if (!terminal) {
    auto line = ReadPasswordLine(STDIN_FILENO, false);
    if (!line) return line;
    if (line->empty()) return Fail("the password is empty (give it as one line on standard input)");
    return line;
  }
  // Raw mode: no echo, and no signal keys, so that Ctrl-C cannot end the
  // process while echo is off (it arrives as a byte and ends the read). The
  // mode comes back on every way out, also on SIGTERM, SIGHUP and crashes.
  // Output is not post-processed meanwhile: line ends are written as "\r\n".
  auto hidden = terminal::RawMode::Enter(STDIN_FILENO);
  if (!hidden) return Fail(hidden.error());
  std::fprintf(stderr, "Password for %s: ", name.c_str());
  auto first = ReadPasswordLine(STDIN_FILENO, true);
  std::fputs("\r\n", stderr);
  if (!first) return first;
  if (first->empty()) return Fail("the password is empty");
  std::fputs("Repeat the password: ", stderr);
  auto second = ReadPasswordLine(STDIN_FILENO, true);
  std::fputs("\r\n", stderr);
  if (!second) {
    // The first entry is wiped before the second read's error is returned, and both are wiped when
    // they differ.
    Wipe(*first);
    return second;
  }
  const bool same = *first == *second;
  Wipe(*second);
  if (!same) {
    Wipe(*first);
    return Fail("the passwords differ");
  }
  return first;
}

// Reads the password first for users add, then opens the store and runs the verb. The password is
// wiped on every path after it was read. List prints name, "subscription" or "-", and creation
// time, tab-separated.
int Users(const CliCommand& cmd) {
  auto fail = [](const Error& e) {
    std::fprintf(stderr, "vrn-backend: %s\n", e.Message().c_str());
    return 1;
  };
  // Asked before the database is touched: a refused password leaves nothing
  // behind.
  std::string password;
  if (cmd.verb == CliCommand::Verb::kUsersAdd) {
    auto p = ReadNewPassword(cmd.user);
    if (!p) return fail(p.error());
    password = std::move(*p);
  }
  auto store = OpenStore(cmd);
  if (!store) {
    Wipe(password);
    return fail(store.error());
  }
  auto sign_in = SignInStore::Open(**store);
  if (!sign_in) {
    Wipe(password);
    return fail(sign_in.error());
  }
  SignInStore& st = **sign_in;
  switch (cmd.verb) {
    case CliCommand::Verb::kUsersAdd: {
      auto u = st.AddUser(cmd.user, password, cmd.subscription);
      Wipe(password);
      if (!u) return fail(u.error());
      std::printf("added %s%s\n", u->name.c_str(), u->subscription ? " (subscription)" : "");
      return 0;
    }
    case CliCommand::Verb::kUsersList: {
      auto list = st.ListUsers();
      if (!list) return fail(list.error());
      for (const User& u : *list) {
        std::printf("%s\t%s\t%s\n", u.name.c_str(), u.subscription ? "subscription" : "-",
                    IsoTime(u.created_at).c_str());
      }
      return 0;
    }
    case CliCommand::Verb::kUsersRemove: {
      auto removed = st.RemoveUser(cmd.user);
      if (!removed) return fail(removed.error());
      // A successful call that removed nothing means the account does not exist.
      if (!*removed) return fail(Error("no account named " + cmd.user));
      std::printf("removed %s\n", cmd.user.c_str());
      return 0;
    }
    default:
      break;
  }
  return fail(Error("the users command failed"));
}

}  // namespace

// help and version ignore any further arguments. For serve, both addresses and the model form are
// checked here, so a typo exits 2 before anything starts.
Result<CliCommand> ParseCli(const std::vector<std::string>& args) {
  CliCommand cmd;
  if (args.empty()) return Fail(Usage("no command given"));
  const std::string& verb = args[0];
  std::vector<std::string> positional;
  if (verb == "help" || verb == "--help" || verb == "-h") {
    cmd.verb = CliCommand::Verb::kHelp;
    return cmd;
  }
  if (verb == "version" || verb == "--version") {
    cmd.verb = CliCommand::Verb::kVersion;
    return cmd;
  }
  if (verb == "serve") {
    cmd.verb = CliCommand::Verb::kServe;
    auto r = ReadFlags(args, 1,
                        {"--addr", "--web-addr", "--db", "--model", "--upstream-key-env", "--faults", "--pace-ms",
                         "--public-url", "--public-web-url", "--lease-seconds"},
                        cmd, positional);
    if (!r) return Fail(r.error());
    if (!positional.empty()) return Fail(Usage("serve takes no argument \"" + positional[0] + "\""));
    if (auto a = SplitHostPort(cmd.addr); !a) return Fail(a.error());
    if (auto a = SplitHostPort(cmd.web_addr); !a) return Fail(a.error());
    if (cmd.model != "demo" && !cmd.model.starts_with("upstream:")) {
      return Fail(Usage("unknown model \"" + cmd.model + "\": use demo or upstream:URL"));
    }
    if (!cmd.upstream_key_env.empty() && !cmd.model.starts_with("upstream:")) {
      return Fail(Usage("--upstream-key-env needs --model upstream:URL"));
    }
    return cmd;
  }
  if (verb == "keys") {
    if (args.size() < 2) return Fail(Usage("keys needs create, list or revoke"));
    const std::string& sub = args[1];
    Result<void> r;
    if (sub == "create") {
      cmd.verb = CliCommand::Verb::kKeysCreate;
      r = ReadFlags(args, 2, {"--db", "--name", "--user"}, cmd, positional);
    } else if (sub == "list") {
      cmd.verb = CliCommand::Verb::kKeysList;
      r = ReadFlags(args, 2, {"--db"}, cmd, positional);
    } else if (sub == "revoke") {
      cmd.verb = CliCommand::Verb::kKeysRevoke;
      r = ReadFlags(args, 2, {"--db"}, cmd, positional);
      // The single KEY is moved into cmd and positional cleared, so the shared check below does
      // not see it again.
      if (r && positional.size() != 1) return Fail(Usage("keys revoke needs exactly one KEY (the key or its id)"));
      if (r) cmd.key = positional[0];
      positional.clear();
    } else {
      return Fail(Usage("unknown keys command \"" + sub + "\": use create, list or revoke"));
    }
    if (!r) return Fail(r.error());
    if (!positional.empty()) return Fail(Usage("unexpected argument \"" + positional[0] + "\""));
    return cmd;
  }
  if (verb == "users") {
    if (args.size() < 2) return Fail(Usage("users needs add, list or remove"));
    const std::string& sub = args[1];
    Result<void> r;
    if (sub == "add" || sub == "remove") {
      cmd.verb = sub == "add" ? CliCommand::Verb::kUsersAdd : CliCommand::Verb::kUsersRemove;
      if (sub == "add") {
        r = ReadFlags(args, 2, {"--db", "--subscription"}, cmd, positional);
      } else {
        r = ReadFlags(args, 2, {"--db"}, cmd, positional);
      }
      // add and remove share this path; only add accepts --subscription.
      if (r && positional.size() != 1) return Fail(Usage("users " + sub + " needs exactly one NAME"));
      if (r) cmd.user = positional[0];
      positional.clear();
    } else if (sub == "list") {
      cmd.verb = CliCommand::Verb::kUsersList;
      r = ReadFlags(args, 2, {"--db"}, cmd, positional);
    } else {
      return Fail(Usage("unknown users command \"" + sub + "\": use add, list or remove"));
    }
    if (!r) return Fail(r.error());
    if (!positional.empty()) return Fail(Usage("unexpected argument \"" + positional[0] + "\""));
    return cmd;
  }
  return Fail(Usage("unknown command \"" + verb + "\""));
}

// XDG_DATA_HOME is used only when it is absolute. Example: with it unset and HOME=/home/a, the
// path is /home/a/.local/share/vrn-backend/backend.db.
Result<std::string> DefaultDbPath() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return fs::Join(fs::Join(xdg, "vrn-backend"), "backend.db");
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Fail("cannot find the data directory: neither XDG_DATA_HOME nor HOME is set");
  return fs::Join(fs::Join(home, ".local/share/vrn-backend"), "backend.db");
}

// argv[0] is dropped. Any parse failure exits 2 with the usage text. The default branch handles
// the three keys verbs, the only ones left.
int RunCli(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cmd = ParseCli(args);
  if (!cmd) {
    std::fprintf(stderr, "vrn-backend: %s\n\n%s", cmd.error().Message().c_str(), kUsage);
    return 2;
  }
  switch (cmd->verb) {
    case CliCommand::Verb::kHelp:
      std::fputs(kUsage, stdout);
      return 0;
    case CliCommand::Verb::kVersion:
      std::printf("vrn-backend %.*s\n", static_cast<int>(kProgramVersion.size()), kProgramVersion.data());
      return 0;
    case CliCommand::Verb::kServe:
      return Serve(*cmd);
    case CliCommand::Verb::kUsersAdd:
    case CliCommand::Verb::kUsersList:
    case CliCommand::Verb::kUsersRemove:
      return Users(*cmd);
    default:
      return Keys(*cmd);
  }
}

}  // namespace vrn::backend
