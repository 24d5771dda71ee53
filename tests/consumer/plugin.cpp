// A shared library of another project that takes in both static libraries: it
// links only if their code is position-independent.
#include "fourier_check.h"
#include "wav_check.h"

extern "C" __attribute__((visibility("default"))) int consumerPluginChecks() {
    return wavRoundTrip() != 0 || transformRoundTrip() != 0;
}
