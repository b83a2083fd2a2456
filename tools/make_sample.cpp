// make_sample OUTPUT.wav
//
// Writes Velmora's sample sound: ten seconds of our own synthesized stereo
// music, 44.1 kHz, 16-bit PCM. Four bars at 120 BPM of drums (kick, snare,
// hi-hat), a filtered saw/square bass, detuned pad chords and a lead melody
// panned to the right, then one last hit that dies away into about one second
// of silence, so that every effect has something to work on: transients for
// the compressor and gargle, a bright bass for the distortion, wide sustained
// chords for chorus and flanger, and a clean tail for echo and reverb. The
// first hit rises from silence over 1.5 ms, so that a looped play, wrapping
// from the silent end to the start, meets no step.
//
// The output is the same byte for byte on every run: fixed seeds, no clock.
// It is written to a temporary file next to OUTPUT and renamed at the end.
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr double kSeconds = 10.0;
constexpr int kFrames = static_cast<int>(kRate * kSeconds);
constexpr double kPi = 3.14159265358979323846;
constexpr double kStepSec = 0.125;     // one sixteenth note at 120 BPM
constexpr double kFinalHitSec = 8.0;   // the last hit, after four bars
constexpr double kSilenceSec = 9.0;    // from here on: digital silence
constexpr double kPeakDb = -1.0;       // peak level of the whole file, dBFS
constexpr double kFadeInSec = 0.0015;  // the first hit rises from zero over this

// ---- Small building blocks ----------------------------------------------

// Deterministic white noise, uniform in [-1, 1).
class Noise {
 public:
  explicit Noise(std::uint32_t seed) : state_(seed) {}
  double next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_ / 2147483648.0 - 1.0;
  }

 private:
  std::uint32_t state_;
};

double midiToHz(double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); }

// Band-limited step correction (polyBLEP) for a phase t in [0, 1) advancing by dt.
double polyBlep(double t, double dt) {
  if (t < dt) {
    t /= dt;
    return t + t - t * t - 1.0;
  }
  if (t > 1.0 - dt) {
    t = (t - 1.0) / dt;
    return t * t + t + t + 1.0;
  }
  return 0.0;
}

// Saw and square with little aliasing; phase in cycles.
double saw(double phase, double dt) {
  const double t = phase - std::floor(phase);
  return 2.0 * t - 1.0 - polyBlep(t, dt);
}
double square(double phase, double dt) { return saw(phase, dt) - saw(phase + 0.5, dt); }

// State-variable filter (trapezoidal), low-pass output; cutoff may change per sample.
class LowPass {
 public:
  explicit LowPass(double resonanceQ) : k_(1.0 / resonanceQ) {}
  double process(double x, double cutoffHz) {
    const double g = std::tan(kPi * std::min(cutoffHz, 0.45 * kRate) / kRate);
    const double a1 = 1.0 / (1.0 + g * (g + k_));
    const double v3 = x - ic2_;
    const double v1 = a1 * ic1_ + g * a1 * v3;
    const double v2 = ic2_ + g * v1;
    ic1_ = 2.0 * v1 - ic1_;
    ic2_ = 2.0 * v2 - ic2_;
    return v2;
  }

 private:
  double k_;
  double ic1_ = 0.0, ic2_ = 0.0;
};

// One-pole high-pass (input minus its one-pole low-pass).
class HighPass1 {
 public:
  explicit HighPass1(double cutoffHz) : a_(std::exp(-2.0 * kPi * cutoffHz / kRate)) {}
  double process(double x) {
    low_ = (1.0 - a_) * x + a_ * low_;
    return x - low_;
  }

 private:
  double a_;
  double low_ = 0.0;
};

