/*
 * Starts a throwaway PostgreSQL server for tests, using the newest installed version. A temporary
 * directory holds the data, the log and the socket directory. A shell guard is started first, and
 * it stops the server and removes the directory once its standard input closes. As root, every
 * server program runs through runuser as postgres. Start creates a cluster with superuser
 * vrn_admin, starts it on a free loopback port and creates the role that owns CreateDatabase's
 * databases; Url gives TCP URLs that use that role's password.
 */
#include "postgres_cluster.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "free_port.h"
#include "platform/crypto.h"

namespace vrn::test_support {

namespace {

// Bounds every program run and the destructor's wait for the guard.
constexpr auto kProgramLimit = std::chrono::seconds(120);

// The bin directory of the newest installed PostgreSQL, or empty.
std::string FindBinDir() {
  std::error_code ec;
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const auto bin = entry.path() / "bin";
    if (::access((bin / "initdb").c_str(), X_OK) == 0 && ::access((bin / "pg_ctl").c_str(), X_OK) == 0 &&
        ::access((bin / "psql").c_str(), X_OK) == 0) {
      found.push_back(bin);
    }
  }
  if (found.empty()) return {};
  // Sorts by the number of the version directory, so 16 comes after 15; a name that is not a
  // number counts as 0.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::atoi(a.parent_path().filename().c_str()) < std::atoi(b.parent_path().filename().c_str());
  });
  return found.back().string();
}

std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

