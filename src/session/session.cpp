#include "session/session.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/crypto.h"
#include "session/mask.h"

namespace vrn::session {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kMaxIdTries = 16;
constexpr std::string_view kExtension = ".jsonl";

// An exclusive flock on an open file for the lifetime of the object. A file
// system without flock (ENOLCK) is written without it: a line is still one
// write(2), which Linux keeps whole on regular files.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        fd_ = -1;
        return;
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// Appends `line` (which ends in "\n") to the file under the lock. When the
// file's last byte is not a line feed (a line cut by a crash, of this or
// another process), one is written first, so the cut line stays alone and
// damaged instead of swallowing this one.
Result<void> WriteLine(int fd, std::string line) {
  FileLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(0, "\n");
  }
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(MakeSystemError("write session log", errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string EncodeMeta(const Meta& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["cwd"] = m.cwd;
  j["model"] = m.model;
  j["created_at"] = m.created_at;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Meta from a line; members that are missing or not strings stay empty.
Meta DecodeMeta(std::string_view line) {
  Meta m;
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return m;
  auto str = [&j](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  m.id = str("id");
  m.cwd = str("cwd");
  m.model = str("model");
  m.created_at = str("created_at");
  return m;
}

// A message line, or nothing when it does not decode or is no message of a
// conversation (the system message is never logged; a second Meta line
// would decode with an empty role).
std::optional<wire::ChatMessage> DecodeMessage(std::string_view line) {
  auto m = wire::ParseChatMessage(line);
  if (!m) return std::nullopt;
  if (m->role != "user" && m->role != "assistant" && m->role != "tool") return std::nullopt;
  return std::move(*m);
}

bool Blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// What reading a log found.
struct Scan {
  Meta meta;
  bool any = false;  // at least one non-empty line
  int skipped = 0;
};

// Reads the log on `fd` line by line: the first non-empty line is the Meta
// line, every later one is handed to `on_message` when it decodes and
// counted in `skipped` when it does not. At most kMaxLine bytes of a line
// are held; a longer line is skipped as it streams by.
template <class OnMessage>
Scan ReadLog(int fd, OnMessage&& on_message) {
  Scan scan;
  auto take = [&](std::string_view line) {
    if (Blank(line)) return;
    if (!scan.any) {
      scan.any = true;
      scan.meta = DecodeMeta(line);
      return;
    }
    if (auto m = DecodeMessage(line)) {
      on_message(std::move(*m));
    } else {
      ++scan.skipped;
    }
  };
  std::string buf(kReadChunk, '\0');
  std::string line;
  bool overlong = false;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end, or a read error: keep what was read
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (!overlong && line.size() + part.size() > kMaxLine) {
        overlong = true;
        std::string().swap(line);
      }
      if (!overlong) line.append(part);
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (overlong) {
        ++scan.skipped;
        overlong = false;
      } else {
        take(line);
      }
      line.clear();
    }
  }
  // A last line without its line feed: kept when it decodes (only its
  // ending was lost), skipped otherwise.
  if (overlong) {
    ++scan.skipped;
  } else {
    take(line);
  }
  return scan;
}

struct LogFile {
  std::string path;
  std::string name;
  std::chrono::system_clock::time_point mod_time;
};

std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The ".jsonl" files of `dir` that are no directories, newest first.
Result<std::vector<LogFile>> LogFiles(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return Fail(MakeSystemError("open " + dir, errno));
  std::vector<LogFile> out;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || name.substr(dot) != kExtension) continue;
    const std::string path = fs::Join(dir, name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out.push_back({path, std::string(name), ModTime(st)});
  }
  std::sort(out.begin(), out.end(), [](const LogFile& a, const LogFile& b) {
    return a.mod_time != b.mod_time ? a.mod_time > b.mod_time : a.name > b.name;
  });
  return out;
}

fs::UniqueFd OpenForAppend(const std::string& path, int extra_flags) {
  // Read access too: Append looks at the last byte before it writes.
  return fs::UniqueFd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | extra_flags, 0600));
}

}  // namespace

void Session::Append(const wire::ChatMessage& message) {
  if (!fd_) return;
  const Masker masker(secrets_ ? secrets_() : std::vector<std::string>{});
  (void)WriteLine(fd_.get(), wire::ToJSON(masker.Mask(message)) + "\n");
}

Result<std::string> Dir() {
  auto base = config::ConfigDir();
  if (!base) return Fail(base.error());
  return fs::Join(*base, "sessions");
}