// Attack-decay-sustain-release envelope for a note held `holdSec` seconds.
struct Adsr {
  double attackSec, decaySec, sustain, releaseSec;
  double at(double t, double holdSec) const {
    auto held = [&](double u) {
      if (u < attackSec) return u / attackSec;
      return sustain + (1.0 - sustain) * std::exp(-(u - attackSec) / decaySec);
    };
    if (t < holdSec) return held(t);
    const double r = t - holdSec;
    return r < releaseSec * 6.0 ? held(holdSec) * std::exp(-r / releaseSec) : 0.0;
  }
  double lengthSec(double holdSec) const { return holdSec + releaseSec * 6.0; }
};

struct Stereo {
  std::vector<double> left = std::vector<double>(kFrames, 0.0);
  std::vector<double> right = std::vector<double>(kFrames, 0.0);

  // Adds a mono sample at frame i with equal-power pan (0 left, 0.5 centre, 1 right).
  void add(int i, double x, double pan) {
    if (i < 0 || i >= kFrames) return;
    left[i] += x * std::cos(pan * kPi / 2);
    right[i] += x * std::sin(pan * kPi / 2);
  }
};

int frameAt(double sec) { return static_cast<int>(std::lround(sec * kRate)); }

// ---- The score ------------------------------------------------------------

// One note: start and length in sixteenth steps, MIDI note number.
struct Note {
  int step, steps;
  double midi;
};

// Am - F - C - G, one bar each.
const std::vector<std::vector<double>> kChords = {{57, 60, 64}, {53, 57, 60, 65}, {55, 60, 64}, {55, 59, 62, 67}};
const double kBassRoots[] = {45, 41, 48, 43};

// Lead melody in A minor (steps of the whole four bars, 0..63).
const Note kLead[] = {
    {4, 2, 76},  {6, 2, 79},  {8, 4, 81},  {12, 2, 79}, {14, 2, 76}, {16, 6, 77}, {22, 2, 76}, {24, 4, 72}, {28, 4, 74},
    {32, 3, 76}, {35, 1, 74}, {36, 4, 72}, {40, 4, 79}, {44, 4, 76}, {48, 6, 74}, {54, 2, 71}, {56, 8, 74},
};

// Drum pattern of one bar, one letter per sixteenth: K kick, S snare, h closed hat,
// o open hat, '.' nothing. Rows are layered.
const char* const kDrumBar[] = {
    "K.......K.K.....",
    "....S.......S..S",
    "h.h.h.hoh.h.h.ho",
};

// ---- Instruments ----------------------------------------------------------

void kick(Stereo& out, double startSec, double level) {
  const int n0 = frameAt(startSec);
  double phase = 0.0;
  for (int i = 0; i < frameAt(0.6); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double hz = 45.0 + 115.0 * std::exp(-t / 0.03);  // pitch drops fast: the "thump"
    phase += hz / kRate;
    const double body = std::sin(2 * kPi * phase) * std::exp(-t / 0.16);
    const double click = t < 0.003 ? 0.5 * (1.0 - t / 0.003) : 0.0;
    out.add(n0 + i, level * (body + click), 0.5);
  }
}

void snare(Stereo& out, Noise& noise, double startSec, double level) {
  const int n0 = frameAt(startSec);
  HighPass1 hp(1200.0);
  for (int i = 0; i < frameAt(0.4); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double tone = (std::sin(2 * kPi * 185.0 * t) + 0.5 * std::sin(2 * kPi * 330.0 * t)) * std::exp(-t / 0.05);
    const double rattle = hp.process(noise.next()) * std::exp(-t / 0.09);
    out.add(n0 + i, level * (0.5 * tone + rattle), 0.48);
  }
}

void hat(Stereo& out, Noise& noise, double startSec, double level, double decaySec) {
  const int n0 = frameAt(startSec);
  HighPass1 hp1(7000.0), hp2(7000.0);
  for (int i = 0; i < frameAt(decaySec * 7.0); ++i) {
    const double t = static_cast<double>(i) / kRate;
    out.add(n0 + i, level * hp2.process(hp1.process(noise.next())) * std::exp(-t / decaySec), 0.35);
  }
}

