/*
 * Chooses between decoding a sound whole and keeping a reader open to stream it, by the size its
 * samples would take as floats. Paths that are not regular files, and files no reader opens for,
 * go to the whole loader, so its reasons are the ones reported. A streamed sound leaves with its
 * reader and a description of its shape, once its length is known to fit a buffer's 32-bit byte
 * count. The check takes the same route, then decodes one block if a reader came back.
 */
#include "platform/sound_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>

namespace velmora::ds {
namespace {

// "2 h 04 min 17 s", "9 min 30 s", "12 s"
std::string duration(double seconds) {
  // Fractions of a second are dropped: 7457.9 becomes 7457, which is 2 h 04 min 17 s.
  const auto total = static_cast<long long>(seconds);
  const long long h = total / 3600, m = total / 60 % 60, s = total % 60;
  char text[64];
  if (h > 0)
    std::snprintf(text, sizeof text, "%lld h %02lld min %02lld s", h, m, s);
  else if (m > 0)
    std::snprintf(text, sizeof text, "%lld min %02lld s", m, s);
  else
    std::snprintf(text, sizeof text, "%lld s", s);
  return text;
}

// Rounds up, so a single byte is already 1 MiB.
std::string mebibytes(std::int64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

std::string layoutWords(const WaveFormatEx& f) {
  const std::string kind = f.nFormatTag == 3 ? "-bit float" : "-bit";
  return std::to_string(f.nBitsPerSample) + kind + (f.nChannels == 1 ? " mono" : " stereo") + " at " +
         std::to_string(f.lSamplesPerSec) + " Hz";
}

}  // namespace

Status openSound(std::string_view path, std::int64_t streamAboveBytes, OpenedSound& out) {
  // A NUL inside the name would end it early for stat, which could then look at another file.
  const std::string name = nativePath(path);
  struct stat st {};
  // Anything but a regular file is refused as a whole decode refuses it.
  if (name.empty() || name.find('\0') != std::string::npos || ::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return loadWaveFile(path, out.wave);

  std::unique_ptr<SoundReader> reader;
  if (SoundReader::open(path, reader).failed()) return loadWaveFile(path, out.wave);  // its own reasons
  // Where the length is only an estimate (FLAC, MP3, Ogg, FFmpeg's formats),
  // the estimate decides; the sound itself still ends where its decoder ends.
  const std::int64_t frames = reader->frames() > 0 ? reader->frames() : reader->framesHint();
  // With the 8 MiB default, 1,048,576 stereo frames (8 bytes each) are still loaded whole and one
  // more is streamed. An unknown length is streamed.
  if (frames > 0 && frames * reader->channels() * static_cast<std::int64_t>(sizeof(float)) <= streamAboveBytes) {
    reader.reset();
    return loadWaveFile(path, out.wave);
  }

  const WaveFormatEx& format = reader->format();
  // At least 1, as it divides below.
  const std::int64_t blockAlign = std::max<std::int64_t>(1, format.nBlockAlign);
  // For 16-bit stereo (4 bytes a frame) this is 536,870,911 frames.
  const std::int64_t mostFrames = std::numeric_limits<std::int32_t>::max() / blockAlign;
  // A length the file does not tell is taken as the most a buffer can count.
  const std::int64_t claimed = frames > 0 ? frames : mostFrames;
  if (claimed > mostFrames) {
    const double rate = std::max(1, reader->sampleRate());
    return Status::failure(
        DSERR_BADFORMAT,
        name + ": the sound is " + duration(static_cast<double>(claimed) / rate) + " long (" +
            mebibytes(claimed * blockAlign) + " of " + layoutWords(format) +
            "); a sound buffer counts its positions in bytes of the file's own format in 32 bits, so it holds at most "
            "2 GiB of them: " +
            duration(static_cast<double>(mostFrames) / rate) + " of this file");
  }
  DecodedWave shape;
  shape.sampleRate = reader->sampleRate();
  shape.channels = reader->channels();
  shape.frames = claimed;
  shape.format = format;
  // Fits in 32 bits because `claimed` is at most mostFrames here.
  shape.bufferBytes = static_cast<std::int32_t>(claimed * blockAlign);
  out.wave = std::move(shape);
  out.reader = std::move(reader);
  return Status::success();
}

Status checkSound(std::string_view path, std::int64_t streamAboveBytes) {
  OpenedSound sound;
  if (const Status s = openSound(path, streamAboveBytes, sound); s.failed()) return s;
  // No reader means the sound was decoded whole, so there is nothing left to try.
  if (!sound.reader) return Status::success();
  std::vector<float> block(static_cast<std::size_t>(4096) * static_cast<std::size_t>(sound.reader->channels()));
  const std::int64_t got = sound.reader->read(block.data(), 4096);
  // Asked before the count, so that the reader's own reason wins over the general one below.
  if (!sound.reader->error().empty()) return Status::failure(DSERR_FILENOTFOUND, sound.reader->error());
  if (got <= 0) return Status::failure(DSERR_BADFORMAT, nativePath(path) + ": no sample data could be decoded");
  return Status::success();
}

}  // namespace velmora::ds
