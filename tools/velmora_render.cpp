// velmora-render: runs a wave file through Velmora's own audio engine offline,
// with the same effect chain code the window uses, and writes the result.
//
//   velmora-render [--effect NAME[:FIELD=VALUE,...]]... [--tail-ms MS] INPUT.wav OUTPUT.wav
//   velmora-render --list
//
// The output is a 32-bit float WAV at the input's rate and channel count.
// Exit status: 0 done, 1 a file or the engine failed, 2 a bad command line.
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dsound.h"
#include "platform/engine.h"
#include "platform/fx_params.h"
#include "platform/wave_file.h"

namespace ds = velmora::ds;

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr double kMaxTailMs = 3600.0 * 1000.0;  // one hour of tail is plenty

const char* const kUsage =
    "usage: velmora-render [--effect NAME[:FIELD=VALUE,...]]... [--tail-ms MS] INPUT.wav OUTPUT.wav\n"
    "       velmora-render --list\n"
    "Runs INPUT through the effects in the order given (a kind may appear more than\n"
    "once) and writes OUTPUT as 32-bit float WAV. Fields not given keep their defaults;\n"
    "--tail-ms renders that much past the end of the input. --list shows every effect\n"
    "with its fields.\n";

void complain(const std::string& message) { std::fprintf(stderr, "velmora-render: %s\n", message.c_str()); }

// ---- Command line ---------------------------------------------------------

struct EffectRequest {
  const ds::FxInfo* fx = nullptr;
  ds::AnyParams record;  // defaults with the given fields written over them
};

struct Options {
  bool list = false;
  bool help = false;
  std::vector<EffectRequest> effects;
  double tailMs = 0.0;
  std::string input, output;
};

// A whole-string number, as strtod reads it in the C locale ("nan" and "inf" included).
bool parseNumber(const std::string& text, double& out) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

std::string fieldNames(const ds::FxInfo& fx) {
  std::string names;
  for (const ds::FieldInfo& f : fx.fields) names += (names.empty() ? "" : ", ") + std::string(f.name);
  return names;
}

std::string effectNames() {
  std::string names;
  for (const ds::FxInfo& fx : ds::allFx()) names += (names.empty() ? "" : ", ") + std::string(fx.name);
  return names;
}

// "leftDelay=250" into the record. Ranges are the engine's business (it clamps
// and says so); here only the form of the value is checked.
bool parseAssignment(const ds::FxInfo& fx, std::string_view text, ds::AnyParams& record, std::string& error) {
  const auto eq = text.find('=');
  const std::string name(text.substr(0, eq));
  if (eq == std::string_view::npos || name.empty()) {
    error = std::string("expected FIELD=VALUE after \"") + fx.name + ":\", got \"" + std::string(text) + "\"";
    return false;
  }
  const ds::FieldInfo* field = ds::findField(fx, name);
  if (!field) {
    error = std::string(fx.name) + ": no field \"" + name + "\" (fields: " + fieldNames(fx) + ")";
    return false;
  }
  const std::string valueText(text.substr(eq + 1));
  double value = 0.0;
  if (!parseNumber(valueText, value)) {
    error = std::string(fx.name) + ": " + name + " \"" + valueText + "\" is not a number";
    return false;
  }
  if (field->type != ds::FieldType::F32 && std::isfinite(value)) {
    constexpr double lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
    if (value != std::floor(value) || value < lo || value > hi) {
      error = std::string(fx.name) + ": " + name + " takes a whole number, not " + valueText;
      return false;
    }
  }
  if (field->type != ds::FieldType::F32 && !std::isfinite(value)) {
    error = std::string(fx.name) + ": " + name + " is not a finite number";
    return false;
  }
  ds::setField(*field, record.bytes.data(), value);
  return true;
}

// "echo:leftDelay=250,feedback=30" (the name in any letter case).
bool parseEffect(std::string_view text, EffectRequest& out, std::string& error) {
  const auto colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  out.fx = ds::findFxByName(name);
  if (!out.fx) {
    error = "unknown effect \"" + std::string(name) + "\" (effects: " + effectNames() + ")";
    return false;
  }
  ds::defaultRecord(*out.fx, out.record.bytes.data());
  if (colon == std::string_view::npos) return true;
  std::string_view rest = text.substr(colon + 1);
  while (true) {
    const auto comma = rest.find(',');
    if (!parseAssignment(*out.fx, rest.substr(0, comma), out.record, error)) return false;
    if (comma == std::string_view::npos) return true;
    rest = rest.substr(comma + 1);
  }
}

