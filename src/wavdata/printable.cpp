// The one form in which the unit and its programs show text that comes from outside
// (file names, a file's tags, arguments): safe for a terminal, one line, and never the
// same for two different texts.
#include <modifreq/wavdata.h>

#include <cstddef>
#include <cstdint>

namespace {

// The length of the UTF-8 sequence of a printable character (none of the C1 controls
// U+0080 to U+009F) that starts s[0..left), or 0 where none starts there.
std::size_t printableUtf8(const unsigned char* s, std::size_t left) {
    const unsigned char lead = s[0];
    const std::size_t n = lead >= 0xC2 && lead <= 0xDF   ? 2
                          : lead >= 0xE0 && lead <= 0xEF ? 3
                          : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                         : 0;
    if (n == 0 || n > left) {
        return 0;
    }
    std::uint32_t code = lead & (0x7F >> n);
    for (std::size_t i = 1; i < n; i++) {
        if ((s[i] & 0xC0) != 0x80) {
            return 0;
        }
        code = code << 6 | (s[i] & 0x3F);
    }
    const bool shortest = n == 2 || (n == 3 && code >= 0x800) || (n == 4 && code >= 0x10000);
    const bool valid = code < 0xD800 || (code > 0xDFFF && code <= 0x10FFFF);
    return shortest && valid && code > 0x9F ? n : 0;
}

}  // namespace

std::string WavData::printable(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < size;) {
        const unsigned char c = s[i];
        // The backslash starts every escape, so it is escaped itself: "a\x0A" and
        // "a<LF>" show differently. The double quote is escaped so that a quoted text
        // ends only at its closing quote.
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
            i++;
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            i++;
        } else if (const std::size_t n = c >= 0x80 ? printableUtf8(s + i, size - i) : 0; n > 0) {
            out.append(text, i, n);
            i += n;
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
            i++;
        }
    }
    return out;
}