void crash(Stereo& out, Noise& noise, double startSec, double level) {
  const int n0 = frameAt(startSec);
  HighPass1 hpL(3000.0), hpR(3000.0);
  for (int i = 0; i < frameAt(1.0); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double env = level * std::exp(-t / 0.18);
    out.add(n0 + i, env * hpL.process(noise.next()), 0.0);  // uncorrelated sides: wide
    out.add(n0 + i, env * hpR.process(noise.next()), 1.0);
  }
}

// Saw plus square through a resonant low-pass whose cutoff opens at each note:
// bright enough that a distortion has harmonics to bite on.
void bass(Stereo& out, double startSec, double holdSec, double midi, double level) {
  const Adsr env{0.004, 0.15, 0.6, 0.04};
  const int n0 = frameAt(startSec);
  const double hz = midiToHz(midi), dt = hz / kRate;
  LowPass lp(2.5);
  for (int i = 0; i < frameAt(env.lengthSec(holdSec)); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double osc = 0.6 * saw(hz * t, dt) + 0.4 * square(hz * t * 1.002, dt);
    const double cutoff = 250.0 + 1600.0 * std::exp(-t / 0.09);
    out.add(n0 + i, level * env.at(t, holdSec) * lp.process(osc, cutoff), 0.5);
  }
}

// Three saws per note, detuned by a few cents and spread across the sides,
// slowly swelling: a wide, beating chord that shows every modulation effect.
void pad(Stereo& out, double startSec, double holdSec, double midi, double level) {
  const Adsr env{0.25, 0.6, 0.8, 0.35};
  const int n0 = frameAt(startSec);
  struct Voice {
    double cents, pan;
  };
  const Voice voices[] = {{-9.0, 0.15}, {0.0, 0.5}, {8.0, 0.85}};
  for (const Voice& v : voices) {
    const double hz = midiToHz(midi + v.cents / 100.0), dt = hz / kRate;
    const double phase0 = v.pan;  // different start phases so the voices do not cancel
    LowPass lp(0.7);
    for (int i = 0; i < frameAt(env.lengthSec(holdSec)); ++i) {
      const double t = static_cast<double>(i) / kRate;
      out.add(n0 + i, level * env.at(t, holdSec) * lp.process(saw(phase0 + hz * t, dt), 2200.0), v.pan);
    }
  }
}

// A mellow pulse with delayed vibrato, placed to the right.
void lead(Stereo& out, double startSec, double holdSec, double midi, double level) {
  const Adsr env{0.01, 0.2, 0.7, 0.08};
  const int n0 = frameAt(startSec);
  const double hz = midiToHz(midi);
  LowPass lp(1.0);
  double phase = 0.0;
  for (int i = 0; i < frameAt(env.lengthSec(holdSec)); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double vibrato = t > 0.2 ? 0.004 * std::sin(2 * kPi * 5.5 * (t - 0.2)) : 0.0;
    const double dt = hz * (1.0 + vibrato) / kRate;
    phase += dt;
    const double osc = 0.5 * saw(phase, dt) + 0.5 * square(phase, dt);
    out.add(n0 + i, level * env.at(t, holdSec) * lp.process(osc, 3000.0), 0.7);
  }
}

// ---- The piece ------------------------------------------------------------

