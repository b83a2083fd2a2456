// FFmpeg behind the loader: a custom I/O context reads our byte source, the
// demuxer is the one the first bytes named (never a probe over everything
// FFmpeg knows), its first audio stream goes to a decoder from our list, and
// decoded frames are turned into interleaved floats here.
//
//   Source -> AVIOContext -> demuxer -> packets of one stream -> decoder -> AVFrame -> floats
//
// Bounds: a time limit on opening and on every read (the interrupt callback
// and a check per packet), a cap on any single allocation of the libraries,
// a limit on packets that decode to nothing, no other files and no threads.
#include "platform/ffmpeg_decoder.h"

#include <dlfcn.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::ds::decoding {

namespace {

// FFmpeg's libraries are loaded when a file first needs them: linked in,
// they and the hundred codec libraries below them would be loaded (some
// 24 MB, and their start-up time) by every run of the window and of
// velmora-render, whatever it reads.
#define VELMORA_FFMPEG_FUNCTIONS(X)         \
  X(avutil, av_dict_free)                   \
  X(avutil, av_dict_set)                    \
  X(avutil, av_frame_alloc)                 \
  X(avutil, av_frame_free)                  \
  X(avutil, av_frame_unref)                 \
  X(avutil, av_free)                        \
  X(avutil, av_freep)                       \
  X(avutil, av_get_packed_sample_fmt)       \
  X(avutil, av_log_set_level)               \
  X(avutil, av_malloc)                      \
  X(avutil, av_max_alloc)                   \
  X(avutil, av_rescale)                     \
  X(avutil, av_rescale_q)                   \
  X(avutil, av_sample_fmt_is_planar)        \
  X(avutil, av_strerror)                    \
  X(avcodec, av_packet_alloc)               \
  X(avcodec, av_packet_free)                \
  X(avcodec, av_packet_unref)               \
  X(avcodec, avcodec_alloc_context3)        \
  X(avcodec, avcodec_descriptor_get)        \
  X(avcodec, avcodec_find_decoder)          \
  X(avcodec, avcodec_free_context)          \
  X(avcodec, avcodec_open2)                 \
  X(avcodec, avcodec_parameters_to_context) \
  X(avcodec, avcodec_receive_frame)         \
  X(avcodec, avcodec_send_packet)           \
  X(avformat, av_find_input_format)         \
  X(avformat, av_read_frame)                \
  X(avformat, avformat_alloc_context)       \
  X(avformat, avformat_close_input)         \
  X(avformat, avformat_find_stream_info)    \
  X(avformat, avformat_open_input)          \
  X(avformat, avio_alloc_context)           \
  X(avformat, avio_context_free)

struct Ffmpeg {
#define X(library, function) decltype(&::function) function = nullptr;
  VELMORA_FFMPEG_FUNCTIONS(X)
#undef X
  std::string missing;  // why the libraries could not be loaded; empty when they were
};

// The libraries by the sonames this was built against (libavformat.so.59, ...).
std::string soname(const char* library, int major) {
  return "lib" + std::string(library) + ".so." + std::to_string(major);
}

const Ffmpeg& loadFfmpeg() {
  static const Ffmpeg loaded = [] {
    Ffmpeg f;
    void* avutil = dlopen(soname("avutil", LIBAVUTIL_VERSION_MAJOR).c_str(), RTLD_NOW | RTLD_LOCAL);
    void* avcodec = dlopen(soname("avcodec", LIBAVCODEC_VERSION_MAJOR).c_str(), RTLD_NOW | RTLD_LOCAL);
    void* avformat = dlopen(soname("avformat", LIBAVFORMAT_VERSION_MAJOR).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!avutil || !avcodec || !avformat) {
      f.missing = "FFmpeg's libraries (" + soname("avformat", LIBAVFORMAT_VERSION_MAJOR) + ", " +
                  soname("avcodec", LIBAVCODEC_VERSION_MAJOR) + ") are not installed";
      return f;
    }
#define X(library, function)                                                      \
  f.function = reinterpret_cast<decltype(f.function)>(dlsym(library, #function)); \
  if (!f.function && f.missing.empty()) f.missing = "FFmpeg's " #library " lacks " #function;
    VELMORA_FFMPEG_FUNCTIONS(X)
#undef X
    return f;
  }();
  return loaded;
}

const Ffmpeg& ff() { return loadFfmpeg(); }

using Clock = std::chrono::steady_clock;

constexpr std::array<FfmpegContainer, 8> kContainers{{
    {"mov", "MP4/M4A"},
    {"matroska", "Matroska/WebM"},
    {"asf", "ASF (WMA)"},
    {"wv", "WavPack"},
    {"ape", "Monkey's Audio"},
    {"avi", "AVI"},
    {"aac", "AAC (ADTS)"},
    {"ogg", "Ogg"},
}};

const FfmpegContainer& container(const char* demuxer) {
  for (const auto& c : kContainers)
    if (std::strcmp(c.demuxer, demuxer) == 0) return c;
  return kContainers[0];
}

// The audio decoders used; anything else is refused by name.
constexpr AVCodecID kCodecs[] = {
    AV_CODEC_ID_ALAC,      AV_CODEC_ID_AAC,       AV_CODEC_ID_WAVPACK,     AV_CODEC_ID_APE,       AV_CODEC_ID_WMAV1,
    AV_CODEC_ID_WMAV2,     AV_CODEC_ID_WMAPRO,    AV_CODEC_ID_WMALOSSLESS, AV_CODEC_ID_MP3,       AV_CODEC_ID_MP2,
    AV_CODEC_ID_VORBIS,    AV_CODEC_ID_OPUS,      AV_CODEC_ID_FLAC,        AV_CODEC_ID_AC3,       AV_CODEC_ID_EAC3,
    AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_PCM_S24LE,   AV_CODEC_ID_PCM_S24BE, AV_CODEC_ID_PCM_S32LE,
    AV_CODEC_ID_PCM_S32BE, AV_CODEC_ID_PCM_F32LE, AV_CODEC_ID_PCM_F32BE,   AV_CODEC_ID_PCM_F64LE, AV_CODEC_ID_PCM_F64BE,
    AV_CODEC_ID_PCM_U8,    AV_CODEC_ID_PCM_S8,    AV_CODEC_ID_PCM_MULAW,   AV_CODEC_ID_PCM_ALAW,
};
// The lossless ones report their bit depth as PCM; the others report float.
constexpr AVCodecID kLossless[] = {AV_CODEC_ID_ALAC, AV_CODEC_ID_WAVPACK, AV_CODEC_ID_APE, AV_CODEC_ID_WMALOSSLESS,
                                   AV_CODEC_ID_FLAC};

template <std::size_t N>
bool listed(const AVCodecID (&list)[N], AVCodecID id) {
  for (AVCodecID c : list)
    if (c == id) return true;
  return false;
}

// One allocation of the libraries at most this big: a header claiming a
// gigantic table fails instead of taking the memory.
constexpr std::size_t kMaxAllocation = std::size_t{64} << 20;  // a 3-hour AAC file's index is about 2 MiB
// Packets of the audio stream in a row that give no sound before decoding stops.
constexpr int kMaxFruitlessPackets = 2000;

void setUpLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    ff().av_log_set_level(AV_LOG_QUIET);  // reasons go into our messages, not onto stderr
    ff().av_max_alloc(kMaxAllocation);
  });
}

