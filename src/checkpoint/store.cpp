#include "checkpoint/store.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/crypto.h"
#include "platform/fs.h"

namespace vrn::checkpoint {
namespace {

namespace sfs = std::filesystem;

// How many links Save follows from a path to the file written through them.
constexpr int kMaxLinkHops = 8;

// `path` resolved through every link, or nullopt when that fails.
std::optional<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool Under(const std::string& path, const std::string& dir) {
  if (dir.empty()) return false;
  if (dir == "/") return true;
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

Result<void> WriteFd(int fd, const char* data, std::size_t size, const std::string& what) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(MakeSystemError("write " + what, errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Copies everything from `from` to `to`.
Result<void> Copy(int from, const std::string& from_name, int to, const std::string& to_name) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(MakeSystemError("read " + from_name, errno));
    }
    if (n == 0) return {};
    if (auto w = WriteFd(to, buf, static_cast<std::size_t>(n), to_name); !w) return w;
  }
}

// Creates `dir` and its missing parents with 0755 (less the umask: the
// user's tree, not ours). Existing directories are left alone.
Result<void> MakeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(MakeSystemError("mkdir " + dir, ENOTDIR));
  }
  const std::string parent = fs::Dirname(dir);
  if (parent != dir && parent != "/" && parent != ".") {
    if (auto made = MakeDirs(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(MakeSystemError("mkdir " + dir, errno));
  return {};
}

// A fresh name for a temporary file beside `path`.
std::string TempBeside(const std::string& path) {
  const std::string dir = fs::Dirname(path);
  const std::string base = path.substr(path.find_last_of('/') + 1);
  return fs::Join(dir, "." + base + ".vrn-rewind-" + crypto::RandomHex(6));
}

// Puts a regular file with the bytes of `blob` and mode `mode` at `path`:
// written to a temporary file in the same directory and renamed over the
// path, so whatever is at the path now (a link included) is replaced, never
// written through.
Result<void> PutFile(const std::string& path, const std::string& blob, unsigned mode) {
  fs::UniqueFd in(::open(blob.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return Fail(MakeSystemError("open snapshot " + blob, errno));
  if (auto made = MakeDirs(fs::Dirname(path)); !made) return made;
  const std::string tmp = TempBeside(path);
  fs::UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return Fail(MakeSystemError("create " + tmp, errno));
  auto fail = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(out.get(), mode) != 0) return fail(MakeSystemError("chmod " + tmp, errno));
  if (auto c = Copy(in.get(), blob, out.get(), tmp); !c) return fail(c.error());
  if (::close(out.Release()) != 0) return fail(MakeSystemError("close " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(MakeSystemError("rename " + tmp, errno));
  return {};
}

// Puts a symbolic link to `target` at `path`, replacing whatever is there.
Result<void> PutLink(const std::string& path, const std::string& target) {
  if (auto made = MakeDirs(fs::Dirname(path)); !made) return made;
  const std::string tmp = TempBeside(path);
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return Fail(MakeSystemError("symlink " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(MakeSystemError("rename " + tmp, err));
  }
  return {};
}

Result<void> Restore(const Snap& s) {
  if (!s.existed) {
    if (::unlink(s.path.c_str()) != 0 && errno != ENOENT) return Fail(MakeSystemError("remove", errno));
    return {};
  }
  if (s.link) return PutLink(s.path, s.target);
  // A file that is still there keeps its current mode; one that is gone (or
  // was replaced by something else) comes back with the recorded one.
  unsigned mode = s.mode == 0 ? 0644 : s.mode;
  struct stat st;
  if (::lstat(s.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  return PutFile(s.path, s.blob, mode);
}

}  // namespace

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  std::string out = sfs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

Store::~Store() { Close(); }

Result<std::unique_ptr<Store>> Store::New(const std::string& dir, std::vector<std::string> private_dirs) {
  auto store = std::make_unique<Store>();
  if (dir.empty()) return store;
  if (auto made = fs::MakePrivateDirs(dir); !made) return Fail(made.error());
  // The directory may have existed with looser permissions.
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(MakeSystemError("chmod " + dir, errno));
  store->dir_ = dir;
  for (const std::string& p : private_dirs) {
    if (p.empty()) continue;
    store->private_dirs_.push_back(CleanPath(p));
    if (auto real = RealPath(p)) store->private_dirs_.push_back(*real);
  }
  return store;
}

bool Store::Enabled() const {
  std::lock_guard lock(mu_);
  return !dir_.empty();
}

std::string Store::Dir() const {
  std::lock_guard lock(mu_);
  return dir_;
}

int Store::Begin(const std::string& prompt, std::size_t history_length) {
  std::lock_guard lock(mu_);
  Turn t;
  t.n = static_cast<int>(turns_.size()) + 1;
  t.prompt = prompt;
  t.at = std::chrono::system_clock::now();
  t.hist_len = history_length;
  turns_.push_back(std::move(t));
  if (!dir_.empty() && ::utimensat(AT_FDCWD, dir_.c_str(), nullptr, 0) != 0 && errno == ENOENT) {
    // Removed under us (another process's GC after a long pause): the
    // snapshots of this turn need it again.
    (void)fs::MakePrivateDirs(dir_);
  }
  return turns_.back().n;
}

Result<void> Store::Save(const std::string& path) {
  std::lock_guard lock(mu_);
  if (dir_.empty() || turns_.empty()) return {};
  return SaveLocked(CleanPath(path), turns_.back(), 0);
}

Result<void> Store::SaveLocked(const std::string& path, Turn& turn, int hops) {
  // Through links (of the path or of a directory above it) the real file
  // may lie in a private directory.
  std::optional<std::string> real = RealPath(path);
  if (!real) {
    if (auto parent = RealPath(fs::Dirname(path))) real = fs::Join(*parent, path.substr(path.find_last_of('/') + 1));
  }
  for (const std::string& p : private_dirs_) {
    if (Under(path, p) || (real && Under(*real, p))) {
      return Fail(Error(path + ": the program's own files are not snapshotted"));
    }
  }
  for (const Snap& s : turn.files) {
    if (s.path == path) return {};
  }
  Snap snap;
  snap.path = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(MakeSystemError("stat " + path, errno));
    turn.files.push_back(std::move(snap));
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return Fail(MakeSystemError("readlink " + path, errno));
    if (static_cast<std::size_t>(n) >= target.size()) return Fail(Error("readlink " + path + ": the link changed"));
    target.resize(static_cast<std::size_t>(n));
    snap.existed = true;
    snap.link = true;
    snap.target = target;
    turn.files.push_back(std::move(snap));
    // The file tools write through the link: the file it leads to is
    // recorded under its own path as well, so a rewind puts both back.
    if (hops >= kMaxLinkHops || target.empty()) return {};
    const std::string next = CleanPath(target.front() == '/' ? target : fs::Join(fs::Dirname(path), target));
    if (next == path) return {};
    return SaveLocked(next, turn, hops + 1);
  }
  if (!S_ISREG(st.st_mode)) return Fail(Error(path + " is not a regular file"));
  fs::UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) return Fail(MakeSystemError("open " + path, errno));
  if (::fstat(in.get(), &st) != 0) return Fail(MakeSystemError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error(path + " is not a regular file"));
  ++seq_;
  const std::string digest = crypto::Hex(crypto::Sha256(path)).substr(0, 12);
  const std::string blob = fs::Join(dir_, fmt::format("{:03d}-{}-{}", turn.n, seq_, digest));
  fs::UniqueFd out(::open(blob.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return Fail(MakeSystemError("create " + blob, errno));
  auto copied = Copy(in.get(), path, out.get(), blob);
  if (copied && ::close(out.Release()) != 0) copied = Fail(MakeSystemError("close " + blob, errno));
  if (!copied) {
    ::unlink(blob.c_str());
    return Fail(copied.error());
  }
  snap.existed = true;
  snap.mode = st.st_mode & 0777;
  snap.blob = blob;
  turn.files.push_back(std::move(snap));
  return {};
}

void Store::NoteBash() {
  std::lock_guard lock(mu_);
  if (!turns_.empty()) ++turns_.back().bash;
}

std::vector<Turn> Store::Turns() const {
  std::lock_guard lock(mu_);
  return turns_;
}

RewindResult Store::Rewind(int n) {
  std::lock_guard lock(mu_);
  RewindResult res;
  if (dir_.empty()) {
    res.error = Error("checkpoints are disabled");
    return res;
  }
  if (n < 1 || n > static_cast<int>(turns_.size())) {
    res.error = Error(fmt::format("no such turn: {}", n));
    return res;
  }
  // The first snapshot of each path from turn n on is its state before turn n.
  std::map<std::string, const Snap*> first;
  for (std::size_t i = static_cast<std::size_t>(n - 1); i < turns_.size(); ++i) {
    for (const Snap& s : turns_[i].files) first.emplace(s.path, &s);
  }
  for (const auto& [path, snap] : first) {
    if (auto done = Restore(*snap); !done) {
      if (!res.error) res.error = Error::Wrap(path, done.error());
      continue;
    }
    res.restored.push_back({path, !snap->existed});
  }
  res.turn = turns_[static_cast<std::size_t>(n - 1)];
  if (res.error) return res;
  DropBlobs(static_cast<std::size_t>(n - 1));
  turns_.resize(static_cast<std::size_t>(n - 1));
  return res;
}

void Store::DropBlobs(std::size_t from_turn) {
  for (std::size_t i = from_turn; i < turns_.size(); ++i) {
    for (const Snap& s : turns_[i].files) {
      if (!s.blob.empty()) ::unlink(s.blob.c_str());
    }
  }
}

void Store::Forget() {
  std::lock_guard lock(mu_);
  DropBlobs(0);
  turns_.clear();
}

void Store::Close() {
  std::lock_guard lock(mu_);
  if (!dir_.empty()) {
    std::error_code ec;
    sfs::remove_all(dir_, ec);
  }
  dir_.clear();
  turns_.clear();
}

void Store::GC(const std::string& parent, std::chrono::seconds max_age) {
  if (parent.empty()) return;
  std::error_code ec;
  sfs::directory_iterator it(parent, ec);
  if (ec) return;
  const auto cutoff = sfs::file_time_type::clock::now() - max_age;
  for (; it != sfs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code entry_ec;
    const sfs::file_status st = it->symlink_status(entry_ec);
    if (entry_ec || !sfs::is_directory(st)) continue;
    const auto mtime = sfs::last_write_time(it->path(), entry_ec);
    if (entry_ec || mtime >= cutoff) continue;
    sfs::remove_all(it->path(), entry_ec);
  }
}

}  // namespace vrn::checkpoint
