#include "tools/tool.h"

#include <algorithm>

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vrn::tools {

using ojson = nlohmann::ordered_json;

namespace {

const std::shared_ptr<const ojson>& EmptyObject() {
  static const auto kEmpty = std::make_shared<const ojson>(ojson::object());
  return kEmpty;
}

}  // namespace

Args::Args() : obj_(EmptyObject()) {}

Args Args::Parse(std::string_view json) {
  ojson j = ojson::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return Args();
  return Args(std::make_shared<const ojson>(std::move(j)));
}

const ojson* Args::Member(std::string_view key) const {
  auto it = obj_->find(key);
  if (it == obj_->end()) return nullptr;
  return &*it;
}

std::string Args::Str(std::string_view key) const {
  const ojson* v = Member(key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get_ref<const std::string&>();
}

std::int64_t Args::Num(std::string_view key) const {
  const ojson* v = Member(key);
  if (v == nullptr) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    // 2^63 is exactly representable; anything at or beyond it is clamped
    // (converting an out-of-range double to an integer is undefined).
    if (!(d < 9223372036854775808.0)) return std::isnan(d) ? 0 : kMax;
    if (d < -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

bool Args::True(std::string_view key) const {
  const ojson* v = Member(key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::string CapOut(std::string text) {
  std::size_t total = text.size();
  return CapHead(std::move(text), total);
}

std::string CapHead(std::string text, std::uint64_t total) {
  if (total <= kOutputCap && text.size() <= kOutputCap) return text;
  std::size_t cut = std::min<std::size_t>(kOutputCap, text.size());
  // A continuation byte at the cut means a character began before it: drop
  // that partial character so the model gets valid UTF-8. Its lead byte is at
  // most three bytes back; anything else is not UTF-8 and is cut by bytes.
  auto continuation = [&](std::size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  std::size_t lead = cut;
  while (lead > 0 && cut - lead < 3 && continuation(lead)) --lead;
  auto c = lead < text.size() ? static_cast<unsigned char>(text[lead]) : 0;
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (lead < cut && lead + len > cut) cut = lead;
  text.resize(cut);
  text += fmt::format("\n… [truncated, {} bytes total]", total);
  return text;
}

wire::ToolDef FunctionTool(std::string name, std::string description,
                               std::string parameters) {
  wire::ToolDef def;
  def.type = "function";
  def.function.name = std::move(name);
  def.function.description = std::move(description);
  def.function.parameters = std::move(parameters);
  return def;
}

}  // namespace vrn::tools
