// Keystroke-to-echo latency of an idle line editor on a pseudo-terminal.
//
// A child (this program again, with --child editor) runs ReadLine on the
// terminal; the bench types one key at a time (a letter, then Backspace, so
// the line stays short and every key redraws) and times each key from the
// write to the first byte of the redraw. The reference, measured in the same
// run, is a child that holds the terminal in raw mode and answers each byte
// with a redraw of the same size (--child echo): the cost of the terminal and
// of scheduling alone. Figures: median and worst, and the ratio of medians.
//
//   line_editor_bench [--keys N]
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/terminal.h"
#include "platform/writer.h"
#include "ui/line_editor.h"

namespace {

using Clock = std::chrono::steady_clock;

int RunChild(const std::string& mode) {
  if (mode == "editor") {
    vrn::FdWriter out(STDOUT_FILENO);
    vrn::ui::EditorOptions opt;
    opt.prompt = [] { return std::string("> "); };
    vrn::ui::LineEditor editor(STDIN_FILENO, &out, std::move(opt));
    while (editor.ReadLine()) {
    }
    return 0;
  }
  auto raw = vrn::terminal::RawMode::Enter(STDIN_FILENO);
  if (!raw) return 1;
  std::string shown;
  char c;
  while (::read(STDIN_FILENO, &c, 1) == 1) {
    if (c == 4) break;
    // The editor's redraw of "> x" or "> ".
    shown = c == 0x7f ? "\r\33[J> \r\33[2C" : std::string("\r\33[J> ") + c + "\r\33[3C";
    vrn::WriteAll(STDOUT_FILENO, shown);
  }
  return 0;
}

struct Figures {
  double median_us = 0;
  double worst_us = 0;
};

// Drains what the child has written, waiting at most `ms` for the first byte.
bool Drain(int master, int ms) {
  bool any = false;
  char buf[4096];
  pollfd p{master, POLLIN, 0};
  while (::poll(&p, 1, any ? 0 : ms) == 1) {
    if (::read(master, buf, sizeof buf) <= 0) break;
    any = true;
  }
  return any;
}

Figures Measure(const char* mode, int keys) {
  int master, slave;
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 80;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    std::perror("openpty");
    std::exit(1);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::execl("/proc/self/exe", "line_editor_bench", "--child", mode, static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait for raw mode and the first prompt.
  for (int i = 0; i < 5000; ++i) {
    termios t{};
    ::tcgetattr(slave, &t);
    if (!(t.c_lflag & ICANON)) break;
    ::usleep(1000);
  }
  Drain(master, 20);

  std::vector<double> samples;
  const int warmup = 50;
  for (int i = 0; i < warmup + keys; ++i) {
    char key = i % 2 == 0 ? 'x' : 0x7f;
    auto t0 = Clock::now();
    if (::write(master, &key, 1) != 1) break;
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) {
      std::fprintf(stderr, "%s: no redraw for key %d\n", mode, i);
      break;
    }
    auto t1 = Clock::now();
    Drain(master, 0);
    if (i >= warmup) samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  char eot = 4;
  (void)!::write(master, &eot, 1);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  ::close(slave);

  Figures f;
  if (samples.empty()) return f;
  std::sort(samples.begin(), samples.end());
  f.median_us = samples[samples.size() / 2];
  f.worst_us = samples.back();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int keys = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--child") return RunChild(argv[i + 1]);
    if (flag == "--keys") keys = std::atoi(argv[i + 1]);
  }
  Figures echo = Measure("echo", keys);
  Figures editor = Measure("editor", keys);
  std::printf("keystroke to echo on a pty, %d keys\n", keys);
  std::printf("  reference (raw echo):  median %8.1f us  worst %8.1f us\n", echo.median_us, echo.worst_us);
  std::printf("  line editor:           median %8.1f us  worst %8.1f us\n", editor.median_us, editor.worst_us);
  if (echo.median_us > 0) {
    std::printf("  ratio of medians: %.2f  ratio of worst: %.2f\n", editor.median_us / echo.median_us,
                echo.worst_us > 0 ? editor.worst_us / echo.worst_us : 0.0);
  }
  return 0;
}
