// The conversion of an inverse-transform value into an unsigned 8-bit sample.
#ifndef MODIFREQ_TO_SAMPLE_H
#define MODIFREQ_TO_SAMPLE_H

// Truncates toward zero and clamps to 0..255 (NaN gives 0), so that a slightly
// negative value becomes silence instead of wrapping to 255.
inline unsigned char toSample(double value) {
    if (!(value > 0.0)) {
        return 0;
    }
    if (value >= 255.0) {
        return 255;
    }
    return static_cast<unsigned char>(static_cast<int>(value));
}

#endif
