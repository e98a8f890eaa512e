#include "cli.h"
#include "postgres_cluster.h"
#include "sign_in_store.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

extern char** environ;

namespace vrn::backend {
namespace {

using json = nlohmann::json;

TEST(CliParse, AcceptsTheDocumentedForms) {
  auto s = ParseCli({"serve", "--addr", "127.0.0.1:0", "--web-addr=127.0.0.1:0", "--db", "/tmp/x.db", "--model",
                      "upstream:http://h:1/v1", "--upstream-key-env", "KEY", "--faults", "--pace-ms", "0", "--lease-seconds=2"});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->verb, CliCommand::Verb::kServe);
  EXPECT_EQ(s->addr, "127.0.0.1:0");
  EXPECT_EQ(s->web_addr, "127.0.0.1:0");
  EXPECT_EQ(s->db, "/tmp/x.db");
  EXPECT_EQ(s->model, "upstream:http://h:1/v1");
  EXPECT_EQ(s->upstream_key_env, "KEY");
  EXPECT_TRUE(s->faults);
  EXPECT_EQ(s->pace_ms, 0);
  auto pub = ParseCli({"serve", "--public-url", "https://api.example.com/", "--public-web-url=http://h:8080"});
  ASSERT_TRUE(pub) << pub.error().Message();
  EXPECT_EQ(pub->public_url, "https://api.example.com");
  EXPECT_EQ(pub->public_web_url, "http://h:8080");
  EXPECT_EQ(s->lease_seconds, 2);

  auto d = ParseCli({"serve"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->addr, "127.0.0.1:7433");
  EXPECT_EQ(d->web_addr, "127.0.0.1:7434");
  EXPECT_EQ(d->model, "demo");
  EXPECT_FALSE(d->faults);
  EXPECT_EQ(d->lease_seconds, 15);

  auto c = ParseCli({"keys", "create", "--name", "ci", "--db", "k.db"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->verb, CliCommand::Verb::kKeysCreate);
  EXPECT_EQ(c->name, "ci");
  auto r = ParseCli({"keys", "revoke", "sk-abc", "--db", "k.db"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->verb, CliCommand::Verb::kKeysRevoke);
  EXPECT_EQ(r->key, "sk-abc");
  EXPECT_EQ(ParseCli({"keys", "list"})->verb, CliCommand::Verb::kKeysList);
}

TEST(CliParse, RefusesWhatItDoesNotKnow) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"start"},
      {"serve", "--port", "1"},
      {"serve", "--addr"},
      {"serve", "--addr", "localhost"},
      {"serve", "--addr", "h:99999"},
      {"serve", "--model", "gpt"},
      {"serve", "--upstream-key-env", "K"},
      {"serve", "--faults=yes"},
      {"serve", "--pace-ms", "-1"},
      {"serve", "--public-url", "api.example.com"},
      {"serve", "--public-url", "https://api.example.com/v1"},
      {"serve", "--public-url", "https://user:pw@api.example.com"},
      {"serve", "--public-web-url", "https://"},
      {"serve", "--public-web-url", "ftp://h"},
      {"serve", "--lease-seconds", "0"},
      {"serve", "--lease-seconds", "1.5"},
      {"serve", "--lease-seconds", "3601"},
      {"keys", "list", "--lease-seconds", "2"},
      {"serve", "extra"},
      {"keys"},
      {"keys", "delete"},
      {"keys", "revoke"},
      {"keys", "revoke", "a", "b"},
      {"keys", "create", "--faults"},
  };
  for (const auto& args : bad) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_FALSE(ParseCli(args)) << joined;
  }
}

// ---- The real binary ---------------------------------------------------------------

std::string Binary() {
  const char* dir = std::getenv("VRN_BIN_DIR");
  return std::string(dir ? dir : "bin") + "/vrn-backend";
}

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/vrn-backend-cli-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempHome() { std::filesystem::remove_all(path); }
  std::string path;
};

// A child process with its standard output (and error) in files.
struct Child {
  pid_t pid = -1;
  std::string out_path, err_path;