std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  ff().av_strerror(code, text, sizeof text);
  std::string s = text;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string codecName(AVCodecID id) {
  const AVCodecDescriptor* d = ff().avcodec_descriptor_get(id);
  return d ? (d->long_name ? d->long_name : d->name) : "unknown";
}

class FfmpegDecoder final : public FrameDecoder {
 public:
  FfmpegDecoder(Source& source, double limitSeconds) : source_(source), limit_(limitSeconds) {}
  ~FfmpegDecoder() override {
    ff().av_frame_free(&frame_);
    ff().av_packet_free(&packet_);
    ff().avcodec_free_context(&codec_);
    if (format_) ff().avformat_close_input(&format_);
    if (io_) {
      ff().av_freep(&io_->buffer);
      ff().avio_context_free(&io_);
    }
  }
  FfmpegDecoder(const FfmpegDecoder&) = delete;
  FfmpegDecoder& operator=(const FfmpegDecoder&) = delete;

  bool open(const FfmpegContainer& kind, StreamShape& shape, std::string& why) {
    kind_ = &kind;
    startClock();
    constexpr int kIoBytes = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(ff().av_malloc(kIoBytes));
    if (!buffer) return fail(why, "not enough memory");
    io_ = ff().avio_alloc_context(buffer, kIoBytes, 0, this, &FfmpegDecoder::readPacket, nullptr,
                                  source_.unbounded ? nullptr : &FfmpegDecoder::seek);
    if (!io_) {
      ff().av_free(buffer);
      return fail(why, "not enough memory");
    }
    format_ = ff().avformat_alloc_context();
    if (!format_) return fail(why, "not enough memory");
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    format_->interrupt_callback = AVIOInterruptCB{&FfmpegDecoder::interrupted, this};
    format_->io_open = &FfmpegDecoder::refuseOtherFiles;  // no references to other files or URLs
    format_->probesize = 1 << 20;
    const AVInputFormat* demuxer = ff().av_find_input_format(kind.demuxer);
    if (!demuxer) return fail(why, std::string(kind.name) + " is not read by this system's FFmpeg");
    AVDictionary* options = nullptr;
    ff().av_dict_set(&options, "format_whitelist", kind.demuxer, 0);
    const int opened = ff().avformat_open_input(&format_, nullptr, demuxer, &options);
    ff().av_dict_free(&options);
    if (opened < 0) {
      format_ = nullptr;  // freed by the failed open
      return fail(why, std::string(kind.name) + " data, damaged or not supported (FFmpeg: " + avError(opened) + ")");
    }
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      AVStream* s = format_->streams[i];
      if (stream_ < 0 && s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
        stream_ = static_cast<int>(i);
      else
        s->discard = AVDISCARD_ALL;
    }
    if (stream_ < 0) return fail(why, std::string(kind.name) + " data without an audio stream");
    AVStream* audio = format_->streams[stream_];
    const AVCodecID id = audio->codecpar->codec_id;
    if (!listed(kCodecs, id))
      return fail(why, std::string(kind.name) + " with " + codecName(id) + " audio, an encoding Velmora does not read");
    if (const int r = ff().avformat_find_stream_info(format_, nullptr); r < 0)
      return fail(why, std::string(kind.name) + " data, damaged (FFmpeg: " + avError(r) + ")");
    const AVCodec* decoder = ff().avcodec_find_decoder(id);
    if (!decoder) return fail(why, codecName(id) + " audio is not decoded by this system's FFmpeg");
    codec_ = ff().avcodec_alloc_context3(decoder);
    if (!codec_ || ff().avcodec_parameters_to_context(codec_, audio->codecpar) < 0)
      return fail(why, "not enough memory");
    codec_->thread_count = 1;
    codec_->pkt_timebase = audio->time_base;
    if (const int r = ff().avcodec_open2(codec_, decoder, nullptr); r < 0)
      return fail(why,
                  std::string(kind.name) + " with damaged " + codecName(id) + " audio (FFmpeg: " + avError(r) + ")");
    packet_ = ff().av_packet_alloc();
    frame_ = ff().av_frame_alloc();
    if (!packet_ || !frame_) return fail(why, "not enough memory");

    channels_ = codec_->ch_layout.nb_channels;
    rateHz_ = codec_->sample_rate;
    shape.rateHz = rateHz_;
    shape.channels = channels_;
    shape.order = ChannelOrder::Wave;  // FFmpeg's native order is the WAVE order
    if (codec_->ch_layout.order == AV_CHANNEL_ORDER_NATIVE)
      shape.channelMask = static_cast<std::uint32_t>(codec_->ch_layout.u.mask & 0x3FFFF);
    if (audio->duration > 0 && audio->time_base.den > 0)
      shape.framesHint = ff().av_rescale_q(audio->duration, audio->time_base, AVRational{1, rateHz_ > 0 ? rateHz_ : 1});
    else if (format_->duration > 0)
      shape.framesHint = ff().av_rescale(format_->duration, rateHz_, AV_TIME_BASE);
    const int rawBits = audio->codecpar->bits_per_raw_sample;
    const bool lossless = listed(kLossless, id) || ff().avcodec_descriptor_get(id)->props & AV_CODEC_PROP_LOSSLESS;
    const int bits = lossless && (rawBits == 8 || rawBits == 16 || rawBits == 24 || rawBits == 32) ? rawBits
                     : lossless && rawBits == 0                                                    ? 16
                                                                                                   : 0;
    WaveFormatEx& f = shape.format;
    f.nFormatTag = bits ? 1 : 3;
    f.nBitsPerSample = static_cast<std::int16_t>(bits ? bits : 32);
    f.nChannels = static_cast<std::int16_t>(channels_);
    f.lSamplesPerSec = rateHz_;
    f.nBlockAlign = static_cast<std::int16_t>(std::clamp(channels_, 0, 255) * f.nBitsPerSample / 8);
    // The rate and channels are checked by the loader; here they only must not overflow.
    f.lAvgBytesPerSec = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(std::int64_t{rateHz_} * f.nBlockAlign, 0, std::numeric_limits<std::int32_t>::max()));
    return true;
  }

  std::int64_t read(float* out, std::int64_t count) override {
    startClock();
    std::int64_t got = 0;
    while (got < count) {
      if (pendingAt_ < pending_.size()) {
        const auto n =
            std::min<std::int64_t>(count - got, static_cast<std::int64_t>(pending_.size() - pendingAt_) / channels_);
        std::memcpy(out + got * channels_, pending_.data() + pendingAt_,
                    static_cast<std::size_t>(n * channels_) * sizeof(float));
        pendingAt_ += static_cast<std::size_t>(n * channels_);
        got += n;
        continue;
      }
      if (stage_ == Stage::Ended || !decodeMore()) break;
    }
    return got;
  }

 private:
  // Fills `pending_` with the next decoded frame; false at the end or when decoding stopped.
  //   Demuxing --(no more packets: the decoder is flushed)--> Draining --(decoder empty)--> Ended
  //   Demuxing, Draining --(time limit, damage, a change of shape)--> Ended with failure_
  bool decodeMore() {
    pending_.clear();
    pendingAt_ = 0;
    int fruitless = 0;  // packets of the stream since the last frame
    for (;;) {
      const int r = ff().avcodec_receive_frame(codec_, frame_);
      if (r == 0) {
        const bool ok = take(*frame_);
        ff().av_frame_unref(frame_);
        if (!ok) return stop(failure_);
        if (!pending_.empty()) return true;
        continue;
      }
      if (r == AVERROR_EOF) return stop(nothingFromAPipe());
      if (r != AVERROR(EAGAIN)) {  // a damaged frame is skipped, as players do
        if (++fruitless > kMaxFruitlessPackets) return stop("the audio data is damaged (FFmpeg: " + avError(r) + ")");
        continue;
      }
      if (stage_ == Stage::Draining) return stop(nothingFromAPipe());
      if (pastDeadline()) return stop("decoding took longer than " + seconds() + "; the file is damaged");
      const int got = ff().av_read_frame(format_, packet_);
      if (got == AVERROR_EXIT) return stop("decoding took longer than " + seconds() + "; the file is damaged");
      if (got < 0) {  // the end of the packets: the decoder gives what it still holds
        ff().avcodec_send_packet(codec_, nullptr);
        stage_ = Stage::Draining;
        continue;
      }
      if (packet_->stream_index == stream_) {
        ff().avcodec_send_packet(codec_, packet_);  // a packet it refuses is skipped, and counts as fruitless
        ++fruitless;
      }
      ff().av_packet_unref(packet_);
      if (fruitless > kMaxFruitlessPackets) return stop("no sound decodes from the audio data; the file is damaged");
    }
  }

  // Appends a frame's samples as interleaved floats.
  bool take(const AVFrame& f) {
    if (f.ch_layout.nb_channels != channels_ || f.sample_rate != rateHz_) {
      failure_ = "the audio changes its channels or rate within the file";
      return false;
    }
    const int n = f.nb_samples;
    if (n <= 0) return true;
    framesDecoded_ += n;
    pending_.resize(static_cast<std::size_t>(n) * channels_);
    const auto fmt = static_cast<AVSampleFormat>(f.format);
    const bool planar = ff().av_sample_fmt_is_planar(fmt);
    for (int c = 0; c < channels_; ++c) {
      const std::uint8_t* plane = f.extended_data[planar ? c : 0];
      const int step = planar ? 1 : channels_;
      const int first = planar ? 0 : c;
      float* to = pending_.data() + c;
      for (int i = 0; i < n; ++i) {
        const int k = first + i * step;
        float v = 0;
        switch (ff().av_get_packed_sample_fmt(fmt)) {
          case AV_SAMPLE_FMT_U8: v = (plane[k] - 128) / 128.0f; break;
          case AV_SAMPLE_FMT_S16: v = reinterpret_cast<const std::int16_t*>(plane)[k] / 32768.0f; break;
          case AV_SAMPLE_FMT_S32:
            v = static_cast<float>(reinterpret_cast<const std::int32_t*>(plane)[k] / 2147483648.0);
            break;
          case AV_SAMPLE_FMT_S64:
            v = static_cast<float>(static_cast<double>(reinterpret_cast<const std::int64_t*>(plane)[k]) /
                                   9223372036854775808.0);
            break;
          case AV_SAMPLE_FMT_FLT: v = reinterpret_cast<const float*>(plane)[k]; break;
          case AV_SAMPLE_FMT_DBL: v = static_cast<float>(reinterpret_cast<const double*>(plane)[k]); break;
          default:
            failure_ = "the decoder gives samples in a form Velmora does not read";
            pending_.clear();
            return false;
        }
        to[static_cast<std::size_t>(i) * channels_] = v;
      }
    }
    return true;
  }

  // A file whose index follows its samples (MP4 as most encoders write it)
  // gives nothing when it cannot be seeked: that is said, not taken as silence.
  std::string nothingFromAPipe() const {
    if (framesDecoded_ > 0 || !source_.unbounded) return {};
    return std::string(kind_->name) +
           " data that gives no sound from a pipe (its index may follow its samples); "
           "name the file instead";
  }

  bool stop(std::string why) {
    stage_ = Stage::Ended;
    failure_ = std::move(why);
    pending_.clear();
    pendingAt_ = 0;
    return false;
  }

  bool fail(std::string& why, std::string text) {
    why = std::move(text);
    return false;
  }

  void startClock() {
    deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit_));
  }
  bool pastDeadline() const { return Clock::now() > deadline_; }
  std::string seconds() const {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", limit_);
    return text;
  }

  static int interrupted(void* self) { return static_cast<FfmpegDecoder*>(self)->pastDeadline() ? 1 : 0; }

  static int refuseOtherFiles(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
  }

  static int readPacket(void* self, std::uint8_t* buf, int size) {
    auto& d = *static_cast<FfmpegDecoder*>(self);
    Source& s = d.source_;
    if (d.pastDeadline()) return AVERROR_EXIT;
    if (size <= 0) return 0;
    if (d.at_ >= s.size) return AVERROR_EOF;
    const std::int64_t want = std::min<std::int64_t>(size, s.size - d.at_);
    const std::int64_t got = s.readAt(buf, want, d.at_);
    if (s.readErrno) return AVERROR(EIO);
    if (got <= 0) return AVERROR_EOF;
    d.at_ += got;
    return static_cast<int>(got);
  }

  static std::int64_t seek(void* self, std::int64_t offset, int whence) {
    auto& d = *static_cast<FfmpegDecoder*>(self);
    const std::int64_t size = d.source_.size;
    if (whence & AVSEEK_SIZE) return size;
    whence &= ~AVSEEK_FORCE;
    std::int64_t base = 0;
    switch (whence) {
      case SEEK_SET: base = 0; break;
      case SEEK_CUR: base = d.at_; break;
      case SEEK_END: base = size; break;
      default: return -1;
    }
    if (offset < -base || offset > size - base) return -1;
    d.at_ = base + offset;
    return d.at_;
  }

  Source& source_;
  const FfmpegContainer* kind_ = nullptr;
  std::int64_t framesDecoded_ = 0;
  double limit_;
  Clock::time_point deadline_{};
  std::int64_t at_ = 0;  // the demuxer's read position in the source
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int stream_ = -1;
  int channels_ = 0;
  int rateHz_ = 0;
  enum class Stage { Demuxing, Draining, Ended } stage_ = Stage::Demuxing;
  std::vector<float> pending_;
  std::size_t pendingAt_ = 0;
};

}  // namespace