bool parseTail(const std::string& text, double& tailMs, std::string& error) {
  if (!parseNumber(text, tailMs) || !std::isfinite(tailMs) || tailMs < 0 || tailMs > kMaxTailMs) {
    error = "--tail-ms takes milliseconds from 0 to " + std::to_string(static_cast<long>(kMaxTailMs)) + ", not \"" +
            text + "\"";
    return false;
  }
  return true;
}

// Matches "--option VALUE" and "--option=VALUE" at argv[i], stepping i past the value.
enum class Match { No, Yes, MissingValue };
Match optionValue(std::string_view option, int argc, char** argv, int& i, std::string& value) {
  const std::string_view arg = argv[i];
  if (arg == option) {
    if (i + 1 >= argc) return Match::MissingValue;
    value = argv[++i];
    return Match::Yes;
  }
  if (arg.size() > option.size() && arg.substr(0, option.size()) == option && arg[option.size()] == '=') {
    value = arg.substr(option.size() + 1);
    return Match::Yes;
  }
  return Match::No;
}

bool parseArguments(int argc, char** argv, Options& out, std::string& error) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string value;
    Match effect = Match::No, tail = Match::No;
    if (arg == "--list") {
      out.list = true;
    } else if (arg == "--help" || arg == "-h") {
      out.help = true;
    } else if ((effect = optionValue("--effect", argc, argv, i, value)) == Match::Yes) {
      EffectRequest request;
      if (!parseEffect(value, request, error)) return false;
      out.effects.push_back(request);
    } else if ((tail = optionValue("--tail-ms", argc, argv, i, value)) == Match::Yes) {
      if (!parseTail(value, out.tailMs, error)) return false;
    } else if (effect == Match::MissingValue || tail == Match::MissingValue) {
      error = arg + " needs a value";
      return false;
    } else if (arg.size() > 1 && arg[0] == '-') {
      error = "unknown option \"" + arg + "\"";
      return false;
    } else {
      files.push_back(arg);
    }
  }
  if (out.list || out.help) return true;
  if (files.size() != 2) {
    error = "expected INPUT.wav and OUTPUT.wav, got " + std::to_string(files.size()) + " file name(s)";
    return false;
  }
  out.input = files[0];
  out.output = files[1];
  return true;
}

// One line per field: "  leftDelay  1 .. 2000 ms, default 500".
void printList(std::FILE* to) {
  for (const ds::FxInfo& fx : ds::allFx()) {
    std::fprintf(to, "%s\n", fx.name);
    for (const ds::FieldInfo& f : fx.fields) {
      const bool isEnum = f.type == ds::FieldType::Enum;
      std::fprintf(to, "  %-22s %s%g .. %g%s%s%s, default %g%s\n", f.name, isEnum ? "one of " : "", f.min, f.max,
                   isEnum ? " (" : " ", f.unit, isEnum ? ")" : "", f.def,
                   f.clampToThirdOfRate ? ", at most a third of the sample rate" : "");
    }
  }
}

// ---- Output file ----------------------------------------------------------

// The temporary file being written, so that a signal can remove it.
char gTempPath[4096] = "";

