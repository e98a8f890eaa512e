// A throw-away PostgreSQL server for tests: a cluster in a temporary
// directory, listening on a free loopback TCP port and on a socket directory
// inside the temporary directory, with one login role whose password is
// random (scram-sha-256 over TCP).
//
// The programs come from /usr/lib/postgresql/<version>/bin (the Debian
// package `postgresql`, installed by scripts/bootstrap). initdb refuses to
// run as root: as root the directory is given to the `postgres` user and
// the programs run as that user (runuser); otherwise they run as the caller.
//
// Ownership: the cluster is stopped (pg_ctl stop -m immediate) and its
// directory removed when the object is destroyed. A guard process started
// with the cluster does the same when this process dies without destroying
// it (a crashed test), so no server outlives the test binary.
//
// Thread-safety: CreateDatabase may be called from one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"

namespace vrn::test_support {

class PostgresCluster {
 public:
  // Creates and starts a cluster. Fails, naming scripts/bootstrap, when the
  // PostgreSQL programs are not installed.
  static Result<std::unique_ptr<PostgresCluster>> Start();
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // Creates a new empty database owned by the role and returns its URL,
  // "postgres://ROLE:PASSWORD@127.0.0.1:PORT/NAME".
  Result<std::string> CreateDatabase();

  const std::string& Role() const { return role_; }
  const std::string& Password() const { return password_; }
  int Port() const { return port_; }
  // The URL of database `name` with `password` in place of the role's.
  std::string Url(const std::string& name, const std::string& password) const;

 private:
  PostgresCluster() = default;
  // Runs one of the PostgreSQL programs, as `postgres` when root.
  Result<void> RunProgram(const std::string& name, std::vector<std::string> args);
  Result<void> Psql(const std::string& sql);

  std::string bin_dir_;
  std::string dir_;  // the temporary directory: data/, sock/, log
  bool as_postgres_ = false;
  std::string role_ = "vrn_test";
  std::string password_;
  int port_ = 0;
  int databases_ = 0;
  std::optional<process::Child> guard_;  // stops the server and removes dir_ once its input closes
};

}  // namespace vrn::test_support
