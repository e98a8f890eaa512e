#include "tools/search.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/fs.h"
#include "platform/text.h"
#include "tools/file_search.h"
#include "tools/paths.h"
#include "tools/walk.h"

namespace vrn::tools {

namespace {

// Files handed to the search threads at a time, and batches queued ahead
// of them (each file holds an open descriptor).
constexpr std::size_t kBatchFiles = 16;
constexpr std::size_t kQueuedBatches = 4;
// Search threads of one grep call.
constexpr unsigned kSearchThreads = 2;

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The byte length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t Utf8SequenceLength(std::string_view s) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = at(0);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n || at(1) < lo || at(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if ((at(i) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// The text an expression is matched against for a name: the name itself,
// or, when it is not valid UTF-8, the name with each invalid byte replaced
// by U+FFFD (which "*" and "?" match like any other character).
std::string_view MatchSubject(std::string_view name, std::string& scratch) {
  if (IsAscii(name) || text::ValidUtf8(name)) return name;
  scratch = text::Encode(text::Codepoints(name));
  return scratch;
}

bool FullMatch(const re2::RE2& re, std::string_view s) {
  return re.Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), re2::RE2::ANCHOR_BOTH,
                  nullptr, 0);
}

// Opens a regular file for reading without following a link and without
// ever blocking: O_NONBLOCK keeps a FIFO swapped in since the listing from
// hanging the open, and the check after it refuses anything not regular.
fs::UniqueFd OpenRegular(int dir_fd, const char* name, std::int64_t* size) {
  fs::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fs::UniqueFd();
  // Files of pseudo file systems (/proc) report size 0 but have content:
  // read those to their end.
  *size = st.st_size > 0 ? st.st_size : -1;
  return fd;
}

// ---- grep's search threads ---------------------------------------------------

// Searches queued files on its own threads and puts their results back in
// queue order. Stops everything once kMaxGrepMatches lines are committed.
// Files are handed over in batches, so the threads meet (and sleep or wake)
// once per batch rather than once per file.
//
// Thread-safety: Add and Finish are called by the walking thread; the rest
// runs on the search threads; shared state is guarded by mu_.
class ParallelSearch {
 public:
  ParallelSearch(const Context& ctx, std::shared_ptr<const GrepPattern> pattern, unsigned threads)
      : ctx_(ctx) {
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([this, pattern] { Work(FileSearcher(pattern)); });
    }
  }
  ParallelSearch(const ParallelSearch&) = delete;
  ParallelSearch& operator=(const ParallelSearch&) = delete;
  ~ParallelSearch() { Close(); }

  // Queues one file, waiting while the queue is full. Returns false once
  // enough matches are committed (the walk should stop) or on cancel.
  bool Add(fs::UniqueFd fd, std::int64_t size, std::string display) {
    pending_.push_back(Job{next_seq_++, std::move(fd), size, std::move(display)});
    if (pending_.size() < kBatchFiles) return !stop_.load(std::memory_order_relaxed);
    return Flush();
  }

  // Waits for the queued files; gives the committed lines and their count.
  std::pair<std::string, int> Finish() {
    if (!pending_.empty()) Flush();
    Close();
    return {std::move(out_), count_};
  }

 private:
  struct Job {
    std::uint64_t seq;
    fs::UniqueFd fd;
    std::int64_t size;
    std::string display;
  };
  using Batch = std::vector<Job>;
  struct Done {
    std::string text;
    int count;
  };

  // Hands the pending batch over, waiting for room.
  bool Flush() {
    std::unique_lock lock(mu_);
    walker_waiting_ = true;
    ctx_.Wait(lock, room_cv_, [&] { return queue_.size() < kQueuedBatches || stop_; });
    walker_waiting_ = false;
    if (stop_ || ctx_.Cancelled()) return false;
    queue_.push_back(std::move(pending_));
    pending_ = Batch();
    if (idle_ > 0) work_cv_.notify_one();
    return true;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    work_cv_.notify_all();
    threads_.clear();  // joins
  }

  void Work(FileSearcher searcher) {
    std::string text;
    for (;;) {
      Batch batch;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        ctx_.Wait(lock, work_cv_, [&] { return !queue_.empty() || closed_ || stop_; });
        --idle_;
        if (stop_ || ctx_.Cancelled() || queue_.empty()) return;
        batch = std::move(queue_.front());
        queue_.pop_front();
        if (walker_waiting_) room_cv_.notify_one();
      }
      for (Job& job : batch) {
        if (stop_.load(std::memory_order_relaxed)) return;
        // More than the matches still missing is never needed from one file.
        int budget = kMaxGrepMatches - committed_.load(std::memory_order_relaxed);
        text.clear();
        auto n = searcher.Search(ctx_, job.fd.get(), job.size, job.display, budget, text);
        job.fd.Reset();
        if (!n) return;  // cancelled
        std::lock_guard lock(mu_);
        done_.emplace(job.seq, Done{text, *n});
        Commit();
      }
    }
  }

