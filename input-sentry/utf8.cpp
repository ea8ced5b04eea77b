#include "input-sentry/utf8.h"

#include "input-sentry/utf8_backend.h"

#include <algorithm>

namespace velko::input_sentry {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD"; // U+FFFD

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::size_t writtenSize(char c) {
    // As a JSON string writes it: quote and backslash escaped by a second
    // byte, control characters as \n and the like or as \u00XX.
    switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t':
        return 2;
    default:
        return static_cast<unsigned char>(c) < 0x20 ? 6 : 1;
    }
}

} // namespace

std::string withValidUtf8(std::string_view text) {
    if (isAscii(text)) return std::string(text);
    std::string result;
    result.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t length = utf8_backend::wellFormedPrefix(text.substr(at));
        if (length > 0) {
            result.append(text.substr(at, length));
            at += length;
        } else {
            result.append(kReplacementCharacter);
            at += 1;
        }
    }
    return result;
}

std::string boundedField(std::string_view text) {
    std::size_t written = 0;
    for (char c : text) written += writtenSize(c);
    if (written <= kMaxFieldBytes) return std::string(text);
    const std::size_t room = kMaxFieldBytes - kCutMarker.size();
    std::size_t end = 0;
    written = 0;
    while (end < text.size()) {
        // One whole character: its lead byte and the continuation bytes
        // (10xxxxxx) after it.
        std::size_t next = end + 1;
        while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0U) == 0x80U) ++next;
        std::size_t size = 0;
        for (std::size_t i = end; i < next; ++i) size += writtenSize(text[i]);
        if (written + size > room) break;
        written += size;
        end = next;
    }
    std::string cut(text.substr(0, end));
    cut.append(kCutMarker);
    return cut;
}

std::string nfc(std::string_view text) {
    // ASCII text is already in every normal form; most keys are ASCII.
    if (isAscii(text)) return std::string(text);
    return utf8_backend::composed(text);
}

} // namespace velko::input_sentry
