/*
 * Loads the highlighting module with dlopen and adapts its three C entry points to HighlightEngine
 * and BlockHighlighter. Module holds the function pointers and opens one ModuleBlock per code
 * block. Each block hands its lines to the module's line function with a callback that appends the
 * bytes to a string, and closes its handle when destroyed. SharedHighlightEngine loads the module
 * from the program's directory once per process and keeps the result, or null, for the rest of the
 * run.
 */
#include "ui/highlight.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>

namespace vrn::ui {
namespace {

using OpenFn = void* (*)(const char*, int);
using EmitFn = void (*)(void*, const char*, size_t);
using LineFn = int (*)(void*, const char*, size_t, EmitFn, void*);
using CloseFn = void (*)(void*);

// Owns a dlopen handle. The module is never unloaded while the process
// runs: Qt registers process-wide state that does not survive dlclose.
class Module : public HighlightEngine {
 public:
  Module(void* handle, OpenFn open, LineFn line, CloseFn close)
      : handle_(handle), open_(open), line_(line), close_(close) {}
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  std::unique_ptr<BlockHighlighter> Open(std::string_view lang, ColorLevel level) override;

 private:
  // Kept so the module stays loaded; it is never passed to dlclose.
  [[maybe_unused]] void* handle_;
  OpenFn open_;
  LineFn line_;
  CloseFn close_;
};

class ModuleBlock : public BlockHighlighter {
 public:
  ModuleBlock(void* h, LineFn line, CloseFn close) : h_(h), line_(line), close_(close) {}
  // Copying is deleted, so close runs exactly once for each handle the module opened.
  ~ModuleBlock() override { close_(h_); }
  ModuleBlock(const ModuleBlock&) = delete;
  ModuleBlock& operator=(const ModuleBlock&) = delete;

  bool Line(std::string_view line, std::string* out) override {
    // Cleared first because the callback only appends; the text is valid only when the line
    // function returned 0.
    out->clear();
    // Captureless, so it converts to the plain function pointer the C interface takes.
    auto emit = [](void* user, const char* bytes, size_t n) {
      static_cast<std::string*>(user)->append(bytes, n);
    };
    return line_(h_, line.data(), line.size(), emit, out) == 0;
  }

 private:
  void* h_;
  LineFn line_;
  CloseFn close_;
};

std::unique_ptr<BlockHighlighter> Module::Open(std::string_view lang, ColorLevel level) {
  // Without colour the module is not called at all, and the caller prints the lines plain.
  if (level == kColorNone) return nullptr;
  // The language is copied to get a null-terminated string; the colour level is passed as its
  // integer value.
  void* h = open_(std::string(lang).c_str(), static_cast<int>(level));
  if (!h) return nullptr;
  return std::make_unique<ModuleBlock>(h, line_, close_);
}

}  // namespace

std::unique_ptr<HighlightEngine> LoadHighlightModule(const std::string& path, std::string* why) {
  // RTLD_LOCAL keeps Qt's symbols out of the program's namespace.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror describes the failed dlopen.
    if (why) *why = ::dlerror();
    return nullptr;
  }
  auto open = reinterpret_cast<OpenFn>(::dlsym(handle, "vrn_hl_open"));
  auto line = reinterpret_cast<LineFn>(::dlsym(handle, "vrn_hl_line"));
  auto close = reinterpret_cast<CloseFn>(::dlsym(handle, "vrn_hl_close"));
  // All three are needed; without any one the handle is closed and why names the path.
  if (!open || !line || !close) {
    if (why) *why = path + ": missing entry point";
    ::dlclose(handle);
    return nullptr;
  }
  return std::make_unique<Module>(handle, open, line, close);
}

std::string DefaultHighlightModulePath() {
  char buf[PATH_MAX];
  // One byte is held back; readlink writes no terminator, so its returned length is used.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "vrn_highlight.so";
  std::string exe(buf, static_cast<size_t>(n));
  auto slash = exe.rfind('/');
  // For example, "/usr/bin/vrn" gives "/usr/bin/vrn_highlight.so"; a path without a slash gives
  // "./vrn_highlight.so".
  return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/vrn_highlight.so";
}

HighlightEngine* SharedHighlightEngine() {
  static std::once_flag once;
  static std::unique_ptr<HighlightEngine> engine;
  // Loaded at most once: a failed load leaves null for the whole run and is never retried, and its
  // reason is not kept.
  std::call_once(once, [] { engine = LoadHighlightModule(DefaultHighlightModulePath()); });
  return engine.get();
}

}  // namespace vrn::ui
