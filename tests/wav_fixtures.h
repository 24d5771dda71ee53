// The six format fields of a WavData record as one value, for the WAV unit's tests.
#ifndef MODIFREQ_WAV_FIXTURES_H
#define MODIFREQ_WAV_FIXTURES_H

#include <cstdint>
#include <ostream>

#include <modifreq/wavdata.h>

struct Format {
    std::uint32_t audioFormat, nbrChanel, frequency, bytePerBloc, bytePerSec, bitsPerSample;
    bool operator==(const Format&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Format& f) {
    return os << "{" << f.audioFormat << ", " << f.nbrChanel << ", " << f.frequency << ", "
              << f.bytePerBloc << ", " << f.bytePerSec << ", " << f.bitsPerSample << "}";
}

inline Format formatOf(const WavData& w) {
    return {w.audioFormat, w.nbrChanel, w.frequency, w.bytePerBloc, w.bytePerSec, w.bitsPerSample};
}

inline void setFormat(WavData& w, const Format& f) {
    w.setAudioFormat(f.audioFormat);
    w.setNbrChanel(f.nbrChanel);
    w.setFrequency(f.frequency);
    w.setBytePerBloc(f.bytePerBloc);
    w.setBytePerSec(f.bytePerSec);
    w.setBitsPerSample(f.bitsPerSample);
}

#endif
