// Speed and memory of the glob and grep tools, as ratios against the
// standard tools measured in the same run on the same tree (these machines
// are noisy, so every figure is the median of several interleaved runs):
//   1. grep for a rare literal, for a regular expression that never
//      matches, and case-insensitively, each against `grep -rn` with the
//      same pattern and the same directories excluded;
//   2. glob for **/*.h against `find` with the same pruning;
//   3. peak resident memory of each search (from wait4).
// Wall time and CPU time (user + system) are both reported: on a machine
// shared with builds, wall time mostly measures the scheduler.
// Both sides run as child processes (the tools through this program's
// --run mode), so each side pays one process start-up.
//
// The tree is built under a temporary directory from copies of the system
// headers and documentation (at least 20,000 files and 200 MB outside the
// pruned directories), plus pruned directories that hold matches, and is
// removed at the end. The cache is warmed before measuring.
//
//   search_bench [--runs N] [--keep | --tree DIR]
//   search_bench --run glob|grep ARGS_JSON CWD   (one tool call; result on stdout)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/context.h"
#include "tools/search.h"
#include "tools/walk.h"


namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::size_t CountLines(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  std::size_t n = 0;
  for (int c; (c = std::fgetc(f)) != EOF;) n += c == '\n';
  std::fclose(f);
  return n;
}

bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Files and bytes of regular files a search visits (skipped directories
// left out), counted with the tools' own walk.
std::pair<long, long long> TreeSize(const std::string& root) {
  long files = 0;
  long long bytes = 0;
  auto ctx = vrn::Context::Make();
  (void)vrn::tools::WalkTree(*ctx, root, [&](const vrn::tools::WalkEntry& e) {
    struct stat st;
    if (e.kind == vrn::tools::EntryKind::kRegular &&
        ::fstatat(e.dir_fd, e.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      ++files;
      bytes += st.st_size;
    }
    return true;
  });
  return {files, bytes};
}

int RunTool(const std::string& name, const std::string& args, const std::string& cwd) {
  auto ctx = vrn::Context::Make();
  vrn::tools::GlobTool glob;
  vrn::tools::GrepTool grep;
  const vrn::tools::Tool& tool = name == "glob" ? static_cast<const vrn::tools::Tool&>(glob) : grep;
  auto r = tool.Run(*ctx, cwd, args);
  if (!r) {
    std::fprintf(stderr, "error: %s\n", r.error().Message().c_str());
    return 1;
  }
  std::fwrite(r->data(), 1, r->size(), stdout);
  return 0;
}

struct Case {
  std::string name;
  std::vector<std::string> ours;       // argv of the tool run
  std::vector<std::string> reference;  // argv of the standard tool
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--run") == 0) return RunTool(argv[2], argv[3], argv[4]);
  int runs = 5;
  bool keep = false;
  std::string given_tree;  // --tree DIR: measure a tree kept by an earlier --keep run
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tree") == 0 && i + 1 < argc) given_tree = argv[++i];
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--keep") == 0) keep = true;
  }
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();

  char tmpl[] = "/tmp/vrn-search-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string base = tmpl;
  const std::string tree = given_tree.empty() ? base + "/tree" : given_tree;
  if (given_tree.empty()) {
    std::printf("building the tree under %s ...\n", tree.c_str());
    std::fflush(stdout);
    // Two copies of the headers and one of the documentation are searched;
    // copies under pruned names must be left alone by both sides.
    bool ok = Shell("mkdir -p '" + tree + "/.git' '" + tree + "/src/node_modules'") &&
              Shell("cp -a /usr/include '" + tree + "/inc1'") &&
              Shell("cp -a /usr/include '" + tree + "/src/inc2'") &&
              Shell("cp -a /usr/share/doc '" + tree + "/doc'") &&
              Shell("cp -a /usr/include/linux '" + tree + "/src/node_modules/linux'") &&
              Shell("cp -a /usr/include/linux '" + tree + "/.git/objects'") &&
              Shell("cp -a /usr/include/linux '" + tree + "/src/build'");
    if (!ok) {
      std::fprintf(stderr, "could not build the tree\n");
      Shell("rm -rf '" + base + "'");
      return 1;
    }
  }
  auto [files, bytes] = TreeSize(tree);
  std::printf("tree: %ld files, %.1f MB searched (pruned directories excluded)\n", files, bytes / 1e6);
  if (files < 20000 || bytes < 200'000'000) std::printf("WARNING: the tree is smaller than asked for\n");

  std::vector<std::string> prune_args;  // for grep
  for (std::string_view d : vrn::tools::kSkipDirs) prune_args.push_back("--exclude-dir=" + std::string(d));
  auto grep_ref = [&](std::vector<std::string> flags, const std::string& pattern) {
    std::vector<std::string> v = {"grep", "-rn"};
    v.insert(v.end(), flags.begin(), flags.end());
    v.insert(v.end(), prune_args.begin(), prune_args.end());
    v.push_back("-e");
    v.push_back(pattern);
    v.push_back(".");
    return v;
  };
  auto tool = [&](const std::string& name, const std::string& args) {
    return std::vector<std::string>{self, "--run", name, args, tree};
  };
  // find with the same pruning: skipped names below the root, files that
  // are not directories and match the name.
  std::vector<std::string> find_ref = {"find", "."};
  {
    find_ref.push_back("-mindepth");
    find_ref.push_back("1");
    find_ref.push_back("(");
    bool first = true;
    for (std::string_view d : vrn::tools::kSkipDirs) {
      if (!first) find_ref.push_back("-o");
      first = false;
      find_ref.push_back("-name");
      find_ref.push_back(std::string(d));
    }
    for (const char* a : {")", "-type", "d", "-prune", "-o", "!", "-type", "d", "-name", "*.h", "-print"}) {
      find_ref.push_back(a);
    }
  }

  const std::vector<Case> cases = {
      {"grep rare literal", tool("grep", R"({"pattern":"posix_spawn_file_actions_addchdir"})"),
       grep_ref({}, "posix_spawn_file_actions_addchdir")},
      {"grep regexp, no match", tool("grep", R"({"pattern":"[a-z]+_never_[0-9]+x"})"),
       grep_ref({"-E"}, "[a-z]+_never_[0-9]+x")},
      {"grep ignore case", tool("grep", R"({"pattern":"getaddrinfo_a","ignore_case":true})"),
       grep_ref({"-i"}, "getaddrinfo_a")},
      {"glob **/*.h", tool("glob", R"({"pattern":"**/*.h"})"), find_ref},
  };

  // grep and find run in the tree so that their paths look like ours.
  if (::chdir(tree.c_str()) != 0) return 1;
  const std::string out_ours = base + "/ours.out";
  const std::string out_ref = base + "/ref.out";
  // Warm the cache (twice: the first pass reads from disk).
  for (int i = 0; i < 2; ++i) {
    for (const Case& c : cases) {
      vrn::bench::RunMeasured(c.ours, std::nullopt, out_ours);
      vrn::bench::RunMeasured(c.reference, std::nullopt, out_ref);
    }
  }

  std::printf("\n%-22s %9s %9s %6s %9s %9s %6s %8s %8s %6s %6s\n", "case", "ours ms", "ref ms", "ratio",
              "ours cpu", "ref cpu", "ratio", "ours MB", "ref MB", "ours n", "ref n");
  long peak_kib = 0;
  for (const Case& c : cases) {
    std::vector<double> ours, ref, ours_cpu, ref_cpu;
    long ours_rss = 0, ref_rss = 0;
    for (int i = 0; i < runs; ++i) {
      vrn::bench::Measured a = vrn::bench::RunMeasured(c.ours, std::nullopt, out_ours);
      vrn::bench::Measured b = vrn::bench::RunMeasured(c.reference, std::nullopt, out_ref);
      if (a.status != 0) std::fprintf(stderr, "%s: our run failed (%d)\n", c.name.c_str(), a.status);
      ours.push_back(a.seconds);
      ref.push_back(b.seconds);
      ours_cpu.push_back(a.cpu_seconds);
      ref_cpu.push_back(b.cpu_seconds);
      ours_rss = std::max(ours_rss, a.max_rss_kib);
      ref_rss = std::max(ref_rss, b.max_rss_kib);
    }
    peak_kib = std::max(peak_kib, ours_rss);
    double mo = Median(ours), mr = Median(ref), co = Median(ours_cpu), cr = Median(ref_cpu);
    std::printf("%-22s %9.1f %9.1f %6.2f %9.1f %9.1f %6.2f %8.1f %8.1f %6zu %6zu\n", c.name.c_str(), mo * 1e3,
                mr * 1e3, mo / mr, co * 1e3, cr * 1e3, co / cr, ours_rss / 1024.0, ref_rss / 1024.0,
                CountLines(out_ours), CountLines(out_ref));
  }
  std::printf("\npeak resident memory of a search: %.1f MB (goal: at most 32 MB)\n", peak_kib / 1024.0);
  std::printf("ratios are ours / reference (goal: at most 1.0), for wall time and for CPU time (user +\n"
              "system, steadier on a busy machine); medians of %d interleaved runs. glob keeps 500 paths,\n"
              "find prints all.\n", runs);

  if (keep && given_tree.empty()) {
    Shell("rm -f '" + out_ours + "' '" + out_ref + "'");
    std::printf("tree kept at %s (measure it again with --tree)\n", tree.c_str());
  } else {
    // `base` holds the tree built here, or only the outputs when --tree
    // named another.
    Shell("rm -rf '" + base + "'");
  }
  return 0;
}
