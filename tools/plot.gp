# Draws one run of modifreq; called by tools/plot.py as
#   gnuplot -c tools/plot.gp DATA_DIR OUTPUT_DIR
# DATA_DIR holds spectrum.dat (bin, Hz, printed value) and samples.dat (ms, sample value).
spectrum = ARG1 . "/spectrum.dat"
samples = ARG1 . "/samples.dat"
out = ARG2 . "/"

rate = 22400.0
tone_hz = 2763.2 / (2 * pi)  # the program's 2 * 3.14 * 440 rad/s
set terminal pngcairo size 1000,700 font "DejaVu Sans,11"
set grid
set key top right

# --- the printed spectrum, linear ---------------------------------------------
set output out . "bins-linear.png"
set multiplot layout 2,1 title "Printed spectrum: real part of the even bins of the 131072-point FFT (linear)" font ",13"
set title "0 to 2 kHz: the DC bins and the tone's peak"
set xlabel "frequency (Hz) = bin index × 22400 / 131072"
set ylabel "Re X[k]"
set format y "%.0s%c"
set xrange [0:2000]
stats spectrum using 2:3 nooutput
set label 3 sprintf("bin 0 (DC): %.0f, the sum of the samples", STATS_max_y) at 0, STATS_max_y left offset 2,-0.5
set label 4 sprintf("tone peak at %.2f Hz: %.0f", STATS_pos_min_y, STATS_min_y) at STATS_pos_min_y, STATS_min_y left offset 1.5,0.5
plot spectrum using 2:3 with impulses lw 1.5 lc rgb "#1f5fbf" title "Re X[k], even k"
set title sprintf("zoom on 430 to 450 Hz: every printed bin (spacing %.3f Hz)", 2 * rate / 131072)
set xrange [430:450]
unset label 3
unset label 4
plot spectrum using 2:3 with impulses lw 2 lc rgb "#1f5fbf" notitle, \
     "" using 2:3 with points pt 7 ps 0.8 lc rgb "#1f5fbf" title "Re X[k], even k"
unset multiplot

# --- the printed spectrum, log magnitude --------------------------------------
# |Re X[k]| dips towards zero wherever the real part changes sign; small points keep that
# floor from hiding the peaks.
set output out . "bins-log.png"
set multiplot layout 2,1 title "Printed spectrum: 20·log10|Re X[k]| of the even bins (log magnitude)" font ",13"
db(v) = abs(v) > 0 ? 20 * log10(abs(v)) : NaN
peak_db = 20 * log10(abs(STATS_min_y))  # the tone peak found above
set ylabel "20·log10 |Re X[k]| (dB)"
set format y "%g"
set yrange [-20:125]
set title "all 44800 printed values, 0 to 15312 Hz"
set xrange [0:rate * 89598 / 131072]
set arrow 1 from rate / 2, graph 0 to rate / 2, graph 1 nohead dt 2 lc rgb "#808080"
set label 1 "Nyquist (11200 Hz): bins above it hold negative frequencies" at rate / 2, graph 0.9 right offset -0.5,0 tc rgb "#606060"
set label 2 sprintf("%.2f Hz tone", tone_hz) at tone_hz, peak_db left offset 1,0 tc rgb "#c03020"
plot spectrum using 2:(db($3)) with points pt 7 ps 0.12 lc rgb "#1f5fbf" title "even bins"
unset arrow 1
unset label 1
set title "0 to 2500 Hz: the tone and its harmonics (880, 1320, 2200 Hz, ...) from truncating the samples to integers"
set xrange [0:2500]
plot spectrum using 2:(db($3)) with lines lw 0.7 lc rgb "#1f5fbf" title "even bins"
unset multiplot
unset label 2
set yrange [*:*]

# --- the sound: first 20 ms ----------------------------------------------------
set output out . "waveform-20ms.png"
set title "modifreq.WAV, first 20 ms: output samples and the synthesized 440 Hz tone" font ",13"
set xlabel "time (ms)"
set ylabel "sample value (unsigned 8-bit code)"
set xrange [0:20]
set yrange [0:36]
set samples 2000
plot samples using 1:2 with steps lw 1.5 lc rgb "#1f5fbf" title "modifreq.WAV samples", \
     10 * (1 + sin(2763.2 * x / 1000)) with lines dt 2 lc rgb "#c03020" title "synthesized tone before truncation: 10·(1 + sin(2763.2 t)), t in s"

# --- the sound: whole file -----------------------------------------------------
set output out . "waveform-full.png"
set title "modifreq.WAV, all 4 s: every sample value of the file" font ",13"
set xlabel "time (s)"
set xrange [0:4]
plot samples using ($1 / 1000):2 with lines lw 0.5 lc rgb "#1f5fbf" title "modifreq.WAV samples"