void removeTempAndDie(int signal) {
  if (gTempPath[0]) unlink(gTempPath);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// A float WAV in the output's folder that becomes OUTPUT only by commit();
// removed otherwise (on failure, on return, or when the program is interrupted).
class TempOutput {
 public:
  explicit TempOutput(std::string target) : target_(std::move(target)) {}
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;
  ~TempOutput() { discard(); }

  bool open(int sampleRate, int channels, std::string& error) {
    const std::string pattern = target_ + ".XXXXXX";
    if (pattern.size() >= sizeof gTempPath) return fail("the path is too long", error);
    std::memcpy(gTempPath, pattern.c_str(), pattern.size() + 1);  // set before the file exists
    for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, removeTempAndDie);
    const int fd = mkstemp(gTempPath);
    if (fd < 0) {
      gTempPath[0] = '\0';
      return fail(std::strerror(errno), error);
    }
    path_ = gTempPath;
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);  // the permissions a plain new file would get
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!file_) {
      close(fd);
      return fail(sf_strerror(nullptr), error);
    }
    return true;
  }

  // Interleaved frames in the file's channel count.
  bool append(const float* samples, std::int64_t frames, std::string& error) {
    if (sf_writef_float(file_, samples, frames) == frames) return true;
    return fail(sf_strerror(file_), error);
  }

  bool commit(std::string& error) {
    const int closed = sf_close(file_);
    file_ = nullptr;
    if (closed != 0) return fail(sf_error_number(closed), error);
    if (std::rename(path_.c_str(), target_.c_str()) != 0) return fail(std::strerror(errno), error);
    path_.clear();
    gTempPath[0] = '\0';
    return true;
  }

 private:
  bool fail(const std::string& why, std::string& error) const {
    error = "cannot write " + target_ + ": " + why;
    return false;
  }
  void discard() {
    if (file_) sf_close(file_);
    file_ = nullptr;
    if (!path_.empty()) unlink(path_.c_str());
    path_.clear();
    gTempPath[0] = '\0';
  }

  std::string target_, path_;
  SNDFILE* file_ = nullptr;
};

// ---- Rendering ------------------------------------------------------------