Result<Session> New(const std::string& dir, const std::string& cwd, const std::string& model) {
  if (auto made = fs::MakePrivateDirs(dir); !made) return Fail(made.error());
  for (int attempt = 0;; ++attempt) {
    Meta meta{crypto::NewUUID().substr(0, 8), cwd, model, NowRFC3339()};
    const std::string path = fs::Join(dir, meta.id + std::string(kExtension));
    fs::UniqueFd fd = OpenForAppend(path, O_CREAT | O_EXCL);
    if (!fd) {
      if (errno == EEXIST && attempt + 1 < kMaxIdTries) continue;
      return Fail(MakeSystemError("create " + path, errno));
    }
    if (auto w = WriteLine(fd.get(), EncodeMeta(meta) + "\n"); !w) return Fail(w.error());
    return Session(std::move(meta), path, std::move(fd));
  }
}

Result<Opened> Open(const std::string& path) {
  fs::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(MakeSystemError("open " + path, errno));
  Opened out;
  Scan scan = ReadLog(in.get(), [&out](wire::ChatMessage m) { out.messages.push_back(std::move(m)); });
  fs::UniqueFd fd = OpenForAppend(path, 0);
  if (!fd) return Fail(MakeSystemError("open " + path, errno));
  out.session = Session(std::move(scan.meta), path, std::move(fd));
  out.skipped = scan.skipped;
  out.repaired = AnswerLostCalls(out.messages);
  return out;
}

Result<Opened> Last(const std::string& dir) {
  auto files = LogFiles(dir);
  if (!files) return Fail(files.error());
  if (files->empty()) return Fail(MakeSystemError("open " + dir + ": no session", ENOENT));
  return Open(files->front().path);
}

Result<std::vector<Info>> List(const std::string& dir, int limit, std::string_view exclude_id) {
  auto files = LogFiles(dir);
  if (!files) return Fail(files.error());
  std::vector<Info> out;
  for (const LogFile& f : *files) {
    if (limit > 0 && static_cast<int>(out.size()) >= limit) break;
    Info info;
    info.path = f.path;
    info.mod_time = f.mod_time;
    if (!Describe(info) || info.messages < 1) continue;
    if (!exclude_id.empty() && info.meta.id == exclude_id) continue;
    out.push_back(std::move(info));
  }
  return out;
}

bool Describe(Info& info) {
  fs::UniqueFd in(::open(info.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  int messages = 0;
  std::string preview;
  bool have_preview = false;
  Scan scan = ReadLog(in.get(), [&](wire::ChatMessage m) {
    ++messages;
    if (!have_preview && m.role == "user" && !m.content.empty()) {
      preview = std::move(m.content);
      have_preview = true;
    }
  });
  if (!scan.any) return false;
  info.meta = std::move(scan.meta);
  info.messages = messages;
  info.preview = std::move(preview);
  return true;
}

int AnswerLostCalls(std::vector<wire::ChatMessage>& messages) {
  std::vector<wire::ChatMessage> out;
  out.reserve(messages.size());
  int changes = 0;
  std::size_t i = 0;
  while (i < messages.size()) {
    if (messages[i].role == "tool") {  // answers no call: its call was lost
      ++changes;
      ++i;
      continue;
    }
    out.push_back(std::move(messages[i++]));
    if (out.back().role != "assistant" || out.back().tool_calls.empty()) continue;
    const std::vector<wire::ToolCall> calls = out.back().tool_calls;
    std::set<std::string> answered;
    for (; i < messages.size() && messages[i].role == "tool"; ++i) {
      wire::ChatMessage& result = messages[i];
      const bool asked = std::any_of(calls.begin(), calls.end(),
                                     [&](const wire::ToolCall& c) { return c.id == result.tool_call_id; });
      if (!asked || !answered.insert(result.tool_call_id).second) {
        ++changes;
        continue;
      }
      out.push_back(std::move(result));
    }
    for (const wire::ToolCall& call : calls) {
      if (!answered.insert(call.id).second) continue;
      wire::ChatMessage lost;
      lost.role = "tool";
      lost.content = std::string(kLostResult);
      lost.tool_call_id = call.id;
      lost.name = call.function.name;
      out.push_back(std::move(lost));
      ++changes;
    }
  }
  messages = std::move(out);
  return changes;
}

std::string NowRFC3339() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  ::localtime_r(&ts.tv_sec, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = date;
  if (ts.tv_nsec > 0) {
    std::string frac = fmt::format("{:09d}", ts.tv_nsec);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  const long abs = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', abs / 3600, abs % 3600 / 60);
}

}  // namespace vrn::session
