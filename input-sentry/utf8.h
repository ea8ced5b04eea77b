// Text from the audio system as the sentry handles it. Bundle identifiers and
// device UIDs are meant to be UTF-8 but nothing guarantees it, and one bad
// byte would make a whole "input" line unserialisable; keys compare as
// Unicode strings, so canonically equivalent spellings must meet.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velko::input_sentry {

// `text` with every byte that does not start a well-formed UTF-8 sequence
// replaced by U+FFFD (one replacement per such byte). Overlong forms,
// surrogates and values above U+10FFFF count as ill-formed. Valid text comes
// back unchanged, NUL and control characters included.
std::string withValidUtf8(std::string_view text);

// Text fields of the sentry's lines take at most this many bytes as written
// in the line (JSON escapes counted, the marker included), so that a line
// with a thousand entries stays below what a reader takes in one line.
inline constexpr std::size_t kMaxFieldBytes = 256;
// What ends a cut field: U+2026 HORIZONTAL ELLIPSIS.
inline constexpr std::string_view kCutMarker = "\xE2\x80\xA6";

// Valid UTF-8 `text` itself when it writes as at most `kMaxFieldBytes`
// bytes; otherwise its longest prefix of whole characters that leaves room
// for the marker, then the marker.
std::string boundedField(std::string_view text);

// The canonical composition (NFC) of valid UTF-8 `text`. Comparing the
// results byte by byte orders the texts by Unicode scalar value, and
// canonically equivalent texts give equal results.
std::string nfc(std::string_view text);

} // namespace velko::input_sentry
