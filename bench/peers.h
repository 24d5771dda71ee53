// What the transforms' peers need beside FFTW: KissFFT (double), the scalar
// peer, out of place on arrays of N pairs of doubles (real part first), and the
// scaling by 1/N that an inverse takes after FFTW's unscaled backward transform.
// Built with -O3 -march=native, as a user of this machine would build them
// (KissFFT by bench/peers.sh with its own flags too), and called through this
// small library as FFTW is through its own.
#ifndef MODIFREQ_BENCH_PEERS_H
#define MODIFREQ_BENCH_PEERS_H

namespace peers {

// Multiplies the n pairs of x by 1/n.
void scale(double* x, int n);

// KissFFT's configurations of one length, one per direction.
class Kiss {
  public:
    explicit Kiss(int n);
    ~Kiss();
    Kiss(const Kiss&) = delete;
    Kiss& operator=(const Kiss&) = delete;

    void forward(const double* x, double* X) const;
    // KissFFT's unscaled backward transform, then the scaling by 1/N.
    void inverse(double* x, const double* X) const;

  private:
    int n_;
    void* forward_;
    void* backward_;
};

}  // namespace peers

#endif