// Shows "rendering 42 %" on a terminal once the render has taken a while.
class Progress {
 public:
  Progress() : enabled_(isatty(STDERR_FILENO)), start_(Clock::now()), last_(start_) {}
  ~Progress() {
    if (shown_) std::fprintf(stderr, "\r                    \r");
  }
  void update(double fraction) {
    if (!enabled_) return;
    const auto now = Clock::now();
    if (now - start_ < std::chrono::seconds(2) || now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    shown_ = true;
    std::fprintf(stderr, "\rrendering %3d %%", static_cast<int>(100 * std::min(fraction, 1.0)));
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_, shown_ = false;
  Clock::time_point start_, last_;
};

bool failedStep(const ds::Status& status, const std::string& step, std::string& error) {
  if (status.ok()) return false;
  error = step + " failed: " + ds::resultName(status.code) + (status.reason.empty() ? "" : " (" + status.reason + ")");
  return true;
}

// Refused values (non-finite, an enumerated field outside its set) end the run
// before anything is rendered.
bool checkEffects(const Options& options, int sampleRate, std::string& error) {
  for (const EffectRequest& r : options.effects) {
    ds::AnyParams held;
    const ds::Status s = ds::acceptRecord(*r.fx, r.record.bytes.data(), held.bytes.data(), sampleRate);
    if (s.failed()) {
      error = std::string(r.fx->name) + ": " + s.reason;
      return false;
    }
  }
  return true;
}

// Builds the chain on the buffer and hands each effect its record, reporting
// every value the effect clamped.
bool setupChain(ds::DirectSoundSecondaryBuffer8& buffer, const Options& options, int sampleRate,
                std::string& error) {
  const auto count = static_cast<std::int32_t>(options.effects.size());
  if (count == 0) return true;
  std::vector<ds::EffectDescriptor> descriptors(count);
  std::vector<std::int32_t> results(count, 0);
  for (int i = 0; i < count; ++i) descriptors[i] = ds::EffectDescriptor{0, 0, options.effects[i].fx->classId, 0, 0};
  if (failedStep(buffer.SetFX(count, descriptors.data(), results.data()), "SetFX", error)) {
    for (int i = 0; i < count; ++i)
      error += std::string("\n  ") + options.effects[i].fx->name + ": result " + std::to_string(results[i]);
    return false;
  }
  int seen[ds::kFxKindCount] = {};
  for (const EffectRequest& r : options.effects) {
    const std::int32_t index = seen[static_cast<int>(r.fx->kind)]++;
    std::shared_ptr<ds::DirectSoundFX> fx;
    const std::string name = std::string(r.fx->name) + " #" + std::to_string(index + 1);
    if (failedStep(buffer.GetObjectInPath(r.fx->classId, index, r.fx->iid, fx), "GetObjectInPath " + name, error))
      return false;
    const ds::Status set = fx->SetAllParameters(r.record.bytes.data(), r.fx->recordSize);
    if (failedStep(set, "SetAllParameters " + name, error)) return false;
    if (set.code == ds::S_ADJUSTED) {
      std::vector<std::string> adjusted;
      ds::AnyParams held;
      ds::acceptRecord(*r.fx, r.record.bytes.data(), held.bytes.data(), sampleRate, &adjusted);
      for (const std::string& line : adjusted) complain(std::string(r.fx->name) + ": " + line);
    }
  }
  return true;
}

// Plays the file once through the chain on an offline system at the file's
// rate, until the buffer stops and `tailMs` more, into `output` in the file's
// channel count (a mono file plays at full level on both sides, so one side
// is the result).
bool renderFile(const Options& options, const ds::DecodedWave& wave, TempOutput& output, std::string& error) {
  ds::OfflineSystem::Options systemOptions;
  systemOptions.sampleRate = wave.sampleRate;
  auto offline = std::make_shared<ds::OfflineSystem>(systemOptions);

  std::shared_ptr<ds::DirectX8> root;
  std::shared_ptr<ds::DirectSoundEnum8> devices;
  std::string guid;
  std::shared_ptr<ds::DirectSound8> device;
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;
  if (failedStep(ds::createDirectX8(root, offline), "createDirectX8", error) ||
      failedStep(root->GetDSEnum(devices), "GetDSEnum", error) ||
      failedStep(devices->GetGuid(1, guid), "GetGuid", error) ||
      failedStep(root->DirectSoundCreate(guid, device), "DirectSoundCreate", error))
    return false;
  ds::BufferDescription desc{};
  desc.lFlags = ds::DSBCAPS_CTRLFX | ds::DSBCAPS_CTRLVOLUME | ds::DSBCAPS_CTRLPAN;
  const ds::Status created = device->CreateSoundBufferFromFile(options.input, desc, buffer);
  if (created.failed()) {
    error = created.reason.empty() ? "cannot read " + options.input : created.reason;
    return false;
  }
  if (!setupChain(*buffer, options, wave.sampleRate, error)) return false;
  if (failedStep(buffer->Play(0), "Play", error)) return false;

  const int block = offline->blockFrames();
  const int channels = wave.channels;
  const std::int64_t total = wave.frames + std::llround(options.tailMs * wave.sampleRate / 1000.0);
  // The buffer stops by itself at its end; a few blocks of slack before we call it stuck.
  const std::int64_t limit = wave.frames + 4 * static_cast<std::int64_t>(block);
  std::vector<float> stereo(2 * static_cast<std::size_t>(block)), frames(2 * static_cast<std::size_t>(block));
  Progress progress;
  std::int32_t status = ds::DSBSTATUS_PLAYING;
  for (std::int64_t done = 0; done < total || (status & ds::DSBSTATUS_PLAYING); done += block) {
    if ((status & ds::DSBSTATUS_PLAYING) && done >= limit) {
      error = "the buffer did not stop at its end";
      return false;
    }
    offline->render(stereo.data(), block);
    const std::int64_t keep = std::clamp<std::int64_t>(total - done, 0, block);
    for (std::int64_t i = 0; i < keep; ++i)
      for (int c = 0; c < channels; ++c) frames[i * channels + c] = stereo[2 * i + c];
    if (!output.append(frames.data(), keep, error)) return false;
    if ((status & ds::DSBSTATUS_PLAYING) && failedStep(buffer->GetStatus(status), "GetStatus", error)) return false;
    progress.update(static_cast<double>(done + block) / total);
  }
  return true;
}

int run(const Options& options) {
  std::string error;
  ds::DecodedWave wave;
  const ds::Status loaded = ds::loadWaveFile(options.input, wave);
  if (loaded.failed()) {
    complain(loaded.reason.empty() ? "cannot read " + options.input : loaded.reason);
    return kExitFailed;
  }
  std::vector<float>().swap(wave.samples);  // only its shape is needed here; the buffer loads its own copy
  if (!checkEffects(options, wave.sampleRate, error)) {
    complain(error);
    return kExitUsage;
  }
  TempOutput output(options.output);
  if (!output.open(wave.sampleRate, wave.channels, error) || !renderFile(options, wave, output, error) ||
      !output.commit(error)) {
    complain(error);
    return kExitFailed;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!parseArguments(argc, argv, options, error)) {
    complain(error);
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (options.list) {
    printList(stdout);
    return 0;
  }
  return run(options);
}