  std::string Out() const { return Slurp(out_path); }
  std::string Err() const { return Slurp(err_path); }
  static std::string Slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Waits for the exit status, at most `limit`; -1 on time-out.
  int Wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

Child Spawn(const std::vector<std::string>& args, const std::string& dir, const std::vector<std::string>& env = {},
            const std::string& stdin_path = "/dev/null") {
  static int n = 0;
  Child c;
  c.out_path = dir + "/out" + std::to_string(++n);
  c.err_path = dir + "/err" + std::to_string(n);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> all = {Binary()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  EXPECT_EQ(posix_spawn(&c.pid, Binary().c_str(), &fa, &attr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return c;
}

std::string Run(const std::vector<std::string>& args, const std::string& dir, int want_status = 0,
                const std::vector<std::string>& env = {}, const std::string& stdin_path = "/dev/null") {
  Child c = Spawn(args, dir, env, stdin_path);
  EXPECT_EQ(c.Wait(std::chrono::seconds(20)), want_status) << c.Err();
  return c.Out();
}

// Starts `serve` and waits for its two address lines.
std::pair<std::string, std::string> ServeUrls(Child& c) {
  static const RE2 kLines(R"(api (http://127\.0\.0\.1:\d+)\nweb (http://127\.0\.0\.1:\d+)\n)");
  for (int i = 0; i < 1000; ++i) {
    std::string api, web;
    if (RE2::FullMatch(c.Out(), kLines, &api, &web)) return {api, web};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "no address lines: " << c.Out() << c.Err();
  return {};
}

TEST(CliBinary, KeysAreCreatedListedAndRevoked) {
  TempHome home;
  const std::string db = home.path + "/keys.db";
  std::string key = vrn::backend::Run({"keys", "create", "--db", db, "--name", "ci"}, home.path);
  EXPECT_TRUE(RE2::FullMatch(key, R"(sk-[A-Za-z0-9]{32}\n)")) << key;
  key.pop_back();
  std::string list = vrn::backend::Run({"keys", "list", "--db", db}, home.path);
  EXPECT_NE(list.find("1\t" + key.substr(0, 7) + "…" + key.substr(31) + "\t"), std::string::npos) << list;
  EXPECT_NE(list.find("\tactive\tci\n"), std::string::npos) << list;
  EXPECT_EQ(list.find(key), std::string::npos);
  std::string revoked = vrn::backend::Run({"keys", "revoke", key, "--db", db}, home.path);
  EXPECT_TRUE(revoked.starts_with("revoked 1\t")) << revoked;
  EXPECT_NE(vrn::backend::Run({"keys", "list", "--db", db}, home.path).find("\trevoked "), std::string::npos);
  vrn::backend::Run({"keys", "revoke", key, "--db", db}, home.path, 1);
  vrn::backend::Run({"keys", "frobnicate"}, home.path, 2);
}

TEST(CliBinary, UsersAreAddedFromAPipeListedAndRemoved) {
  TempHome home;
  const std::string db = home.path + "/users.db";
  const std::string pw = home.path + "/pw";
  const std::string empty = home.path + "/empty";
  std::ofstream(pw) << "correct horse battery\n";
  std::ofstream(empty) << "\n";

  // An empty password is refused before anything is created.
  vrn::backend::Run({"users", "add", "carol", "--db", db}, home.path, 1, {}, empty);
  EXPECT_FALSE(std::filesystem::exists(db));

  EXPECT_EQ(vrn::backend::Run({"users", "add", "alice", "--subscription", "--db", db}, home.path, 0, {}, pw),
            "added alice (subscription)\n");
  EXPECT_EQ(vrn::backend::Run({"users", "add", "bob", "--db", db}, home.path, 0, {}, pw), "added bob\n");
  vrn::backend::Run({"users", "add", "alice", "--db", db}, home.path, 1, {}, pw);  // taken
  vrn::backend::Run({"users", "add", "bad name", "--db", db}, home.path, 1, {}, pw);
  std::string list = vrn::backend::Run({"users", "list", "--db", db}, home.path);
  EXPECT_TRUE(RE2::FullMatch(list, R"(alice\tsubscription\t\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n)"
                                   R"(bob\t-\t\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n)"))
      << list;

  {
    // The password is kept as a hash that the pages' desk accepts; the line
    // end is not part of it.
    auto store = Store::Open(db);
    ASSERT_TRUE(store);
    auto sign_in = SignInStore::Open(**store);
    ASSERT_TRUE(sign_in);
    StoreSignInDesk desk(**sign_in);
    EXPECT_EQ(desk.CheckPassword("alice", "correct horse battery"), "alice");
    EXPECT_EQ(desk.CheckPassword("alice", "correct horse battery\n"), std::nullopt);
    auto found = (*sign_in)->FindUser("alice");
    ASSERT_TRUE(found && *found);
    EXPECT_TRUE((*found)->second.starts_with("scrypt$15$8$1$")) << "stored form";
    EXPECT_EQ((*found)->second.find("correct"), std::string::npos);
  }

  // A key made for an account is listed on that account's page; an unknown
  // account is refused and makes no key.
  vrn::backend::Run({"keys", "create", "--name", "laptop", "--user", "alice", "--db", db}, home.path);
  vrn::backend::Run({"keys", "create", "--user", "nobody", "--db", db}, home.path, 1);
  {
    auto store = Store::Open(db);
    ASSERT_TRUE(store);
    auto sign_in = SignInStore::Open(**store);
    ASSERT_TRUE(sign_in);
    StoreSignInDesk desk(**sign_in);
    auto alice = desk.Account("alice");
    ASSERT_TRUE(alice);
    ASSERT_EQ(alice->keys.size(), 1u);
    EXPECT_EQ(alice->keys[0].name, "laptop");
    auto keys = (*store)->ListKeys();
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->size(), 1u);
  }

  EXPECT_EQ(vrn::backend::Run({"users", "remove", "bob", "--db", db}, home.path), "removed bob\n");
  vrn::backend::Run({"users", "remove", "bob", "--db", db}, home.path, 1);
  EXPECT_EQ(vrn::backend::Run({"users", "list", "--db", db}, home.path).find("bob"), std::string::npos);
  vrn::backend::Run({"users", "list", "--db", home.path + "/none.db"}, home.path, 1);
  vrn::backend::Run({"users", "add", "--db", db}, home.path, 2);
  vrn::backend::Run({"users", "frobnicate"}, home.path, 2);
}

// `users add` on a real pseudo-terminal: the password is not echoed, and
// the terminal's mode comes back however the read ends (Ctrl-C, SIGTERM).
class PtyChild {
 public:
  explicit PtyChild(const std::vector<std::string>& args) {
    std::vector<std::string> all = {Binary()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~PtyChild() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  // Reads until `text` has appeared in the output, at most 20 s.
  bool WaitFor(const std::string& text) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (out_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      struct pollfd p {master_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buf[256];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return out_.find(text) != std::string::npos;
        out_.append(buf, static_cast<std::size_t>(n));
      }
    }
    return true;
  }
  void Terminate() { ::kill(pid_, SIGTERM); }
  void Type(const std::string& s) { ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // The exit status, at most 20 s; output read meanwhile is kept.
  int Wait() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        WaitFor("\x01never");  // drain what is left
        return status_;
      }
      struct pollfd p {master_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char buf[256];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) out_.append(buf, static_cast<std::size_t>(n));
      }
    }
    return -1;
  }
  // The terminal's local modes (the slave's, read through the master).
  tcflag_t LocalModes() const {
    struct termios t {};
    EXPECT_EQ(::tcgetattr(master_, &t), 0);
    return t.c_lflag;
  }
  const std::string& Out() const { return out_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  int status_ = -1;
  std::string out_;
};

TEST(CliBinary, UsersAddReadsAHiddenPasswordOnATerminal) {
  TempHome home;
  const std::string db = home.path + "/tty.db";
  {
    PtyChild c({"users", "add", "alice", "--subscription", "--db", db});
    ASSERT_TRUE(c.WaitFor("Password for alice: ")) << c.Out();
    c.Type("s3cret-pw\r");
    ASSERT_TRUE(c.WaitFor("Repeat the password: ")) << c.Out();
    c.Type("s3cret-pw\r");
    EXPECT_EQ(c.Wait(), 0) << c.Out();
    EXPECT_EQ(c.Out().find("s3cret"), std::string::npos) << c.Out();
    EXPECT_NE(c.Out().find("added alice (subscription)"), std::string::npos) << c.Out();
    EXPECT_TRUE(c.LocalModes() & ECHO);
    EXPECT_TRUE(c.LocalModes() & ISIG);
  }
  {
    // Ctrl-C while echo is off ends the read, not the process in that mode.
    PtyChild c({"users", "add", "bob", "--db", db});
    ASSERT_TRUE(c.WaitFor("Password for bob: ")) << c.Out();
    c.Type("abc\x03");
    EXPECT_EQ(c.Wait(), 1) << c.Out();
    EXPECT_NE(c.Out().find("interrupted"), std::string::npos) << c.Out();
    EXPECT_TRUE(c.LocalModes() & ECHO);
  }
  {
    PtyChild c({"users", "add", "dave", "--db", db});
    ASSERT_TRUE(c.WaitFor("Password for dave: ")) << c.Out();
    const tcflag_t hidden = c.LocalModes();
    EXPECT_FALSE(hidden & ECHO);
    c.Terminate();
    EXPECT_EQ(c.Wait(), 128 + SIGTERM) << c.Out();
    EXPECT_TRUE(c.LocalModes() & ECHO);
  }
  {
    PtyChild c({"users", "add", "carol", "--db", db});
    ASSERT_TRUE(c.WaitFor("Password for carol: ")) << c.Out();
    c.Type("one\r");
    ASSERT_TRUE(c.WaitFor("Repeat the password: ")) << c.Out();
    c.Type("two\r");
    EXPECT_EQ(c.Wait(), 1) << c.Out();
    EXPECT_NE(c.Out().find("the passwords differ"), std::string::npos) << c.Out();
  }
  std::string list = vrn::backend::Run({"users", "list", "--db", db}, home.path);
  EXPECT_EQ(list.rfind("alice\tsubscription\t", 0), 0u) << list;
  EXPECT_EQ(list.find("bob"), std::string::npos) << list;
  EXPECT_EQ(list.find("carol"), std::string::npos) << list;
  EXPECT_EQ(list.find("dave"), std::string::npos) << list;
}

TEST(CliBinary, DefaultDatabaseLivesInAPrivateDataDirectory) {
  TempHome home;
  vrn::backend::Run({"keys", "create"}, home.path, 0, {"XDG_DATA_HOME=" + home.path + "/data"});
  struct stat st;
  ASSERT_EQ(::stat((home.path + "/data/vrn-backend").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(::stat((home.path + "/data/vrn-backend/backend.db").c_str(), &st), 0);
}

TEST(CliBinary, ServesAStreamToAFreshKeyAndStopsPromptlyWithStreamsOpen) {
  TempHome home;
  const std::string db = home.path + "/serve.db";
  std::string key = vrn::backend::Run({"keys", "create", "--db", db}, home.path);
  key.pop_back();
  Child srv = Spawn({"serve", "--db", db, "--addr", "127.0.0.1:0", "--web-addr", "127.0.0.1:0", "--faults"},
                    home.path);
  auto [api, web] = ServeUrls(srv);
  ASSERT_FALSE(api.empty());

  httplib::Client cli(api);
  cli.set_read_timeout(20);
  json body = {{"model", "demo"},
               {"stream", true},
               {"idempotency_key", "k-cli"},
               {"messages", {{{"role", "user"}, {"content", "hello"}}}}};
  auto r = cli.Post("/v1/chat/completions", {{"Authorization", "Bearer " + key}}, body.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.ends_with("data: [DONE]\n\n")) << r->body;
  EXPECT_EQ(httplib::Client(web).Get("/")->status, 200);

  // Slow streams that are still open when SIGTERM comes.
  ASSERT_EQ(cli.Post("/_faults", R"({"on":"chat","times":0,"event_delay_ms":100})", "application/json")->status, 200);
  std::vector<std::thread> streams;
  for (int i = 0; i < 4; ++i) {
    streams.emplace_back([&, i] {
      httplib::Client c(api);
      c.set_read_timeout(30);
      json b = body;
      b["idempotency_key"] = "k-open-" + std::to_string(i);
      (void)c.Post("/v1/chat/completions", {{"Authorization", "Bearer " + key}}, b.dump(), "application/json");
    });
  }
  for (int i = 0; i < 300; ++i) {
    auto st = cli.Get("/_faults");
    if (st && json::parse(st->body)["counters"]["model_calls"] == 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto t0 = std::chrono::steady_clock::now();
  ::kill(srv.pid, SIGTERM);
  // The promise is one second; the bound here only catches a hang.
  EXPECT_EQ(srv.Wait(std::chrono::seconds(5)), 0) << srv.Err();
  const auto took = std::chrono::steady_clock::now() - t0;
  for (auto& t : streams) t.join();
  std::printf("shutdown with 4 open streams took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // Nothing secret on the service's output.
  EXPECT_EQ(srv.Out().find(key), std::string::npos);
  EXPECT_EQ(srv.Err().find(key), std::string::npos);
}

// Keys, accounts and executions in PostgreSQL: the commands and two serving
// instances share one database, and the password of the URL appears
// nowhere.
TEST(CliBinary, KeysUsersAndTwoServersShareAPostgresDatabase) {
  auto cluster = test_support::PostgresCluster::Start();
  ASSERT_TRUE(cluster) << cluster.error().Message();
  auto url = (*cluster)->CreateDatabase();
  ASSERT_TRUE(url) << url.error().Message();
  const std::string password = (*cluster)->Password();
  const std::string name = url->substr(url->rfind('/') + 1);
  TempHome home;

  // The password from PGPASSWORD, as libpq reads it, with a URL without one.
  const std::string bare = "postgres://" + (*cluster)->Role() + "@127.0.0.1:" + std::to_string((*cluster)->Port()) +
                           "/" + name;
  std::string key = vrn::backend::Run({"keys", "create", "--db", bare, "--name", "ci"}, home.path, 0,
                                      {"PGPASSWORD=" + password});
  ASSERT_TRUE(key.starts_with("sk-")) << key;
  key.pop_back();
  EXPECT_NE(vrn::backend::Run({"keys", "list", "--db", *url}, home.path).find("	active	"), std::string::npos);
  const std::string pw = home.path + "/pw";
  std::ofstream(pw) << "correct-horse-battery\n";
  EXPECT_EQ(vrn::backend::Run({"users", "add", "alice", "--subscription", "--db", *url}, home.path, 0, {}, pw),
            "added alice (subscription)\n");
  EXPECT_NE(vrn::backend::Run({"users", "list", "--db", *url}, home.path).find("alice\tsubscription"),
            std::string::npos);

  // A wrong password: a clear refusal that does not repeat it.
  const std::string wrong = "Not-The-Password-42";
  Child bad = Spawn({"keys", "list", "--db", (*cluster)->Url(name, wrong)}, home.path, {});
  EXPECT_EQ(bad.Wait(std::chrono::seconds(20)), 1);
  EXPECT_NE(bad.Err().find("postgres://vrn_test:***@127.0.0.1"), std::string::npos) << bad.Err();
  EXPECT_NE(bad.Err().find("password authentication failed"), std::string::npos) << bad.Err();
  EXPECT_EQ(bad.Err().find(wrong), std::string::npos) << bad.Err();

  std::vector<std::string> serve = {"serve", "--db", *url, "--addr", "127.0.0.1:0", "--web-addr", "127.0.0.1:0"};
  Child one = Spawn(serve, home.path, {});
  Child two = Spawn(serve, home.path, {});
  auto [api1, web1] = ServeUrls(one);
  auto [api2, web2] = ServeUrls(two);
  ASSERT_FALSE(api1.empty() || api2.empty());
  httplib::Client c1(api1), c2(api2);
  c1.set_read_timeout(20);
  c2.set_read_timeout(20);
  const httplib::Headers auth = {{"Authorization", "Bearer " + key}};
  json body = {{"model", "demo"},
               {"stream", false},
               {"idempotency_key", "k-pg"},
               {"messages", {{{"role", "user"}, {"content", "hello"}}}}};
  auto r = c1.Post("/v1/chat/completions", auth, body.dump(), "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // The other instance knows the execution and answers a repeat from it.
  auto found = c2.Post("/v1/inference/executions/lookup", auth, R"({"idempotency_key":"k-pg"})", "application/json");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->status, 200) << found->body;
  EXPECT_EQ(json::parse(found->body)["status"], "completed") << found->body;
  auto repeat = c2.Post("/v1/chat/completions", auth, body.dump(), "application/json");
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->body, r->body);

  for (Child* c : {&one, &two}) {
    ::kill(c->pid, SIGTERM);
    EXPECT_EQ(c->Wait(std::chrono::seconds(10)), 0) << c->Err();
    EXPECT_EQ(c->Out().find(password), std::string::npos);
    EXPECT_EQ(c->Err().find(password), std::string::npos);
  }
}

// A second signal while the service stops ends the process at once; its
// status says the shutdown was cut short.
TEST(CliBinary, ASecondSignalForcesAnExitWithAFailureStatus) {
  TempHome home;
  const std::string db = home.path + "/forced.db";
  Child srv = Spawn({"serve", "--db", db, "--addr", "127.0.0.1:0", "--web-addr", "127.0.0.1:0"}, home.path);
  auto [api, web] = ServeUrls(srv);
  ASSERT_FALSE(api.empty());
  ::kill(srv.pid, SIGTERM);
  ::kill(srv.pid, SIGINT);
  const int status = srv.Wait(std::chrono::seconds(5));
  EXPECT_TRUE(status == 128 + SIGINT || status == 128 + SIGTERM) << status << " " << srv.Err();
  EXPECT_NE(srv.Err().find("second signal"), std::string::npos) << srv.Err();
}

std::string HostPort(const std::string& url) { return url.substr(std::string_view("http://").size()); }

// Each listener's address may be taken by one server only: a second one on
// the same address refuses to start instead of sharing the port.
TEST(CliBinary, AnAddressInUseIsRefused) {
  TempHome home;
  Child first = Spawn({"serve", "--db", home.path + "/first.db", "--addr", "127.0.0.1:0", "--web-addr", "127.0.0.1:0"},
                      home.path);
  auto [api, web] = ServeUrls(first);
  ASSERT_FALSE(api.empty());
  struct Case {
    std::string addr, web_addr;
  };
  const Case cases[] = {{HostPort(api), "127.0.0.1:0"}, {"127.0.0.1:0", HostPort(web)}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr + " " + c.web_addr);
    Child second = Spawn({"serve", "--db", home.path + "/second" + std::to_string(++n) + ".db", "--addr", c.addr,
                          "--web-addr", c.web_addr},
                         home.path);
    EXPECT_EQ(second.Wait(std::chrono::seconds(10)), 1) << second.Out();
    EXPECT_NE(second.Err().find("address already in use"), std::string::npos) << second.Err();
  }
  EXPECT_EQ(httplib::Client(api).Get("/healthz")->status, 200);
}

// Several servers may share one database (each leases what it runs); the
// key commands keep working beside them.
TEST(CliBinary, ServersShareADatabaseWithTheKeyCommands) {
  TempHome home;
  const std::string db = home.path + "/one.db";
  Child first = Spawn({"serve", "--db", db, "--addr", "127.0.0.1:0", "--web-addr", "127.0.0.1:0"}, home.path);
  auto [api, web] = ServeUrls(first);
  ASSERT_FALSE(api.empty());
  Child second = Spawn({"serve", "--db", db, "--addr", "127.0.0.1:0", "--web-addr", "127.0.0.1:0",
                        "--lease-seconds", "2"},
                       home.path);
  auto [api2, web2] = ServeUrls(second);
  ASSERT_FALSE(api2.empty()) << second.Err();

  std::string key = vrn::backend::Run({"keys", "create", "--db", db}, home.path);
  ASSERT_FALSE(key.empty());
  key.pop_back();
  EXPECT_NE(vrn::backend::Run({"keys", "list", "--db", db}, home.path).find("\tactive\t"), std::string::npos);
  // The running servers see the key at once.
  for (const std::string& url : {api, api2}) {
    auto r = httplib::Client(url).Post("/v1/inference/executions/lookup", {{"Authorization", "Bearer " + key}},
                                       R"({"idempotency_key":"none"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << r->body;
  }
}

// Only `keys create` (and serve) create a database; the other commands on a
// missing one fail and leave nothing behind.
TEST(CliBinary, AdministrativeCommandsOnAMissingDatabaseFail) {
  TempHome home;
  const std::string typo = home.path + "/typo/x.db";
  const std::vector<std::vector<std::string>> cases = {
      {"keys", "list", "--db", typo},
      {"keys", "revoke", "1", "--db", typo},
      {"keys", "list"},  // the default path, under an empty XDG_DATA_HOME
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[1] + " " + (args.size() > 3 ? args.back() : "(default)"));
    Child c = Spawn(args, home.path, {"XDG_DATA_HOME=" + home.path + "/data"});
    EXPECT_EQ(c.Wait(std::chrono::seconds(10)), 1);
    EXPECT_NE(c.Err().find("no database at "), std::string::npos) << c.Err();
    EXPECT_EQ(c.Out(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(home.path + "/typo"));
  EXPECT_FALSE(std::filesystem::exists(home.path + "/data"));
}

}  // namespace
}  // namespace vrn::backend
