// Fixed-point text of the printed spectrum values.
#ifndef MODIFREQ_LF_TEXT_H
#define MODIFREQ_LF_TEXT_H

#include <charconv>
#include <string>

// Appends to out exactly what printf("%lf ", value) prints: fixed notation,
// six decimals, one trailing space. std::to_chars rounds like printf and is
// many times faster; the caller writes out to the stream in one go.
inline void appendLf(std::string& out, double value) {
    // The widest text is that of -DBL_MAX: a sign, 309 digits, the point and six decimals.
    char text[320];
    const std::to_chars_result end =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
    out.append(text, end.ptr);
    out.push_back(' ');
}

#endif
