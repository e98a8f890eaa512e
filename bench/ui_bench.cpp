// Figures of the terminal UI, each against a reference measured in the same
// run (these machines are noisy):
//   1. the streaming Markdown renderer writing a several-megabyte answer with
//      code blocks (highlighted through the module) to a pseudo-terminal, in
//      the pieces a stream delivers, against writing the same pieces raw;
//      and the renderer's own cost per byte (into memory);
//   2. which shared objects `vrn --version`, a plain single-shot turn and a
//      styled turn with a code block load (LD_DEBUG=files): only the styled
//      turn may map the highlighting module and Qt; and start-up of
//      `vrn --version` against `git --version`.
//
//   ui_bench [--bin DIR] [--mib N] [--runs N] [--render-only 1]
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

#include "ui/markdown.h"
#include "ui/writer.h"

// Needed to copy the inherited environment in main.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A Markdown answer of about `bytes` bytes: headings, prose with inline
// spans, lists, quotes and fenced code in a few languages.
// With `distinct_code`, every code line carries the step number, so no code
// line repeats and the highlighter's memory of lines never helps.
std::string MakeAnswer(size_t bytes, bool distinct_code = false) {
  // The positional %1$d lets one argument fill every slot, so each code line carries the step
  // number and no two steps share a code line.
  static const char* k_distinct =
      "## Step %1$d: reading the configuration\n\n"
      "The loader reads **config.yaml** first, then the `VRN_` variables; see "
      "[the guide](docs/config.md) for *every* key. Values are merged in order.\n\n"
      "- defaults are compiled in\n"
      "- the file overrides them\n"
      "12. environment variables win\n\n"
      "> Keep secrets out of the file; use the keyring.\n\n"
      "```python\n"
      "def load%1$d(path, env=None):\n"
      "    with open(path) as f%1$d:  # the file may be missing %1$d\n"
      "        data = yaml.safe_load(f%1$d) or {%1$d}\n"
      "    return merge(DEFAULTS, data, env or os.environ, %1$d)\n"
      "```\n\n"
      "```cpp\n"
      "Result<Config> Load%1$d(const Env& env) {\n"
      "  auto file = ReadFile(ConfigDir() + \"/config%1$d.yaml\");\n"
      "  return Merge(Defaults(), file.value_or(\"\"), env, %1$d);\n"
      "} // %1$d\n"
      "```\n\n"
      "Ready: the next step checks the rules.\n\n";
  // Only the heading carries the step number, so the code lines repeat from step to step.
  static const char* k_block =
      "## Step %d: reading the configuration\n\n"
      "The loader reads **config.yaml** first, then the `VRN_` variables; see "
      "[the guide](docs/config.md) for *every* key. Values are merged in order.\n\n"
      "- defaults are compiled in\n"
      "- the file overrides them\n"
      "12. environment variables win\n\n"
      "> Keep secrets out of the file; use the keyring.\n\n"
      "```python\n"
      "def load(path, env=None):\n"
      "    with open(path) as f:  # the file may be missing\n"
      "        data = yaml.safe_load(f) or {}\n"
      "    return merge(DEFAULTS, data, env or os.environ)\n"
      "```\n\n"
      "```cpp\n"
      "Result<Config> Load(const Env& env) {\n"
      "  auto file = ReadFile(ConfigDir() + \"/config.yaml\");\n"
      "  return Merge(Defaults(), file.value_or(\"\"), env);\n"
      "}\n"
      "```\n\n"
      "Ready: the next step checks the rules.\n\n";
  std::string out;
  char buf[2048];
  // Whole steps are appended until the size is reached, so the answer can exceed `bytes` by up to
  // one step.
  for (int i = 1; out.size() < bytes; ++i) {
    std::snprintf(buf, sizeof buf, distinct_code ? k_distinct : k_block, i);
    out += buf;
  }
  return out;
}

