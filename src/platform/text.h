// UTF-8 text: code points and display width.
//
// Display width is measured per grapheme cluster (an emoji with modifiers
// or a ZWJ sequence is one cluster, usually two columns wide), not per code
// point. Invalid bytes count as one column each, so width never fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vrn::text {

// The code points of `s`; each invalid byte becomes U+FFFD.
std::vector<char32_t> Codepoints(std::string_view s);

// `cps` encoded as UTF-8.
std::string Encode(const std::vector<char32_t>& cps);
void AppendUtf8(std::string& out, char32_t cp);

// Whether `s` is valid UTF-8.
bool ValidUtf8(std::string_view s);

// The byte lengths of the grapheme clusters of `s`, in order.
std::vector<std::size_t> GraphemeLengths(std::string_view s);

// The number of terminal columns `s` occupies.
int DisplayWidth(std::string_view s);

// The longest prefix of `s` that fits in `columns`, cut between clusters.
std::string_view TruncateToWidth(std::string_view s, int columns);

// `s` made safe to show on a terminal: every control character is shown as
// a visible escape instead of acting on the terminal (an ESC that starts a
// sequence retitling or clearing it, a carriage return that overwrites the
// line). C0 controls and DEL become "\a" "\b" "\t" "\n" "\v" "\f" "\r" "\e" or
// "\xNN"; C1 controls (U+0080 to U+009F) "\u00NN"; bytes 0x80 to 0x9F that
// are not part of a valid UTF-8 character (which some terminals take for C1
// controls) "\xNN". Tab is kept, and line feed when `keep_newlines`: they
// are layout. Everything else, other invalid bytes included, is kept as it
// is. For text chosen by the model, a tool or a server; the program's own
// styling is added after escaping.
std::string EscapeControls(std::string_view s, bool keep_newlines = false);

// The deepest nesting of arrays and objects in JSON text; brackets inside
// strings do not count. Callers refuse deeply nested input before parsing
// it, because walking a parsed document (to print, compare or free it)
// recurses once per level.
std::size_t JsonNestingDepth(std::string_view json);

}  // namespace vrn::text
