// libFuzzer entry: any text through the splitter and the command classifier.
// Nothing may crash, hang or read out of bounds; the file system is empty so
// runs are deterministic.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "permission/classify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  static const vrn::permission::EmptyFileSystem kFs;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto a = vrn::permission::AnalyzeCommand(text, "/w", kFs);
  (void)vrn::permission::UnsafePrefixes(a);
  for (const auto& s : a.segments) (void)vrn::permission::CommandPrefix(s.command);
  return 0;
}
