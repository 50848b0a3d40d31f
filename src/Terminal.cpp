#include "Terminal.h"

#include <cstddef>
#include <cstdint>
#include <ostream>

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` (RFC 3629's table), or 0.
std::size_t sequenceLength(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto inRange = [&](std::size_t i, unsigned low, unsigned high) {
    return i < s.size() && byte(i) >= low && byte(i) <= high;
  };
  const unsigned lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return inRange(1, 0x80, 0xBF) ? 2 : 0;
  // E0 needs A0 and up (shorter forms are overlong), ED at most 9F (above are surrogates).
  const unsigned low2 = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  const unsigned high2 = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  if (lead >= 0xE0 && lead <= 0xEF)
    return inRange(1, low2, high2) && inRange(2, 0x80, 0xBF) ? 3 : 0;
  if (lead >= 0xF0 && lead <= 0xF4)
    return inRange(1, low2, high2) && inRange(2, 0x80, 0xBF) && inRange(3, 0x80, 0xBF) ? 4 : 0;
  return 0;  // a continuation byte alone, C0, C1, F5 and up
}

std::uint32_t codePoint(std::string_view s, std::size_t length) {
  static constexpr unsigned leadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  std::uint32_t c = static_cast<unsigned char>(s[0]) & leadBits[length];
  for (std::size_t i = 1; i < length; ++i) c = c << 6 | (static_cast<unsigned char>(s[i]) & 0x3F);
  return c;
}

// Whether the terminal would take the code point for a control rather than show it.
bool drivesTerminal(std::uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) ||  // C0, DEL, C1
         c == 0x2028 || c == 0x2029 ||            // line and paragraph separators
         c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);  // bidi marks, embeddings and isolates
}

// Hands `text` to `write` in pieces, as it is but for every byte that could drive a terminal,
// which goes as \xHH.
template <class Write>
void escape(std::string_view text, Write&& write) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t shown = 0;  // the bytes before it have been written
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {  // printable ASCII, most of any text
      ++i;
      continue;
    }
    const std::size_t length = sequenceLength(text.substr(i));
    if (length != 0 && !drivesTerminal(codePoint(text.substr(i), length))) {
      i += length;
      continue;
    }
    write(text.substr(shown, i - shown));
    for (const std::size_t end = i + (length != 0 ? length : 1); i < end; ++i) {
      const auto u = static_cast<unsigned char>(text[i]);  // a bad byte alone, then the rest
      const char escaped[] = {'\\', 'x', hex[u >> 4], hex[u & 0xF]};
      write(std::string_view(escaped, sizeof escaped));
    }
    shown = i;
  }
  write(text.substr(shown));
}

}  // namespace

std::string escapedForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escape(text, [&](std::string_view piece) { out.append(piece.data(), piece.size()); });
  return out;
}

void writeForTerminal(std::ostream& out, std::string_view text) {
  escape(text, [&](std::string_view piece) {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  });
}