  // Appends finished results in queue order. REQUIRES: mu_ held.
  void Commit() {
    for (auto it = done_.find(next_commit_); it != done_.end(); it = done_.find(next_commit_)) {
      Done& d = it->second;
      int room = kMaxGrepMatches - count_;
      if (d.count <= room) {
        out_ += d.text;
        count_ += d.count;
      } else {
        // Keep the first `room` lines of this file.
        std::size_t end = 0;
        for (int i = 0; i < room; ++i) end = d.text.find('\n', end) + 1;
        out_.append(d.text, 0, end);
        count_ += room;
      }
      committed_.store(count_, std::memory_order_relaxed);
      done_.erase(it);
      ++next_commit_;
      if (count_ >= kMaxGrepMatches) {
        stop_ = true;
        done_.clear();
        work_cv_.notify_all();
        room_cv_.notify_all();
        return;
      }
    }
  }

  const Context& ctx_;
  Batch pending_;                   // walking thread only
  std::uint64_t next_seq_ = 0;      // walking thread only
  std::mutex mu_;
  std::condition_variable_any work_cv_;  // a batch is queued, or the end
  std::condition_variable_any room_cv_;  // the queue has room, or the end
  std::deque<Batch> queue_;         // guarded by mu_
  int idle_ = 0;                    // search threads waiting; guarded by mu_
  bool walker_waiting_ = false;     // guarded by mu_
  std::map<std::uint64_t, Done> done_;  // finished, not yet committed; guarded by mu_
  std::uint64_t next_commit_ = 0;   // guarded by mu_
  std::string out_;                 // guarded by mu_
  int count_ = 0;                   // guarded by mu_
  bool closed_ = false;             // no more batches; guarded by mu_
  std::atomic<bool> stop_{false};   // enough matches; written under mu_
  std::atomic<int> committed_{0};   // count_, for reading without mu_
  std::vector<std::jthread> threads_;  // declared last: joined first
};

std::string GrepResult(std::string out, int count) {
  if (count == 0) return "(no matches)";
  if (count >= kMaxGrepMatches) out += fmt::format("… ({}+ matches, narrow the pattern)\n", kMaxGrepMatches);
  return CapOut(std::move(out));
}

}  // namespace

// ---- glob translation ------------------------------------------------------------

std::string GlobToRegexpText(std::string_view pattern) {
  std::string out = "^";
  std::string literal;
  auto flush = [&] {
    out += re2::RE2::QuoteMeta(literal);
    literal.clear();
  };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      flush();
      if (i + 2 < pattern.size() && pattern[i + 2] == '/') {
        out += "(?:.*/)?";
        i += 2;
      } else {
        out += ".*";
        i += 1;
      }
    } else if (c == '*') {
      flush();
      out += "[^/]*";
    } else if (c == '?') {
      flush();
      out += "[^/]";
    } else {
      literal += c;
    }
  }
  flush();
  return out + "$";
}

Result<std::unique_ptr<re2::RE2>> GlobToRegexp(std::string_view pattern) {
  auto re = std::make_unique<re2::RE2>(GlobToRegexpText(pattern), re2::RE2::Quiet);
  if (!re->ok()) return Fail(re->error());
  return re;
}