Result<std::unique_ptr<PostgresCluster>> PostgresCluster::Start() {
  std::unique_ptr<PostgresCluster> c(new PostgresCluster());
  c->bin_dir_ = FindBinDir();
  if (c->bin_dir_.empty()) {
    return Fail("the PostgreSQL server programs (initdb, pg_ctl, psql under /usr/lib/postgresql/*/bin) "
                "are not installed: run scripts/bootstrap");
  }
  char tmpl[] = "/tmp/vrn-pg-XXXXXX";
  if (!::mkdtemp(tmpl)) return Fail(MakeSystemError("mkdtemp", errno));
  c->dir_ = tmpl;

  // The guard first: from here on, whatever happens, the directory goes
  // and a server started in it is stopped once our end of its input closes.
  c->as_postgres_ = ::geteuid() == 0;
  process::SpawnOptions guard;
  guard.program = "/bin/sh";
  // The script blocks in `read` until its input closes, then stops the server in immediate mode
  // and deletes the directory; $1, $2 and $3 are the directory, pg_ctl and the as-postgres flag.
  guard.args = {"-c",
                "read -r _; if [ \"$3\" = 1 ]; then runuser -u postgres -- \"$2\" stop -D \"$1/data\" -m immediate; "
                "else \"$2\" stop -D \"$1/data\" -m immediate; fi; rm -rf \"$1\"",
                "guard", c->dir_, c->bin_dir_ + "/pg_ctl", c->as_postgres_ ? "1" : "0"};
  guard.stdin_pipe = true;
  guard.output = process::Output::kDiscard;
  auto g = process::Child::Start(guard);
  if (!g) {
    std::filesystem::remove_all(c->dir_);
    return Fail(g.error());
  }
  // Every failure return from here on destroys c, and its destructor closes the guard's input,
  // which triggers the cleanup.
  c->guard_.emplace(std::move(*g));

  if (c->as_postgres_) {
    // initdb refuses to run as root; the server's files belong to postgres.
    const passwd* pw = ::getpwnam("postgres");
    if (!pw) return Fail("running as root, but there is no user postgres to run the server: run scripts/bootstrap");
    // The directory is handed to postgres so that initdb, running as that user, can create data
    // inside it.
    if (::chown(c->dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      return Fail(MakeSystemError("chown " + c->dir_, errno));
    }
  }
  // The password is alphanumeric only, so it can sit inside the single-quoted SQL literal below.
  c->password_ = crypto::RandomAlnum(24);
  // Socket connections are trusted, so psql can act as vrn_admin without a password; TCP
  // connections need the SCRAM password.
  if (auto r = c->RunProgram("initdb", {"-D", c->dir_ + "/data", "-U", "vrn_admin", "--auth-local=trust",
                                        "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync",
                                        "--no-instructions"});
      !r) {
    return Fail(r.error());
  }
  // The server creates its socket here, so as root this directory must belong to postgres too.
  std::filesystem::create_directory(c->dir_ + "/sock");
  if (c->as_postgres_) {
    const passwd* pw = ::getpwnam("postgres");
    if (::chown((c->dir_ + "/sock").c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      return Fail(MakeSystemError("chown " + c->dir_ + "/sock", errno));
    }
  }
  // Another process may take the free port before the server binds it:
  // then a second port is tried.
  Result<void> started = Fail("not started");
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    auto port = FreeLoopbackPort();
    if (!port) return Fail(port.error());
    c->port_ = *port;
    const std::string options = "-c listen_addresses=127.0.0.1 -p " + std::to_string(c->port_) + " -k " +
                                c->dir_ + "/sock -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
    started = c->RunProgram("pg_ctl", {"start", "-w", "-t", "90", "-D", c->dir_ + "/data", "-l", c->dir_ + "/log",
                                       "-o", options});
  }
  if (!started) return Fail(Error::Wrap("postgres did not start (log: " + Tail(c->dir_ + "/log") + ")", started.error()));
  if (auto r = c->Psql("CREATE ROLE " + c->role_ + " LOGIN PASSWORD '" + c->password_ + "'"); !r) {
    return Fail(r.error());
  }
  return c;
}

PostgresCluster::~PostgresCluster() {
  if (!guard_) return;
  // Closing our end of the pipe ends the guard's read, so it stops the server and removes the
  // directory; the wait lets that finish.
  guard_->InFd().Reset();
  auto ctx = Context::Make();
  (void)guard_->Wait(*ctx, std::chrono::steady_clock::now() + kProgramLimit);
}

Result<void> PostgresCluster::RunProgram(const std::string& name, std::vector<std::string> args) {
  process::SpawnOptions opts;
  if (as_postgres_) {
    opts.program = "runuser";
    // For example, initdb then runs as `runuser -u postgres -- <bin>/initdb -D ...`.
    args.insert(args.begin(), {"-u", "postgres", "--", bin_dir_ + "/" + name});
  } else {
    opts.program = bin_dir_ + "/" + name;
  }
  opts.args = std::move(args);
  opts.dir = dir_;
  auto ctx = Context::Make();
  auto run = process::RunBounded(*ctx, opts, kProgramLimit, 16 * 1024);
  if (!run) return Fail(Error::Wrap(name, run.error()));
  if (!run->status.Success()) {
    return Fail(name + " failed (" + run->status.Describe() + "): " + run->head);
  }
  return {};
}

Result<void> PostgresCluster::Psql(const std::string& sql) {
  // Giving -h the socket directory connects through the trusted socket. -X skips psqlrc files, and
  // ON_ERROR_STOP makes a failing statement end psql with a nonzero status, which RunProgram
  // reports.
  return RunProgram("psql", {"-h", dir_ + "/sock", "-p", std::to_string(port_), "-U", "vrn_admin", "-d", "postgres",
                             "-X", "-q", "-v", "ON_ERROR_STOP=1", "-c", sql});
}

Result<std::string> PostgresCluster::CreateDatabase() {
  // Names run vrn_test_1, vrn_test_2 and so on, one per call on this cluster.
  const std::string name = "vrn_test_" + std::to_string(++databases_);
  if (auto r = Psql("CREATE DATABASE " + name + " OWNER " + role_); !r) return Fail(r.error());
  return Url(name, password_);
}

std::string PostgresCluster::Url(const std::string& name, const std::string& password) const {
  return "postgres://" + role_ + ":" + password + "@127.0.0.1:" + std::to_string(port_) + "/" + name;
}

}  // namespace vrn::test_support
