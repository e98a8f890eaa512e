// Small string helpers shared by every module: trimming, ASCII case.
//
// Three kinds of white space, because the program meets three kinds of
// text: TrimSpace removes Unicode white space (what people type and paste:
// a no-break space must not make two equal rules differ); TrimAsciiSpace the
// six ASCII white-space bytes (protocol values, file formats); TrimBlanks
// only spaces and tabs (HTTP's optional white space, layout columns).
// Case folding is ASCII only: header names, codes, schemes and keywords.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vrn::strings {

// Without leading and trailing Unicode white space (ASCII " \t\n\v\f\r",
// NEL, NBSP and the space separators, line and paragraph separators).
std::string_view TrimSpace(std::string_view s);
// The length in bytes of the Unicode white-space character `s` begins
// with (as TrimSpace sees it); 0 when it begins with anything else.
std::size_t LeadingSpaceLen(std::string_view s);

// Without leading and trailing " \t\n\v\f\r".
std::string_view TrimAsciiSpace(std::string_view s);
// Without leading and trailing spaces and tabs.
std::string_view TrimBlanks(std::string_view s);

// `s` with A–Z lowered (other bytes unchanged).
std::string AsciiLower(std::string_view s);
// `s` with a–z raised.
std::string AsciiUpper(std::string_view s);
// TrimAsciiSpace, then AsciiLower: how flags and environment values are compared.
std::string LowerTrim(std::string_view s);

// Equal when A–Z and a–z are taken as the same.
bool EqualFold(std::string_view a, std::string_view b);
// Whether `s` begins with `prefix`, ignoring ASCII case.
bool StartsWithFold(std::string_view s, std::string_view prefix);

// A form value decoded (application/x-www-form-urlencoded): "+" is a
// blank, %XX a byte; a "%" not followed by two hex digits stays as it is.
std::string FormDecode(std::string_view s);

// Percent-encoding: the unreserved bytes (letters, digits, "-._~") and those
// in `also_keep` stay, every other byte becomes %XX (upper-case hex); with
// `space_as_plus` a blank becomes "+" (a form or query value).
std::string PercentEncode(std::string_view s, std::string_view also_keep = {}, bool space_as_plus = false);

}  // namespace vrn::strings
