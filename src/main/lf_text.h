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

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline char* putPair(char* out, unsigned v) {
    std::memcpy(out, kDigitPairs + 2 * v, 2);
    return out + 2;
}

// q plus one when rest, out of one unit, is above half of it, or exactly half
// with q odd: round half to even. Without branches, as the printed values
// round up and down in no predictable order.
template <typename Uint>
unsigned roundHalfEven(Uint q, Uint rest, Uint half) {
    return static_cast<unsigned>(q) +
           static_cast<unsigned>((rest > half) | ((rest == half) & ((q & 1) != 0)));
}

// fraction / 2^s in millionths, rounded half to even, for fraction < 2^s and
// 0 < s < 74; 1000000 when it rounds up to a whole unit.
inline unsigned roundedMillionths(std::uint64_t fraction, int s) {
    if (s <= 50) {
        // 10^6 = 15625 * 2^6, and fraction * 15625 < 2^64.
        const std::uint64_t scaled = fraction * 15625u;
        if (s <= 6) {
            return static_cast<unsigned>(scaled << (6 - s));
        }
        const int t = s - 6;
        return roundHalfEven<std::uint64_t>(scaled >> t, scaled & ((std::uint64_t{1} << t) - 1),
                                            std::uint64_t{1} << (t - 1));
    }
    // fraction * 10^6 as hi * 2^64 + lo, from 32-bit halves: not every
    // target has a 128-bit type (32-bit x86 has none).
    const std::uint64_t low = (fraction & 0xffffffffu) * 1000000u;
    const std::uint64_t high = (fraction >> 32) * 1000000u;
    const std::uint64_t lo = low + (high << 32);
    const std::uint64_t hi = (high >> 32) + (lo < low ? 1u : 0u);
    // The bits from position p up, and whether any below p is set; 0 < p < 128.
    const auto from = [hi, lo](int p) {
        return p >= 64 ? hi >> (p - 64) : (hi << (64 - p)) | (lo >> p);
    };
    const auto anyBelow = [hi, lo](int p) {
        return (p >= 64 ? lo | (hi & ((std::uint64_t{1} << (p - 64)) - 1))
                        : lo & ((std::uint64_t{1} << p) - 1)) != 0;
    };
    const std::uint64_t q = from(s);
    const bool halfBit = (from(s - 1) & 1) != 0;
    return static_cast<unsigned>(q) +
           static_cast<unsigned>(halfBit && (anyBelow(s - 1) || (q & 1) != 0));
}

// The decimal digits of v, most significant first; returns the end. Writes one
// character past it when v < 10.
inline char* putWhole(char* out, std::uint64_t v) {
    // Most printed values have one or two digits, in no predictable order.
    if (v < 100) {
        const unsigned u = static_cast<unsigned>(v);
        out[0] = kDigitPairs[2 * u + (u < 10 ? 1 : 0)];
        out[1] = kDigitPairs[2 * u + 1];
        return out + (u < 10 ? 1 : 2);
    }
    char digits[20];
    char* d = digits + sizeof digits;
    while (v >= 100) {
        d -= 2;
        putPair(d, static_cast<unsigned>(v % 100));
        v /= 100;
    }
    if (v >= 10) {
        d -= 2;
        putPair(d, static_cast<unsigned>(v));
    } else {
        *--d = static_cast<char>('0' + v);
    }
    const std::size_t n = static_cast<std::size_t>(digits + sizeof digits - d);
    std::memcpy(out, d, n);
    return out + n;
}

}  // namespace lf_text_detail

// Writes at out exactly what printf("%lf ", value) prints in the default rounding
// mode (fixed notation, six decimals, one trailing space), without a terminating
// zero, and returns the end. out must have room for kLfMaxChars characters.
inline char* formatLf(char* out, double value) {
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
    } else if (e > -64) {
        whole = m >> -e;
        millionths = lf_text_detail::roundedMillionths(m & ((std::uint64_t{1} << -e) - 1), -e);
    } else if (e > -74) {
        // m * 10^6 < 2^73: further down the value lies under half a millionth.
        millionths = lf_text_detail::roundedMillionths(m, -e);
    }
    if (millionths == 1000000) {
        millionths = 0;
        whole++;
    }
    *out = '-';
    out += bits >> 63;
    out = lf_text_detail::putWhole(out, whole);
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