std::string EscapeInvalidUtf8(std::string_view s) {
  if (IsAscii(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    std::size_t n = Utf8SequenceLength(s);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

// ---- glob --------------------------------------------------------------------

wire::ToolDef GlobTool::Def() const {
  return FunctionTool(
      "glob",
      "Find files by glob pattern (supports **). Returns paths relative to cwd, newest first, max 500.",
      R"json({"type":"object","properties":{"pattern":{"type":"string","description":"e.g. **/*.go or src/**/*.ts"},"path":{"type":"string","description":"root dir, default cwd"}},"required":["pattern"]})json");
}

std::string GlobTool::Summary(std::string_view args) const {
  return "glob " + Args::Parse(args).Str("pattern");
}

Result<std::string> GlobTool::Run(const Context& ctx, std::string_view cwd,
                                  std::string_view args_json) const {
  Args args = Args::Parse(args_json);
  std::string root = Abs(cwd, args.Str("path"));
  auto re = GlobToRegexp(args.Str("pattern"));
  if (!re) return Fail(re.error());

  struct Hit {
    std::string rel;
    struct timespec mtime;
    std::uint64_t seq;  // walk order, for equal times
  };
  // Newest first, then walk order: a total order, so trimming below keeps
  // exactly the hits a full sort would keep.
  auto newer = [](const Hit& a, const Hit& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    return a.seq < b.seq;
  };
  std::vector<Hit> hits;
  std::uint64_t seq = 0;
  std::string scratch;
  auto walked = WalkTree(ctx, root, [&](const WalkEntry& e) {
    if (!FullMatch(**re, MatchSubject(e.rel, scratch))) return true;
    Hit hit{std::string(e.rel), {0, 0}, seq++};
    struct stat st;
    if (::fstatat(e.dir_fd, e.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      hit.mtime = st.st_mtim;
    }
    hits.push_back(std::move(hit));
    // Memory stays bounded on huge trees: keep only the best kMaxGlobHits.
    if (hits.size() >= 4 * kMaxGlobHits) {
      std::sort(hits.begin(), hits.end(), newer);
      hits.resize(kMaxGlobHits);
    }
    return true;
  });
  if (!walked) return Fail(walked.error());
  if (hits.empty()) return std::string("(no matches)");
  std::sort(hits.begin(), hits.end(), newer);
  if (hits.size() > kMaxGlobHits) hits.resize(kMaxGlobHits);
  std::string out;
  for (const Hit& h : hits) {
    out += EscapeInvalidUtf8(h.rel);
    out += '\n';
  }
  return CapOut(std::move(out));
}

// ---- grep --------------------------------------------------------------------

wire::ToolDef GrepTool::Def() const {
  return FunctionTool(
      "grep",
      "Search file contents with a regular expression (RE2 syntax). Returns path:line:text, max 200 matches.",
      R"json({"type":"object","properties":{"pattern":{"type":"string"},"path":{"type":"string","description":"root dir or file, default cwd"},"glob":{"type":"string","description":"only files matching, e.g. *.go"},"ignore_case":{"type":"boolean"}},"required":["pattern"]})json");
}

std::string GrepTool::Summary(std::string_view args) const {
  return "grep /" + Args::Parse(args).Str("pattern") + "/";
}

Result<std::string> GrepTool::Run(const Context& ctx, std::string_view cwd,
                                  std::string_view args_json) const {
  Args args = Args::Parse(args_json);
  auto pattern = GrepPattern::Compile(args.Str("pattern"), args.True("ignore_case"));
  if (!pattern) return Fail(pattern.error());
  std::unique_ptr<re2::RE2> filter;
  if (std::string glob = args.Str("glob"); !glob.empty()) {
    auto re = GlobToRegexp(glob);
    if (!re) return Fail(re.error());
    filter = std::move(*re);
  }
  std::string root = Abs(cwd, args.Str("path"));
  // Paths are shown relative to the working directory, "../" included.
  std::string shown_root = RelativePath(cwd, root);
  if (shown_root.empty()) shown_root = root;

  struct stat st;
  if (::stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    // One file, named by the caller: the filter does not apply. Anything
    // but a regular file (a FIFO, a device) is never opened.
    std::string out;
    int count = 0;
    std::int64_t size = 0;
    fs::UniqueFd fd;
    if (S_ISREG(st.st_mode)) {
      // Named by the caller, so a link to the file is followed; O_NONBLOCK
      // and the check keep a FIFO swapped in since the stat from hanging us.
      fd.Reset(::open(root.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      struct stat fst {};
      if (fd && (::fstat(fd.get(), &fst) != 0 || !S_ISREG(fst.st_mode))) fd.Reset();
      if (fd) size = fst.st_size > 0 ? fst.st_size : -1;
    }
    if (fd) {
      FileSearcher searcher(*pattern);
      auto n = searcher.Search(ctx, fd.get(), size, EscapeInvalidUtf8(shown_root),
                               kMaxGrepMatches, out);
      if (!n) return Fail(n.error());
      count = *n;
    }
    return GrepResult(std::move(out), count);
  }

  const std::string abs_prefix = root == "/" ? "/" : root + "/";
  const std::string shown_prefix = shown_root == "." ? "" : shown_root + "/";
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kSearchThreads);
  ParallelSearch search(ctx, *pattern, threads);
  std::string scratch, path;
  auto walked = WalkTree(ctx, root, [&](const WalkEntry& e) {
    if (e.kind != EntryKind::kRegular) return true;  // links and special files are never read
    if (filter && !FullMatch(*filter, MatchSubject(e.name, scratch))) {
      path.assign(abs_prefix).append(e.rel);
      if (!FullMatch(*filter, MatchSubject(path, scratch))) return true;
    }
    std::int64_t size = 0;
    fs::UniqueFd fd = OpenRegular(e.dir_fd, e.name.data(), &size);
    if (!fd) return true;
    return search.Add(std::move(fd), size, EscapeInvalidUtf8(shown_prefix + std::string(e.rel)));
  });
  auto [out, count] = search.Finish();
  if (!walked) return Fail(walked.error());
  if (ctx.Cancelled()) return Fail(ctx.Error());
  return GrepResult(std::move(out), count);
}

}  // namespace vrn::tools
