// Fixed-point text of the printed spectrum values, as printf("%lf ") gives it.
//
// Usage:
//     char text[kLfMaxChars];
//     std::fwrite(text, 1, formatLf(text, value) - text, stdout);
//     LfWriter out(stdout);  // or many values through a reused buffer
//     out.put(value);        // written at the latest by out.flush() or its destructor
#ifndef MODIFREQ_LF_TEXT_H
#define MODIFREQ_LF_TEXT_H

#include <cstdint>
#include <cstdio>
#include <cstring>

// The widest text: that of -DBL_MAX, a sign, 309 digits, the point, six decimals and the space.
constexpr int kLfMaxChars = 318;

namespace lf_text_detail {

__extension__ typedef unsigned __int128 Wide;

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline char* putPair(char* out, unsigned v) {
    std::memcpy(out, kDigitPairs + 2 * v, 2);
    return out + 2;
}

}  // namespace lf_text_detail

// Writes at out exactly what printf("%lf ", value) prints in the default rounding
// mode (fixed notation, six decimals, one trailing space), without a terminating
// zero, and returns the end. out must have room for kLfMaxChars characters.
inline char* formatLf(char* out, double value) {
    using lf_text_detail::Wide;
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const int biased = static_cast<int>(bits >> 52) & 0x7FF;
    // From 2^63 up, and for infinities and NaN, printf itself: such values are rare.
    if (biased >= 1023 + 63) {
        char text[kLfMaxChars + 1];
        const int n = std::snprintf(text, sizeof text, "%lf ", value);
        std::memcpy(out, text, static_cast<std::size_t>(n));
        return out + n;
    }
    // |value| = m * 2^e exactly.
    std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
    int e = -1074;
    if (biased != 0) {
        m |= std::uint64_t{1} << 52;
        e = biased - 1075;
    }
    std::uint64_t whole = 0;
    unsigned millionths = 0;
    if (e >= 0) {
        whole = m << e;
    } else {
        const int s = -e;
        const std::uint64_t fraction = s < 64 ? m & ((std::uint64_t{1} << s) - 1) : m;
        whole = s < 64 ? m >> s : 0;
        // fraction * 10^6 < 2^73: from s = 74 on it lies below half a unit and rounds to 0.
        if (s < 74) {
            // The exact decimal fraction, rounded half to even at the sixth decimal.
            const Wide scaled = static_cast<Wide>(fraction) * 1000000u;
            const Wide q = scaled >> s;
            const Wide rest = scaled - (q << s);
            const Wide half = static_cast<Wide>(1) << (s - 1);
            millionths = static_cast<unsigned>(q);
            if (rest > half || (rest == half && (millionths & 1) != 0)) {
                if (++millionths == 1000000) {
                    millionths = 0;
                    whole++;
                }
            }
        }
    }
    if ((bits >> 63) != 0) {
        *out++ = '-';
    }
    char digits[20];
    char* d = digits + sizeof digits;
    while (whole >= 100) {
        d -= 2;
        lf_text_detail::putPair(d, static_cast<unsigned>(whole % 100));
        whole /= 100;
    }
    if (whole >= 10) {
        d -= 2;
        lf_text_detail::putPair(d, static_cast<unsigned>(whole));
    } else {
        *--d = static_cast<char>('0' + whole);
    }
    const std::size_t n = static_cast<std::size_t>(digits + sizeof digits - d);
    std::memcpy(out, d, n);
    out += n;
    *out++ = '.';
    out = lf_text_detail::putPair(out, millionths / 10000);
    out = lf_text_detail::putPair(out, millionths / 100 % 100);
    out = lf_text_detail::putPair(out, millionths % 100);
    *out++ = ' ';
    return out;
}

// Gathers "%lf " texts and hands them to a stdio stream in blocks of 64 KiB; a
// failed write shows in the stream's error flag, as with printf.
class LfWriter {
  public:
    explicit LfWriter(std::FILE* stream) : stream_(stream), end_(text_) {}
    ~LfWriter() { flush(); }
    LfWriter(const LfWriter&) = delete;
    LfWriter& operator=(const LfWriter&) = delete;

    void put(double value) {
        if (text_ + sizeof text_ - end_ < kLfMaxChars) {
            flush();
        }
        end_ = formatLf(end_, value);
    }
    void flush() {
        std::fwrite(text_, 1, static_cast<std::size_t>(end_ - text_), stream_);
        end_ = text_;
    }

  private:
    std::FILE* stream_;
    char text_[1 << 16];
    char* end_;
};

#endif
