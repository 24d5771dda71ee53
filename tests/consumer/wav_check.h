// The WAV half of the outside project's checks: a save and load round trip.
#ifndef CONSUMER_WAV_CHECK_H
#define CONSUMER_WAV_CHECK_H

#include <modifreq/wavdata.h>

#include <cstdio>
#include <cstring>

// 0 when a file saved by the library loads back with its fields and bytes.
inline int wavRoundTrip() {
    const unsigned n = 1000;
    WavData out;
    out.setAudioFormat(1);
    out.setNbrChanel(1);
    out.setFrequency(8000);
    out.setBytePerBloc(1);
    out.setBytePerSec(8000);
    out.setBitsPerSample(8);
    unsigned char* samples = new unsigned char[n];
    for (unsigned i = 0; i < n; i++) {
        samples[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    out.setDatasize(n);
    out.setData(samples);
    WavData in;
    const bool same = out.save("consumer.wav") == 1 && in.load("consumer.wav") == 1 &&
                      in.datasize == n && in.frequency == 8000 &&
                      std::memcmp(in.data, out.data, n) == 0;
    out.clearData();
    in.clearData();
    if (!same) {
        std::fprintf(stderr, "consumer: WAV round trip failed\n");
        return 1;
    }
    return 0;
}

#endif
