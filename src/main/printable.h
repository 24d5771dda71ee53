// Text from outside the program (a file's bytes, a name from the command line)
// made safe for a terminal before the programs quote it in their messages.
#ifndef MODIFREQ_PRINTABLE_H
#define MODIFREQ_PRINTABLE_H

#include <string>
#include <string_view>

// text with printable ASCII kept, the backslash and the double quote written as
// \\ and \", and every other byte as \xNN (two upper-case hex digits), so that
// no control sequence reaches the terminal.
inline std::string printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char byte : text) {
        const unsigned char c = static_cast<unsigned char>(byte);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += byte;
        } else if (c >= 0x20 && c < 0x7F) {
            out += byte;
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// printable(text) between double quotes.
inline std::string quoted(std::string_view text) {
    std::string out = "\"";
    out += printable(text);
    out += '"';
    return out;
}

#endif
