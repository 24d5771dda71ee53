// The vector types of the Fourier unit's kernels; private to the unit.
//
// Two, four or eight doubles: x86-64's 16-byte registers (every x86-64
// processor, and the plain path's 16 registers of two doubles hold a leaf of
// 4 packets or a sweep with its twiddles), AVX's 32 and AVX-512's 64. The
// compilers' generic vectors lower to each target's registers, and to pairs of
// scalars elsewhere.
#ifndef MODIFREQ_VECTORS_H
#define MODIFREQ_VECTORS_H

#include "dispatch.h"

using Vec2 = double __attribute__((vector_size(16)));
using Vec4 = double __attribute__((vector_size(32)));
using Vec8 = double __attribute__((vector_size(64)));
// Vectors cross no call once the kernels are inlined: there is no ABI to keep.
#pragma GCC diagnostic ignored "-Wpsabi"

// The doubles in a T: 1 for a double itself.
template <class T>
constexpr int kLanes = sizeof(T) / sizeof(double);

// v in every lane of a T.
template <class T>
MODIFREQ_KERNEL T splat(double v) {
    if constexpr (kLanes<T> == 1) {
        return v;
    } else if constexpr (kLanes<T> == 2) {
        return T{v, v};
    } else if constexpr (kLanes<T> == 4) {
        return T{v, v, v, v};
    } else {
        return T{v, v, v, v, v, v, v, v};
    }
}

#endif
