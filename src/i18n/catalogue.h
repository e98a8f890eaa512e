// The message catalogue: every text shown to the user, in Russian and
// English, looked up by key.
//
// The catalogue is compiled in and never changes, so any thread may read it
// without a lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vrn::i18n {

// Both texts of one key.
struct Texts {
  std::string_view ru;
  std::string_view en;
};

// The text of `key` in `locale`: English when the locale, lower-cased, is
// "en", Russian otherwise. An unknown key comes back unchanged; a key without
// the wanted text falls back to its English text, then to the key. Never
// empty for a known key.
std::string T(std::string_view key, std::string_view locale);

// Both texts of `key`, or nullptr when the catalogue has no such key.
const Texts* Lookup(std::string_view key);

// Every key of the catalogue, in catalogue order.
std::vector<std::string_view> Keys();

}  // namespace vrn::i18n
