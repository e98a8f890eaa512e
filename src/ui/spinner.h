// The one-line activity indicator on standard error while the program waits
// for the model or a tool: a frame, a label, the elapsed time and a hint.
//
// A background thread redraws the line every 90 ms; Stop erases the line and
// returns only once it is erased, so whatever is printed next starts on a
// clean line and never mixes with a frame. Start, SetLabel and Stop are
// called from one thread (the turn's); the animation thread shares the label
// and start time under mu_. Each frame is one write to the writer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ui/theme.h"
#include "ui/writer.h"

namespace vrn::ui {

class Spinner {
 public:
  // `w` may be null; with `enabled` false or no writer every operation does
  // nothing. `width`, when given, returns the terminal's column count (0 or
  // less: unknown); frames are clipped to fit one row so that the erase of
  // "\r\33[2K" removes them completely even on a narrow terminal.
  Spinner(Writer* w, bool enabled, Theme theme, std::vector<std::string> frames,
          std::string locale, std::string hint, std::function<int()> width = {});
  ~Spinner();  // stops a running animation
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // Shows the spinner with `label`; while running only the label changes and
  // the elapsed time keeps counting from the first start.
  void Start(std::string label);
  // Changes the label of a running or future run.
  void SetLabel(std::string label);
  // Stops the animation and erases its line; nothing when idle.
  void Stop();

  bool Running() const;

  // One frame's text (without the leading erase), for tests.
  std::string Frame(size_t counter, std::chrono::duration<double> elapsed,
                    const std::string& label, int columns) const;

 private:
  void Animate(std::stop_token stop);

  Writer* w_;
  bool enabled_;
  Theme theme_;
  std::vector<std::string> frames_;
  std::string locale_;
  std::string hint_;
  std::function<int()> width_;

  mutable std::mutex mu_;  // guards label_, start_, running_
  std::condition_variable_any cv_;
  std::string label_;
  std::chrono::steady_clock::time_point start_;
  bool running_ = false;
  std::jthread thread_;  // the animation of the current run; touched by the calling thread only
};

}  // namespace vrn::ui
