"""Writes the reader's seed corpus: small valid WAV files and hostile variants.

usage: make_corpus.py DIR   (DIR is created; existing seeds are overwritten)
"""
import io
import os
import struct
import sys
import wave


def canonical(fmt=1, channels=1, rate=22400, bits=8, samples=b"", datasize=None, filesize=None):
    """The 44-byte header of the layout the program writes, then the samples."""
    align = channels * bits // 8
    datasize = len(samples) if datasize is None else datasize
    filesize = (datasize + 36) & 0xFFFFFFFF if filesize is None else filesize
    return (b"RIFF" + struct.pack("<I", filesize) + b"WAVE" + b"fmt " +
            struct.pack("<IHHIIHH", 16, fmt, channels, rate, rate * align & 0xFFFFFFFF,
                        align & 0xFFFF, bits) +
            b"data" + struct.pack("<I", datasize) + samples)


def by_wave_module(channels, width, rate, frames):
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(frames)
    return out.getvalue()


def seeds():
    ramp = bytes((i * 7 + 3) % 256 for i in range(64))
    good = canonical(samples=ramp)
    yield "mono8", good
    yield "stereo16_odd", canonical(channels=2, rate=44100, bits=16, samples=ramp[:7])
    yield "empty_data", canonical()
    yield "wave_module_mono8", by_wave_module(1, 1, 11025, ramp)
    yield "wave_module_stereo16", by_wave_module(2, 2, 8000, ramp[:32])
    yield "empty_file", b""
    yield "rifx", b"RIFX" + good[4:]
    yield "not_wave", good[:8] + b"AVI " + good[12:]
    yield "control_bytes_tag", good[:8] + b"\x1b[2J" + good[12:]
    yield "list_before_data", good[:36] + b"LIST" + struct.pack("<I", 4) + b"INFO" + good[36:]
    yield "fmt_18_bytes", (good[:16] + struct.pack("<I", 18) + good[20:36] + b"\x00\x00" +
                           good[36:])
    yield "truncated_data", canonical(samples=ramp[:10], datasize=1000)
    yield "datasize_0x80000000", canonical(samples=ramp[:5], datasize=0x80000000)
    yield "datasize_0xffffffff", canonical(samples=ramp[:5], datasize=0xFFFFFFFF)
    for cut in (3, 12, 30, 38, 42):
        yield "cut_at_%d" % cut, good[:cut]
    yield "chunk_after_data", good + b"LIST" + struct.pack("<I", 0)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(out_dir, name + ".wav"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
