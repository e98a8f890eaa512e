#include "ui/spinner.h"

#include "platform/text.h"

namespace vrn::ui {
namespace {

constexpr auto kTick = std::chrono::milliseconds(90);
constexpr std::string_view kEraseLine = "\r\33[2K";

}  // namespace

Spinner::Spinner(Writer* w, bool enabled, Theme theme, std::vector<std::string> frames,
                 std::string locale, std::string hint, std::function<int()> width)
    : w_(w),
      enabled_(enabled && w != nullptr),
      theme_(theme),
      frames_(std::move(frames)),
      locale_(std::move(locale)),
      hint_(std::move(hint)),
      width_(std::move(width)) {
  if (frames_.empty()) frames_.push_back("*");
}

Spinner::~Spinner() { Stop(); }

void Spinner::Start(std::string label) {
  if (!enabled_) return;
  std::lock_guard lock(mu_);
  label_ = std::move(label);
  if (running_) return;
  running_ = true;
  start_ = std::chrono::steady_clock::now();
  // The previous run's thread has been joined by Stop.
  thread_ = std::jthread([this](std::stop_token st) { Animate(st); });
}

void Spinner::SetLabel(std::string label) {
  if (!enabled_) return;
  std::lock_guard lock(mu_);
  label_ = std::move(label);
}

void Spinner::Stop() {
  if (!enabled_) return;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
  }
  // Not under mu_: the animation takes it to draw its last frame.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool Spinner::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::string Spinner::Frame(size_t counter, std::chrono::duration<double> elapsed,
                           const std::string& label, int columns) const {
  const std::string& frame = frames_[counter % frames_.size()];
  const std::string secs = FmtSeconds(elapsed, locale_);
  // The visible pieces in order, each with its style; clipped as a whole to
  // one row less one column, so the cursor never wraps.
  struct Piece {
    std::string text;
    std::string (Theme::*style)(std::string_view) const;
  };
  std::vector<Piece> pieces = {{frame, &Theme::Accent}, {" " + label + " ", nullptr}, {secs, &Theme::Dim}};
  if (!hint_.empty()) {
    pieces.push_back({"  ", nullptr});
    pieces.push_back({hint_, &Theme::Dim});
  }
  int room = columns > 1 ? columns - 1 : -1;
  std::string line;
  for (auto& p : pieces) {
    std::string_view text = p.text;
    if (room >= 0) {
      text = text::TruncateToWidth(text, room);
      room -= text::DisplayWidth(text);
    }
    line += p.style ? (theme_.*p.style)(text) : std::string(text);
    if (room == 0) break;
  }
  return line;
}

void Spinner::Animate(std::stop_token stop) {
  size_t counter = 0;
  std::unique_lock lock(mu_);
  // The first frame is drawn even when Stop came at once: a run is always
  // seen, and always erased.
  for (;;) {
    const std::string label = label_;
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    lock.unlock();
    const int columns = width_ ? width_() : 0;
    w_->Write(std::string(kEraseLine) + Frame(counter++, elapsed, label, columns));
    lock.lock();
    if (cv_.wait_for(lock, stop, kTick, [] { return false; }) || stop.stop_requested()) break;
  }
  lock.unlock();
  w_->Write(kEraseLine);
}

}  // namespace vrn::ui