// The pseudo-terminal; a thread drains the master side as a terminal would.
struct Pty {
  int master = -1, slave = -1;
  std::jthread drain;
  // Raw mode turns off output processing, so bytes reach the master unchanged; the drain thread
  // keeps the pty buffer from filling and blocking writers on the slave.
  Pty() {
    winsize ws{};
    ws.ws_col = 120;
    ws.ws_row = 40;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) std::abort();
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    drain = std::jthread([m = master](std::stop_token st) {
      char buf[65536];
      while (!st.stop_requested()) {
        if (::read(m, buf, sizeof buf) <= 0) break;
      }
    });
  }
  // Closing the slave makes the drain's blocking read end, so the join can return; the master is
  // closed only after the thread stops using it.
  ~Pty() {
    drain.request_stop();
    ::close(slave);  // the reader sees EIO/EOF
    drain.join();
    ::close(master);
  }
};

template <class Fn>
double Seconds(Fn fn) {
  auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// For an even count this takes the upper middle: of 4 values, index 2.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Proc {
  // Stays -1 when the spawn itself fails.
  int status = -1;
  double seconds = 0;
  std::string err;  // standard error (LD_DEBUG writes there)
};

// Standard input is /dev/null, standard output goes to out_path and standard error comes back
// through a pipe. posix_spawnp searches PATH, which is how "git" is found. The time covers
// spawning, the child's run and reading its standard error.
Proc Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const char* out_path) {
  int errp[2];
  if (pipe(errp) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  posix_spawn_file_actions_addclose(&fa, errp[0]);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Proc p;
  pid_t pid;
  auto t0 = Clock::now();
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) return p;
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its copy of the write end; otherwise the read below would never see end of
  // file.
  close(errp[1]);
  char buf[65536];
  ssize_t n;
  while ((n = read(errp[0], buf, sizeof buf)) > 0) p.err.append(buf, static_cast<size_t>(n));
  close(errp[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  p.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // A signal death is reported as 128 plus the signal, e.g. SIGKILL gives 137.
  p.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return p;
}

bool Loads(const std::string& ld_debug, const char* name) {
  // LD_DEBUG=files prints "file=<path> [0];  needed by ..." or "dynamically loaded by".
  for (size_t p = 0; (p = ld_debug.find("file=", p)) != std::string::npos; ++p) {
    size_t end = ld_debug.find_first_of(" \n", p);
    if (ld_debug.substr(p, end - p).find(name) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = "build/bin";
  int mib = 4;
  int runs = 5;
  bool render_only = false;  // --render-only 1: skip the process figures (for profiling)
  // Every option takes a value, so arguments are read in pairs; a trailing unpaired one is
  // ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--render-only") render_only = std::atoi(argv[i + 1]) != 0;
    if (a == "--bin") bin = argv[i + 1];
    if (a == "--mib") mib = std::atoi(argv[i + 1]);
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
  }
  // Made absolute so the paths given to spawned programs do not depend on their working directory.
  bin = std::filesystem::absolute(bin).string();

  // 1. The renderer against raw writes, to a pseudo-terminal.
  const std::string answer = MakeAnswer(static_cast<size_t>(mib) << 20);
  const size_t piece = 48;  // the demo model's piece size for long answers
  // May be null, in which case the renderer prints code without highlighting, as the message says.
  vrn::ui::HighlightEngine* engine = vrn::ui::SharedHighlightEngine();
  std::printf("answer: %.1f MiB, pieces of %zu bytes; highlighting module %s\n",
              answer.size() / 1048576.0, piece, engine ? "loaded" : "MISSING (code printed plain)");
  std::vector<double> t_raw, t_md, t_cpu, t_nohl, t_md_nohl;
  size_t rendered_bytes = 0;
  // The raw and rendered measurements are interleaved within each run, and each gets a fresh pty.
  for (int r = 0; r < runs; ++r) {
    {
      Pty pty;
      vrn::ui::FdWriter w(pty.slave);
      t_raw.push_back(Seconds([&] {
        for (size_t i = 0; i < answer.size(); i += piece) w.Write(std::string_view(answer).substr(i, piece));
      }));
    }
    {
      Pty pty;
      vrn::ui::FdWriter w(pty.slave);
      vrn::ui::Markdown md(&w, vrn::ui::kColorTrue, vrn::ui::DefaultSymbols(true));
      t_md.push_back(Seconds([&] {
        for (size_t i = 0; i < answer.size(); i += piece) md.Write(std::string_view(answer).substr(i, piece));
        // Flush is inside the timed region so output held back for an unfinished line counts too.
        md.Flush();
      }));
    }
    {
      Pty pty;
      vrn::ui::FdWriter w(pty.slave);
      // A factory returning null gives the same renderer without highlighting.
      vrn::ui::Markdown md(&w, vrn::ui::kColorTrue, vrn::ui::DefaultSymbols(true),
                           [] { return static_cast<vrn::ui::HighlightEngine*>(nullptr); });
      t_md_nohl.push_back(Seconds([&] {
        for (size_t i = 0; i < answer.size(); i += piece) md.Write(std::string_view(answer).substr(i, piece));
        md.Flush();
      }));
    }
    {
      // A counting sink measures the renderer with no terminal behind it and gives the rendered
      // size.
      struct Null : vrn::ui::Writer {
        size_t n = 0;
        void Write(std::string_view t) override { n += t.size(); }
      } sink;
      vrn::ui::Markdown md(&sink, vrn::ui::kColorTrue, vrn::ui::DefaultSymbols(true));
      t_cpu.push_back(Seconds([&] {
        for (size_t i = 0; i < answer.size(); i += piece) md.Write(std::string_view(answer).substr(i, piece));
        md.Flush();
      }));
      // Read before the plain renderer below adds its output to the same counter.
      rendered_bytes = sink.n;
      vrn::ui::Markdown plain(&sink, vrn::ui::kColorTrue, vrn::ui::DefaultSymbols(true), [] {
        return static_cast<vrn::ui::HighlightEngine*>(nullptr);
      });
      t_nohl.push_back(Seconds([&] {
        for (size_t i = 0; i < answer.size(); i += piece) plain.Write(std::string_view(answer).substr(i, piece));
        plain.Flush();
      }));
    }
  }
  const double raw = Median(t_raw), md = Median(t_md), cpu = Median(t_cpu), nohl = Median(t_nohl);
  std::printf("to a pty: raw %.1f ms, rendered %.1f ms, ratio %.2f (goal: at most 1.5)\n", raw * 1e3,
              md * 1e3, md / raw);
  std::printf("to a pty without highlighting: rendered %.1f ms, ratio %.2f\n", Median(t_md_nohl) * 1e3,
              Median(t_md_nohl) / raw);
  std::printf("rendered output: %.1f MiB (%.2f times the answer)\n", rendered_bytes / 1048576.0,
              static_cast<double>(rendered_bytes) / static_cast<double>(answer.size()));
  std::printf("renderer alone (into memory): %.1f ms, %.1f ns per byte\n", cpu * 1e3,
              cpu * 1e9 / static_cast<double>(answer.size()));
  std::printf("renderer without highlighting (into memory): %.1f ms, %.1f ns per byte\n", nohl * 1e3,
              nohl * 1e9 / static_cast<double>(answer.size()));

  {
    // The same with no code line repeated: what highlighting costs when the
    // highlighter's memory of lines never hits.
    const std::string distinct = MakeAnswer(static_cast<size_t>(mib) << 20, true);
    std::vector<double> t_raw_d, t_md_d, t_cpu_d;
    for (int r = 0; r < runs; ++r) {
      {
        Pty pty;
        vrn::ui::FdWriter w(pty.slave);
        t_raw_d.push_back(Seconds([&] {
          for (size_t i = 0; i < distinct.size(); i += piece) w.Write(std::string_view(distinct).substr(i, piece));
        }));
      }
      {
        Pty pty;
        vrn::ui::FdWriter w(pty.slave);
        vrn::ui::Markdown dmd(&w, vrn::ui::kColorTrue, vrn::ui::DefaultSymbols(true));
        t_md_d.push_back(Seconds([&] {
          for (size_t i = 0; i < distinct.size(); i += piece) dmd.Write(std::string_view(distinct).substr(i, piece));
          dmd.Flush();
        }));
      }
      // Discards output: only the renderer's own time is wanted here.
      struct Null : vrn::ui::Writer {
        void Write(std::string_view) override {}
      } sink;
      vrn::ui::Markdown dmd(&sink, vrn::ui::kColorTrue, vrn::ui::DefaultSymbols(true));
      t_cpu_d.push_back(Seconds([&] {
        for (size_t i = 0; i < distinct.size(); i += piece) dmd.Write(std::string_view(distinct).substr(i, piece));
        dmd.Flush();
      }));
    }
    std::printf("no code line repeated: to a pty ratio %.2f; renderer alone %.1f ns per byte\n",
                Median(t_md_d) / Median(t_raw_d), Median(t_cpu_d) * 1e9 / static_cast<double>(distinct.size()));
  }

  // Everything below spawns processes and is skipped for profiling.
  if (render_only) return 0;

  // 2. What the program maps, and start-up.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Inherited variables of these names are dropped so they do not reach the spawned programs;
    // the probes add their own.
    if (kv.starts_with("VRN_") || kv.starts_with("DBUS_SESSION_BUS_ADDRESS=") || kv.starts_with("NO_COLOR=")) continue;
    env.push_back(kv);
  }
  const std::string vrn = bin + "/vrn";
  auto user = vrn::bench::StartDemoUser(bin, env);
  if (!user) {
    std::fprintf(stderr, "%s\n", user.error().Message().c_str());
    return 1;
  }
  // The probes run with the environment that StartDemoUser returns, extended per probe.
  const std::vector<std::string>& uenv = (*user)->env;

  auto with = [](std::vector<std::string> e, std::initializer_list<std::string> more) {
    e.insert(e.end(), more);
    return e;
  };
  struct Probe {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> env;
  };
  // Only the third probe forces a terminal and a 256-colour TERM; the report checks that only it
  // maps the highlighting module and Qt.
  const Probe probes[] = {
      {"vrn --version", {vrn, "--version"}, with(uenv, {"LD_DEBUG=files"})},
      {"plain single-shot turn", {vrn, "--lang", "en", "tell me something"}, with(uenv, {"LD_DEBUG=files"})},
      {"styled turn with a code block (VRN_FORCE_TTY)",
       {vrn, "--lang", "en", "tell me something"},
       with(uenv, {"LD_DEBUG=files", "VRN_FORCE_TTY=1", "TERM=xterm-256color"})},
  };
  for (const auto& p : probes) {
    // Standard output is discarded; only the LD_DEBUG listing on standard error is inspected.
    Proc r = Spawn(p.argv, p.env, "/dev/null");
    std::printf("%s: exit %d, maps vrn_highlight.so: %s, maps Qt: %s\n", p.name, r.status,
                Loads(r.err, "vrn_highlight") ? "yes" : "no", Loads(r.err, "libQt5") ? "yes" : "no");
  }

  std::vector<double> t_vrn, t_git;
  // Interleaved start-ups of both programs, without LD_DEBUG, so the noise falls on both alike.
  for (int i = 0; i < 30; ++i) {
    t_vrn.push_back(Spawn({vrn, "--version"}, env, "/dev/null").seconds);
    t_git.push_back(Spawn({"git", "--version"}, env, "/dev/null").seconds);
  }
  std::printf("start-up: vrn --version %.2f ms, git --version %.2f ms, ratio %.2f\n", Median(t_vrn) * 1e3,
              Median(t_git) * 1e3, Median(t_vrn) / Median(t_git));

  // Ends the demo user before the program exits.
  user->reset();
  return 0;
}