Stereo compose() {
  Stereo out;
  Noise noise(0x5eed1234u);
  const int bars = static_cast<int>(kChords.size());

  for (int bar = 0; bar < bars; ++bar) {
    const double barSec = bar * 16 * kStepSec;
    for (int step = 0; step < 16; ++step) {
      const double at = barSec + step * kStepSec;
      if (kDrumBar[0][step] == 'K') kick(out, at, 0.9);
      if (kDrumBar[1][step] == 'S') snare(out, noise, at, step == 15 ? 0.25 : 0.45);
      if (kDrumBar[2][step] == 'h') hat(out, noise, at, 0.22, 0.02);
      if (kDrumBar[2][step] == 'o') hat(out, noise, at, 0.18, 0.07);
    }
    // Bass: eighth notes on the root, up an octave on the off-beat of beat 3.
    for (int eighth = 0; eighth < 8; ++eighth) {
      const double midi = kBassRoots[bar] + (eighth == 5 ? 12 : 0);
      bass(out, barSec + eighth * 2 * kStepSec, 1.6 * kStepSec, midi, 0.45);
    }
    for (double midi : kChords[bar]) pad(out, barSec, 15.0 * kStepSec, midi, 0.07);
  }
  for (const Note& n : kLead) lead(out, n.step * kStepSec, (n.steps - 0.3) * kStepSec, n.midi, 0.22);

  // The last hit: everything at once, short, then nothing.
  kick(out, kFinalHitSec, 1.0);
  snare(out, noise, kFinalHitSec, 0.45);
  crash(out, noise, kFinalHitSec, 0.35);
  bass(out, kFinalHitSec, 0.25, kBassRoots[0] - 12, 0.5);
  for (double midi : kChords[0]) pad(out, kFinalHitSec - 0.05, 0.15, midi, 0.09);
  return out;
}

// Removes DC (one-pole high-pass at 10 Hz), fades the first hit in from
// zero and the last one out to digital silence, and scales the peak to
// kPeakDb. Returns interleaved 16-bit samples.
std::vector<std::int16_t> master(Stereo& mix) {
  const double r = 1.0 - 2.0 * kPi * 10.0 / kRate;
  const int fadeInFrames = frameAt(kFadeInSec);
  const int fadeFrom = frameAt(kSilenceSec - 0.2), silentFrom = frameAt(kSilenceSec);
  double peak = 0.0;
  for (std::vector<double>* ch : {&mix.left, &mix.right}) {
    double x1 = 0.0, y1 = 0.0;
    for (int i = 0; i < kFrames; ++i) {
      const double x = (*ch)[i];
      double y = x - x1 + r * y1;
      x1 = x;
      y1 = y;
      if (i < fadeInFrames)
        y *= 0.5 - 0.5 * std::cos(kPi * i / fadeInFrames);
      else if (i >= silentFrom)
        y = 0.0;
      else if (i >= fadeFrom)
        y *= 0.5 + 0.5 * std::cos(kPi * (i - fadeFrom) / (silentFrom - fadeFrom));
      (*ch)[i] = y;
      peak = std::max(peak, std::abs(y));
    }
  }
  const double scale = std::pow(10.0, kPeakDb / 20.0) * 32767.0 / peak;
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(kFrames) * 2);
  for (int i = 0; i < kFrames; ++i) {
    pcm[2 * i] = static_cast<std::int16_t>(std::lround(mix.left[i] * scale));
    pcm[2 * i + 1] = static_cast<std::int16_t>(std::lround(mix.right[i] * scale));
  }
  return pcm;
}

// Writes through a temporary file in the same folder, renamed over `path`
// only once complete; false with a message on stderr otherwise.
bool writeWav(const std::string& path, const std::vector<std::int16_t>& pcm) {
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    std::perror(("make_sample: cannot create " + temp).c_str());
    return false;
  }
  fchmod(fd, 0644);
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  bool ok = file != nullptr;
  if (ok) {
    ok = sf_writef_short(file, pcm.data(), kFrames) == kFrames;
    ok = sf_close(file) == 0 && ok;
  } else {
    close(fd);
  }
  if (ok && std::rename(temp.c_str(), path.c_str()) == 0) return true;
  std::fprintf(stderr, "make_sample: cannot write %s\n", path.c_str());
  std::remove(temp.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sample OUTPUT.wav\n");
    return 2;
  }
  Stereo mix = compose();
  return writeWav(argv[1], master(mix)) ? 0 : 1;
}