const FfmpegContainer* ffmpegContainerOf(const unsigned char* head, std::int64_t bytes) {
  if (bytes < 16) return nullptr;
  const auto at = [&](int offset, const char* magic) {
    return std::memcmp(head + offset, magic, std::strlen(magic)) == 0;
  };
  if (at(4, "ftyp") || at(4, "moov") || at(4, "mdat") || at(4, "wide") || at(4, "free") || at(4, "skip"))
    return &container("mov");
  if (head[0] == 0x1A && head[1] == 0x45 && head[2] == 0xDF && head[3] == 0xA3) return &container("matroska");
  static constexpr unsigned char kAsf[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                             0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  if (std::memcmp(head, kAsf, 16) == 0) return &container("asf");
  if (at(0, "wvpk")) return &container("wv");
  if (at(0, "MAC ")) return &container("ape");
  if (at(0, "RIFF") && at(8, "AVI ")) return &container("avi");
  // ADTS: a 12-bit sync word with the layer bits 00 (MPEG audio has 01 to 11 there).
  if (head[0] == 0xFF && (head[1] & 0xF6) == 0xF0) return &container("aac");
  if (at(0, "OggS")) return &container("ogg");
  return nullptr;
}

bool openFfmpeg(Source& source, const FfmpegContainer& kind, double timeLimitSeconds,
                std::unique_ptr<FrameDecoder>& out, StreamShape& shape, std::string& why) {
  if (!ff().missing.empty()) {
    why = std::string(kind.name) + " data, which this system cannot decode: " + ff().missing;
    return false;
  }
  setUpLibraries();
  auto decoder = std::make_unique<FfmpegDecoder>(source, timeLimitSeconds);
  StreamShape found;
  if (!decoder->open(kind, found, why)) return false;
  shape = found;
  out = std::move(decoder);
  return true;
}

}  // namespace velmora::ds::decoding
