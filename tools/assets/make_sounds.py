"""Synthesises the game's sound effects as 48 kHz mono WAV files; the caller
encodes them to Ogg-Opus (make_assets.sh runs opusenc).

Usage: make_sounds.py WAV_DIR

Writes footstep_snow_01.wav .. footstep_snow_05.wav, throw_01.wav and
throw_02.wav. Everything is seeded, so the output is the same on every run.
"""

import math
import os
import random
import struct
import sys
import wave

RATE = 48000


class Biquad:
    """RBJ cookbook filter, direct form I."""

    def __init__(self, kind, frequency, q):
        w = 2.0 * math.pi * frequency / RATE
        alpha = math.sin(w) / (2.0 * q)
        c = math.cos(w)
        if kind == "lowpass":
            b = ((1 - c) / 2, 1 - c, (1 - c) / 2)
        elif kind == "highpass":
            b = ((1 + c) / 2, -(1 + c), (1 + c) / 2)
        else:  # bandpass, 0 dB at the centre
            b = (alpha, 0.0, -alpha)
        a0 = 1 + alpha
        self.b = [x / a0 for x in b]
        self.a = [-2 * c / a0, (1 - alpha) / a0]
        self.x1 = self.x2 = self.y1 = self.y2 = 0.0

    def run(self, samples):
        b0, b1, b2 = self.b
        a1, a2 = self.a
        out = []
        x1, x2, y1, y2 = self.x1, self.x2, self.y1, self.y2
        for x in samples:
            y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2
            x2, x1, y2, y1 = x1, x, y1, y
            out.append(y)
        self.x1, self.x2, self.y1, self.y2 = x1, x2, y1, y2
        return out


def filtered(samples, *stages):
    for kind, frequency, q in stages:
        samples = Biquad(kind, frequency, q).run(samples)
    return samples


def envelope(t, attack, decay):
    """Fast rise, exponential fall; 0 before t = 0."""
    if t < 0:
        return 0.0
    rise = min(t / attack, 1.0) if attack > 0 else 1.0
    return rise * math.exp(-t / decay)


def finish(samples, peak):
    """Short fades against clicks, then scale to the given peak."""
    n = len(samples)
    fade_in, fade_out = int(0.003 * RATE), int(0.015 * RATE)
    for i in range(min(fade_in, n)):
        samples[i] *= i / fade_in
    for i in range(min(fade_out, n)):
        samples[n - 1 - i] *= i / fade_out
    top = max(abs(s) for s in samples) or 1.0
    return [s * peak / top for s in samples]


def write_wav(path, samples):
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(RATE)
        f.writeframes(b"".join(struct.pack("<h", max(-32767, min(32767, int(s * 32767))))
                               for s in samples))


def crunch(rng, length, start, attack, decay, grains_per_second, grain_decay):
    """Packed snow giving way: a burst of tiny noise grains whose rate follows
    the envelope, over a quiet noise bed."""
    n = int(length * RATE)
    out = [0.0] * n
    grain = 0.0
    keep = math.exp(-1.0 / (grain_decay * RATE))
    for i in range(n):
        t = i / RATE - start
        e = envelope(t, attack, decay)
        if rng.random() < grains_per_second * e / RATE:
            grain = max(grain, rng.uniform(0.3, 1.0))
        grain *= keep
        noise = rng.uniform(-1.0, 1.0)
        out[i] = noise * (grain + 0.06 * e)
    return out


def footstep(seed):
    rng = random.Random(seed)
    length = rng.uniform(0.34, 0.42)
    n = int(length * RATE)
    heel = crunch(rng, length, 0.0, 0.002, rng.uniform(0.025, 0.04), 3200, 0.0025)
    roll_start = rng.uniform(0.045, 0.085)
    roll = crunch(rng, length, roll_start, 0.02, rng.uniform(0.06, 0.09), 1900,
                  rng.uniform(0.0018, 0.003))
    body = [h * 0.9 + r for h, r in zip(heel, roll)]
    centre = rng.uniform(1500, 2600)
    # Soft top end: crisp enough to read as snow, never hiss.
    bright = filtered(body, ("highpass", 250, 0.7), ("lowpass", rng.uniform(4500, 5500), 0.7),
                      ("lowpass", 7000, 0.7))
    band = filtered(body, ("bandpass", centre, 0.9))
    # A soft low thud under the heel gives the step weight.
    thud_noise = [rng.uniform(-1.0, 1.0) * envelope(i / RATE, 0.003, 0.03) for i in range(n)]
    thud = filtered(thud_noise, ("lowpass", rng.uniform(140, 200), 0.8),
                    ("lowpass", 300, 0.7))
    mixed = [0.5 * a + 0.9 * b + 4.0 * c for a, b, c in zip(bright, band, thud)]
    return finish(mixed, 0.5)


class Sweep_Filter:
    """Chamberlin state-variable band-pass whose centre can move every sample."""

    def __init__(self, damping):
        self.low = self.band = 0.0
        self.damping = damping

    def step(self, x, frequency):
        f = 2.0 * math.sin(math.pi * frequency / RATE)
        self.low += f * self.band
        high = x - self.low - self.damping * self.band
        self.band += f * high
        return self.band


def whoosh(seed, length, peak_time, low, high, end):
    rng = random.Random(seed)
    n = int(length * RATE)
    body = Sweep_Filter(0.9)
    air = Sweep_Filter(1.2)
    out = []
    for i in range(n):
        t = i / RATE
        if t < peak_time:
            s = t / peak_time
            frequency = low + (high - low) * (0.5 - 0.5 * math.cos(math.pi * s))
            level = math.sin(0.5 * math.pi * s) ** 2
        else:
            s = (t - peak_time) / (length - peak_time)
            frequency = high + (end - high) * (0.5 - 0.5 * math.cos(math.pi * s))
            level = (1.0 - s) ** 2.2
        noise = rng.uniform(-1.0, 1.0)
        sample = body.step(noise, frequency) + 0.35 * air.step(noise, frequency * 2.7)
        out.append(sample * level)
    # The sleeve's flick right at the start.
    flick = filtered([rng.uniform(-1.0, 1.0) * envelope(i / RATE - 0.01, 0.002, 0.012)
                      for i in range(n)], ("bandpass", 3200, 1.2))
    out = filtered([a + 0.25 * b for a, b in zip(out, flick)], ("highpass", 120, 0.7))
    return finish(out, 0.55)


def main():
    directory = sys.argv[1]
    os.makedirs(directory, exist_ok=True)
    for k in range(5):
        write_wav(os.path.join(directory, "footstep_snow_%02d.wav" % (k + 1)), footstep(100 + k))
    write_wav(os.path.join(directory, "throw_01.wav"), whoosh(200, 0.42, 0.16, 350, 1500, 500))
    write_wav(os.path.join(directory, "throw_02.wav"), whoosh(201, 0.36, 0.12, 450, 1900, 650))


if __name__ == "__main__":
    main()
