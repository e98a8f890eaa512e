// A real browser for tests: headless Chromium driven through WebDriver.
//
// Browser::Start runs Debian's chromedriver on a free loopback port, in a
// process group of its own, and opens one headless Chromium session with a
// private profile in a temporary directory. The object owns all of it:
// destroying it ends the session (which closes the browser), kills the
// driver's process group (the browser's processes are in it too, so
// nothing survives a driver that hangs) and removes the directory, on every
// path. The WebDriver calls are JSON over the project's HTTP client, each
// with a time limit, so a wedged browser fails a test instead of hanging it.
//
// No gtest here: benchmarks and tools may use it too. Tests skip when
// Unavailable() gives a reason.
//
// Thread-safety: one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"

namespace vrn::test_support {

struct BrowserOptions {
  std::string chromedriver = "/usr/bin/chromedriver";
  std::string chromium = "/usr/bin/chromium";
  // The Accept-Language the browser sends ("ru,en;q=0.8"); empty: its own.
  std::string accept_language;
  // The driver's start and the session's creation, each.
  std::chrono::milliseconds start_limit{60000};
  // Every later WebDriver call (a page load included).
  std::chrono::milliseconds call_limit{60000};
};

struct BrowserCookie {
  std::string name;
  std::string value;
  std::string path;
  bool http_only = false;
  bool secure = false;
  std::string same_site;
};

class Browser {
 public:
  // Why no browser can be started here (the programs are missing), or
  // nullopt when they are installed.
  static std::optional<std::string> Unavailable(const BrowserOptions& opts = {});

  static Result<std::unique_ptr<Browser>> Start(const BrowserOptions& opts = {});
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // An element of the current page, by its WebDriver reference.
  struct Element {
    std::string id;
  };

  // Loads `url` and waits for the page to load.
  Result<void> Navigate(const std::string& url);
  // The first element matching the CSS selector; an error when none does.
  Result<Element> Find(std::string_view css);
  // Types `text` into the element (appended to what it holds).
  Result<void> Type(const Element& e, std::string_view text);
  // Clicks the element; a form it submits has been loaded when this returns.
  Result<void> Click(const Element& e);
  // The rendered text of the element, and of the whole page (its body).
  Result<std::string> Text(const Element& e);
  Result<std::string> PageText();
  Result<std::string> PageSource();
  Result<std::string> CurrentUrl();
  Result<std::vector<BrowserCookie>> Cookies();
  // The visible part of the page as a PNG image.
  Result<std::string> Screenshot();
  // Waits until the page's text contains `needle`, polling; returns the text,
  // or an error with the last text seen when `limit` passes first.
  Result<std::string> WaitForText(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // What the driver wrote to its log (the tail), for diagnostics.
  std::string DriverLog() const;
  // The driver's process id (also its process group's) and the temporary
  // directory of the profile: for tests that everything ends with the object.
  int DriverPid() const { return driver_ ? driver_->Pid() : -1; }
  const std::string& Dir() const { return dir_; }

 private:
  Browser() = default;
  // One WebDriver command of the session ("" for `path` relative to it);
  // the JSON text of the answer's "value".
  Result<std::string> SessionCall(const std::string& method, const std::string& path, const std::string& body);
  void End();

  std::string dir_;  // temporary: profile and driver log
  std::string base_;  // "http://127.0.0.1:PORT"
  std::string session_;
  std::chrono::milliseconds call_limit_{60000};
  std::optional<process::Child> driver_;
};

}  // namespace vrn::test_support
