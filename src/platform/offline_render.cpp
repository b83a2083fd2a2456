// The offline render: a sound file streamed through a sound buffer on an
// offline system, its effect chain set as the window sets it, mixed without
// clipping, and written in blocks.
//
//   SoundReader -> StreamSource -> voice (chain) -> mixer -> OfflineSystem::render -> Encoder -> OutputFile
//
// OutputFile decides how the output path is written (see offline_render.h);
// the temporary names it uses are listed where a signal handler can find
// them.
#include "platform/offline_render.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>

#include "platform/dsound.h"
#include "platform/platform_objects.h"
#include "platform/voice.h"
#include "platform/wave_file.h"

namespace velmora::ds {
namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kBlockFrames = 4096;  // frames per pull of the offline system
constexpr double kMp3CompressionLevel = 0.2;  // 0 best .. 1 smallest; VBR, LAME's -V 2

// ---- temporary names a signal must remove ----------------------------------------

constexpr int kTempSlots = 16;
constexpr std::size_t kTempPathMax = 4096;
std::atomic<bool> gTempUsed[kTempSlots];
char gTempPath[kTempSlots][kTempPathMax];

// Claims a slot for `path`; -1 when none is free or the path is too long.
int rememberTemp(const std::string& path) {
  if (path.size() >= kTempPathMax) return -1;
  for (int i = 0; i < kTempSlots; ++i) {
    bool expected = false;
    if (gTempUsed[i].compare_exchange_strong(expected, true)) {
      gTempPath[i][0] = '\0';
      std::atomic_signal_fence(std::memory_order_seq_cst);
      std::memcpy(gTempPath[i], path.c_str(), path.size() + 1);
      return i;
    }
  }
  return -1;
}

void forgetTemp(int& slot) {
  if (slot < 0) return;
  gTempPath[slot][0] = '\0';
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gTempUsed[slot].store(false);
  slot = -1;
}

void removeTemps() {
  for (int i = 0; i < kTempSlots; ++i)
    if (gTempUsed[i].load() && gTempPath[i][0]) ::unlink(gTempPath[i]);
}

extern "C" void removeTempsAndDie(int signal) {
  removeTemps();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// ---- words ---------------------------------------------------------------------------

std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// libsndfile's messages in the style of ours: a lower-case start, no full stop.
std::string lowerCase(const char* text) {
  std::string words = text ? text : "";
  while (!words.empty() && (words.back() == '.' || words.back() == '\n' || words.back() == ' ')) words.pop_back();
  if (words.rfind("Error : ", 0) == 0) words.erase(0, 8);
  if (!words.empty() && words[0] >= 'A' && words[0] <= 'Z' && !(words.size() > 1 && words[1] >= 'A' && words[1] <= 'Z'))
    words[0] = static_cast<char>(words[0] - 'A' + 'a');
  return words;
}

// The extension of the file a path names, lower case, with its dot (".wav");
// empty when its name has none (a leading dot starts no extension).
std::string extensionOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  std::string extension = name.substr(dot);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

// ---- the output path -------------------------------------------------------------------

// Where the rendered bytes go. A regular file is written under no name or a
// temporary one and only becomes the output at commit(); a device, a FIFO or
// standard output is written directly.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { discard(); }

  // Opens the place `path` names. `inputDev`/`inputIno` identify the input;
  // naming it is a usage error (exitCode 2).
  bool open(const std::string& path, std::uint64_t inputDev, std::uint64_t inputIno, RenderResult& result) {
    shown_ = path == "-" ? "standard output" : path;
    if (path == "-") {
      fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
      if (fd_ < 0) return fail(errno, result);
      struct stat st {};
      if (::fstat(fd_, &st) == 0 && st.st_dev == inputDev && st.st_ino == inputIno && S_ISREG(st.st_mode))
        return usage("OUTPUT is the input file", result);
      seekable_ = S_ISREG(st.st_mode) && ::lseek(fd_, 0, SEEK_CUR) == 0;
      return true;
    }
    target_ = resolveLinks(path);
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0) {
      if (st.st_dev == inputDev && st.st_ino == inputIno) return usage("OUTPUT is the input file", result);
      if (S_ISDIR(st.st_mode)) return failWith("it is a folder", result);
      if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
        fd_ = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return fail(errno, result);
        return true;
      }
      if (!S_ISREG(st.st_mode)) return failWith("not a regular file, character device or FIFO", result);
      keepMode_ = true;
      mode_ = st.st_mode & 07777;
    } else if (errno != ENOENT) {
      return fail(errno, result);
    }
    return openTemporary(result);
  }

  int fd() const { return fd_; }
  bool seekable() const { return seekable_; }
  const std::string& shown() const { return shown_; }

  // The bytes are all written: the output takes them (an old one goes only now).
  bool commit(RenderResult& result) {
    if (replacing_) {
      if (::fsync(fd_) != 0 && errno != EINVAL) return fail(errno, result);
      if (anonymous_ && !nameAnonymous(result)) return false;
      if (::rename(tempPath_.c_str(), target_.c_str()) != 0) return fail(errno, result);
      forgetTemp(tempSlot_);
      tempPath_.clear();
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return fail(errno, result);
    return true;
  }

  // A failed call on the output's path: ENOENT there means its folder is missing.
  bool fail(int error, RenderResult& result) const { return failWith(errnoWords(error, "folder"), result); }
  bool failWith(const std::string& why, RenderResult& result) const {
    result.exitCode = kExitFailed;
    result.message = "cannot write " + shown_ + ": " + why;
    return false;
  }

 private:
  static bool usage(const char* why, RenderResult& result) {
    result.exitCode = kExitUsage;
    result.message = why;
    return false;
  }

  // Follows symbolic links to the path that is finally written (which may
  // not exist yet), so that a link stays a link.
  static std::string resolveLinks(std::string path) {
    for (int hop = 0; hop < 40; ++hop) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
      std::string to(PATH_MAX, '\0');
      const ssize_t n = ::readlink(path.c_str(), to.data(), to.size());
      if (n <= 0) return path;
      to.resize(static_cast<std::size_t>(n));
      path = to[0] == '/' ? to : folderOf(path) + "/" + to;
    }
    return path;
  }

  bool openTemporary(RenderResult& result) {
    const std::string folder = folderOf(target_);
    const mode_t mode = keepMode_ ? mode_ : 0666;
#ifdef O_TMPFILE
    // VELMORA_RENDER_NAMED_TEMP=1 takes the named way everywhere (the tests
    // use it to see that a signal removes the named file).
    const char* named = std::getenv("VELMORA_RENDER_NAMED_TEMP");
    if (::access("/proc/self/fd", X_OK) == 0 && !(named && *named == '1')) {
      fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
      if (fd_ >= 0) {
        if (keepMode_) ::fchmod(fd_, mode_);
        anonymous_ = replacing_ = seekable_ = true;
        return true;
      }
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(errno, result);
    }
#endif
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return fail(errno, result);
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR, result);
    for (int attempt = 0; attempt < 100; ++attempt) {
      tempPath_ = temporaryName();
      tempSlot_ = rememberTemp(tempPath_);  // before the file exists
      fd_ = ::open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd_ >= 0) break;
      const int error = errno;
      forgetTemp(tempSlot_);
      tempPath_.clear();
      if (error != EEXIST) return fail(error, result);
    }
    if (fd_ < 0) return fail(EEXIST, result);
    if (keepMode_) ::fchmod(fd_, mode_);
    replacing_ = seekable_ = true;
    return true;
  }

  std::string temporaryName() const {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    char tail[32];
    std::snprintf(tail, sizeof tail, ".%08x%02x", random(), counter++ & 0xFF);
    return target_ + tail;
  }

  // An unnamed file gets a temporary name in the folder, to be renamed.
  bool nameAnonymous(RenderResult& result) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < 100; ++attempt) {
      tempPath_ = temporaryName();
      tempSlot_ = rememberTemp(tempPath_);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tempPath_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        anonymous_ = false;
        return true;
      }
      const int error = errno;
      forgetTemp(tempSlot_);
      tempPath_.clear();
      if (error != EEXIST) return fail(error, result);
    }
    return fail(EEXIST, result);
  }

  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
    tempPath_.clear();
    forgetTemp(tempSlot_);
  }

  std::string shown_, target_, tempPath_;
  int fd_ = -1;
  int tempSlot_ = -1;
  bool seekable_ = false;
  bool replacing_ = false;  // a regular file: written aside, renamed at commit
  bool anonymous_ = false;  // O_TMPFILE: no name yet
  bool keepMode_ = false;
  mode_t mode_ = 0;
};

// ---- encoders --------------------------------------------------------------------------

bool writeAll(int fd, const void* data, std::size_t bytes, int& error) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (bytes > 0) {
    const ssize_t n = ::write(fd, p, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      return false;
    }
    p += n;
    bytes -= static_cast<std::size_t>(n);
  }
  return true;
}

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Interleaved frames; integer formats clip what does not fit and count it.
  virtual bool write(const float* samples, std::int64_t frames, std::string& error) = 0;
  virtual bool finish(std::string& error) = 0;
  std::int64_t clipped = 0;
};

// Integer sample of `bits` for x (full scale 1.0 = 2^(bits-1)); counts clipping.
inline std::int32_t toInteger(float x, int bits, std::int64_t& clipped) {
  const double scale = std::ldexp(1.0, bits - 1);
  double v = std::nearbyint(static_cast<double>(x) * scale);
  if (!(v == v)) v = 0;  // NaN
  if (v > scale - 1) {
    ++clipped;
    v = scale - 1;
  } else if (v < -scale) {
    ++clipped;
    v = -scale;
  }
  return static_cast<std::int32_t>(v);
}

// WAV written here: PCM 16/24/32 or float 32. A JUNK chunk keeps room for an
// RF64 header, which a seekable output gets when the data pass 4 GiB; an
// output that cannot seek gets the final sizes when they are known at the
// start, otherwise 0xFFFFFFFF ("to the end").
class WavEncoder final : public Encoder {
 public:
  WavEncoder(int fd, bool seekable, int rateHz, int channels, int bits, bool isFloat, std::int64_t knownFrames)
      : fd_(fd), seekable_(seekable), channels_(channels), bits_(bits), float_(isFloat) {
    const int blockAlign = channels * bits / 8;
    frameBytes_ = blockAlign;
    const std::uint64_t known = knownFrames >= 0 ? static_cast<std::uint64_t>(knownFrames) * blockAlign : ~0ull;
    header_ = makeHeader(rateHz, known);
  }

  bool start(std::string& error) { return put(header_.data(), header_.size(), error); }

  bool write(const float* samples, std::int64_t frames, std::string& error) override {
    const std::size_t n = static_cast<std::size_t>(frames) * channels_;
    bytes_.resize(n * (bits_ / 8));
    unsigned char* out = bytes_.data();
    if (float_) {
      std::memcpy(out, samples, n * 4);  // little-endian hosts only (checked at compile time)
    } else {
      const int b = bits_ / 8;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t v = static_cast<std::uint32_t>(toInteger(samples[i], bits_, clipped));
        for (int k = 0; k < b; ++k) out[i * b + k] = static_cast<unsigned char>(v >> (8 * k));
      }
    }
    dataBytes_ += bytes_.size();
    return put(out, bytes_.size(), error);
  }

  bool finish(std::string& error) override {
    if (dataBytes_ & 1) {
      const unsigned char pad = 0;
      if (!put(&pad, 1, error)) return false;
    }
    if (!seekable_) return true;
    const std::uint64_t riff = header_.size() - 8 + dataBytes_ + (dataBytes_ & 1);
    std::vector<unsigned char> h = header_;
    const std::uint64_t frames = dataBytes_ / frameBytes_;
    if (factAt_) set32(h, factAt_, frames <= 0xFFFFFFFFull ? static_cast<std::uint32_t>(frames) : 0xFFFFFFFF);
    if (riff <= 0xFFFFFFFFull) {
      set32(h, 4, static_cast<std::uint32_t>(riff));
      set32(h, h.size() - 4, static_cast<std::uint32_t>(dataBytes_));
    } else {
      std::memcpy(h.data(), "RF64", 4);
      set32(h, 4, 0xFFFFFFFF);
      std::memcpy(h.data() + 12, "ds64", 4);
      set64(h, 20, riff);
      set64(h, 28, dataBytes_);
      set64(h, 36, frames);
      set32(h, 44, 0);
      set32(h, h.size() - 4, 0xFFFFFFFF);
    }
    if (::pwrite(fd_, h.data(), h.size(), 0) != static_cast<ssize_t>(h.size())) {
      error = errnoWords(errno);
      return false;
    }
    return true;
  }

 private:
  static void set32(std::vector<unsigned char>& h, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) h[at + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  static void set64(std::vector<unsigned char>& h, std::size_t at, std::uint64_t v) {
    for (int k = 0; k < 8; ++k) h[at + k] = static_cast<unsigned char>(v >> (8 * k));
  }

  // RIFF, JUNK (room for ds64), fmt (18 bytes), fact for float, data.
  std::vector<unsigned char> makeHeader(int rateHz, std::uint64_t dataBytes) const {
    std::vector<unsigned char> h;
    h.reserve(96);
    const auto id = [&](const char* text) {
      for (int k = 0; k < 4; ++k) h.push_back(static_cast<unsigned char>(text[k]));
    };
    const auto u32 = [&](std::uint32_t v) {
      for (int k = 0; k < 4; ++k) h.push_back(static_cast<unsigned char>(v >> (8 * k)));
    };
    const auto u16 = [&](unsigned v) {
      h.push_back(static_cast<unsigned char>(v));
      h.push_back(static_cast<unsigned char>(v >> 8));
    };
    const std::uint32_t blockAlign = static_cast<std::uint32_t>(channels_ * bits_ / 8);
    const std::uint64_t frames = dataBytes == ~0ull ? 0 : dataBytes / blockAlign;
    id("RIFF");
    u32(0);
    id("WAVE");
    id("JUNK");
    u32(28);
    h.resize(h.size() + 28, 0);
    id("fmt ");
    u32(18);
    u16(float_ ? 3 : 1);
    u16(static_cast<unsigned>(channels_));
    u32(static_cast<std::uint32_t>(rateHz));
    u32(static_cast<std::uint32_t>(rateHz) * blockAlign);
    u16(blockAlign);
    u16(static_cast<unsigned>(bits_));
    u16(0);
    if (float_) {
      id("fact");
      u32(4);
      factAt_ = h.size();
      u32(frames <= 0xFFFFFFFFull ? static_cast<std::uint32_t>(frames) : 0xFFFFFFFF);
    }
    id("data");
    u32(0);
    const std::uint64_t riff = h.size() - 8 + dataBytes + (dataBytes & 1);
    const bool fits = dataBytes != ~0ull && riff <= 0xFFFFFFFFull;
    set32(h, 4, fits ? static_cast<std::uint32_t>(riff) : 0xFFFFFFFF);
    set32(h, h.size() - 4, fits ? static_cast<std::uint32_t>(dataBytes) : 0xFFFFFFFF);
    return h;
  }

  bool put(const void* data, std::size_t n, std::string& error) {
    int e = 0;
    if (writeAll(fd_, data, n, e)) return true;
    error = errnoWords(e);
    return false;
  }

  int fd_;
  bool seekable_;
  int channels_, bits_;
  bool float_;
  int frameBytes_ = 1;
  mutable std::size_t factAt_ = 0;
  std::vector<unsigned char> header_;
  std::vector<unsigned char> bytes_;
  std::uint64_t dataBytes_ = 0;
};

static_assert(std::endian::native == std::endian::little, "the WAV writer copies floats as they are");

// FLAC and Ogg Vorbis through libsndfile, writing to the output's descriptor
// through virtual calls (so that a pipe or a device works as well as a file).
class SndfileEncoder final : public Encoder {
 public:
  SndfileEncoder(int fd, bool seekable, int bits) : bits_(bits) {
    io_.fd = fd;
    io_.seekable = seekable;
  }
  ~SndfileEncoder() override {
    if (file_) sf_close(file_);
  }

  bool start(int format, int rateHz, int channels, std::string& error) {
    SF_INFO info{};
    info.samplerate = rateHz;
    info.channels = channels;
    info.format = format;
    channels_ = channels;
    SF_VIRTUAL_IO vio{&Io::length, &Io::seek, &Io::read, &Io::write, &Io::tell};
    file_ = sf_open_virtual(&vio, SFM_WRITE, &info, &io_);
    if (!file_) {
      error = io_.error ? errnoWords(io_.error) : lowerCase(sf_strerror(nullptr));
      return false;
    }
    // MP3: variable bit rate at LAME's quality 2, about 170 kbps for stereo
    // music (libsndfile's own default, quality 4 or so, gives about 135).
    // Vorbis and Opus keep libsndfile's defaults, about 110 and 120 kbps.
    if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
      double level = kMp3CompressionLevel;
      sf_command(file_, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
    }
    return true;
  }

  bool write(const float* samples, std::int64_t frames, std::string& error) override {
    sf_count_t written = 0;
    if (bits_ == 0) {
      written = sf_writef_float(file_, samples, frames);
    } else {
      const std::size_t n = static_cast<std::size_t>(frames) * channels_;
      ints_.resize(n);
      for (std::size_t i = 0; i < n; ++i)
        ints_[i] = static_cast<int>(static_cast<std::uint32_t>(toInteger(samples[i], bits_, clipped)) << (32 - bits_));
      written = sf_writef_int(file_, ints_.data(), frames);
    }
    if (written == frames) return true;
    error = io_.error ? errnoWords(io_.error) : lowerCase(sf_strerror(file_));
    return false;
  }

  bool finish(std::string& error) override {
    const int closed = sf_close(file_);
    file_ = nullptr;
    if (io_.error) {
      error = errnoWords(io_.error);
      return false;
    }
    if (closed != 0) {
      error = lowerCase(sf_error_number(closed));
      return false;
    }
    return true;
  }

 private:
  struct Io {
    int fd = -1;
    bool seekable = false;
    sf_count_t position = 0, end = 0;
    int error = 0;
    static Io& of(void* p) { return *static_cast<Io*>(p); }
    static sf_count_t length(void* p) { return of(p).end; }
    static sf_count_t tell(void* p) { return of(p).position; }
    static sf_count_t read(void*, sf_count_t, void*) { return 0; }
    static sf_count_t seek(sf_count_t offset, int whence, void* p) {
      Io& io = of(p);
      const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? io.position : io.end;
      const sf_count_t to = base + offset;
      if (to == io.position) return to;
      if (!io.seekable || to < 0 || ::lseek(io.fd, to, SEEK_SET) < 0) return -1;
      io.position = to;
      return to;
    }
    static sf_count_t write(const void* data, sf_count_t count, void* p) {
      Io& io = of(p);
      if (io.error) return 0;
      int e = 0;
      if (!writeAll(io.fd, data, static_cast<std::size_t>(count), e)) {
        io.error = e;
        return 0;
      }
      io.position += count;
      io.end = std::max(io.end, io.position);
      return count;
    }
  };

  Io io_;
  SNDFILE* file_ = nullptr;
  int bits_;
  int channels_ = 1;
  std::vector<int> ints_;
};

// ---- the input as a stream ---------------------------------------------------------------

// The input, then silence for as long as the render goes on: the voice
// never reaches the end of its sound, so the chain rings on into the tail
// (OutputEnd decides where the output stops), not by the voice's own
// ringing-out rule for a play that has ended.
class ReaderStream final : public engine::StreamSource {
 public:
  explicit ReaderStream(SoundReader& reader) : reader_(reader) {}
  int read(float* out, int frames) override {
    int got = 0;
    if (!ended_) {
      got = static_cast<int>(reader_.read(out, frames));
      framesRead_ += got;
      if (got < frames) ended_ = true;
    }
    const int channels = reader_.channels();
    std::fill(out + static_cast<std::ptrdiff_t>(got) * channels, out + static_cast<std::ptrdiff_t>(frames) * channels,
              0.0f);
    return frames;
  }
  bool ended() const { return ended_; }
  std::int64_t framesRead() const { return framesRead_; }

 private:
  SoundReader& reader_;
  std::int64_t framesRead_ = 0;
  bool ended_ = false;
};

// ---- where the output ends ---------------------------------------------------------------

// Decides, block by block, how many frames of the render the output keeps.
//
//   Input -> Tail   the input has ended (inside the block just seen)
//   Tail  -> Done   a fixed tail: the block reaches its end;
//                   until silent: the output has been quiet for the
//                   look-ahead since its last sound, or the longest tail is
//                   reached
//
// Until silent, the output ends kSilentHoldMs after its last sample at or
// above kSilentDbfs; the frames after that are rendered (so that a sound an
// effect still holds can come back) but kept only once sound comes back.
class OutputEnd {
 public:
  enum class State { Input, Tail, Done };

  OutputEnd(const RenderRequest& request, int rateHz)
      : fixed_(request.tail == TailKind::Fixed),
        tailFrames_(fixed_ ? std::llround(request.tailMs * rateHz / 1000.0) : 0),
        holdFrames_(std::llround(kSilentHoldMs * rateHz / 1000.0)),
        lookAheadFrames_(std::llround(kSilentLookAheadMs * rateHz / 1000.0)),
        maxSilentTailFrames_(std::llround(kMaxSilentTailMs * rateHz / 1000.0)),
        quiet_(static_cast<float>(std::pow(10.0, kSilentDbfs / 20.0))) {}

  State state() const { return state_; }
  // Frames from the start of the output that it certainly keeps.
  std::int64_t keptUpTo() const { return keptUpTo_; }

  // The next `frames` frames of the render; `inputEnded` and `inputFrames`
  // as the stream says after rendering them.
  void see(const float* samples, std::int64_t frames, int channels, bool inputEnded, std::int64_t inputFrames) {
    for (std::int64_t i = 0; i < frames; ++i)
      for (int c = 0; c < channels; ++c)
        if (!(std::fabs(samples[i * channels + c]) < quiet_)) lastSoundEnd_ = seen_ + i + 1;
    seen_ += frames;
    if (state_ == State::Input && inputEnded) state_ = State::Tail;
    if (state_ == State::Input) {
      keptUpTo_ = seen_;
      return;
    }
    if (state_ != State::Tail) return;
    if (fixed_) {
      keptUpTo_ = inputFrames + tailFrames_;
      if (seen_ >= keptUpTo_) state_ = State::Done;
      return;
    }
    const std::int64_t longest = inputFrames + maxSilentTailFrames_;
    keptUpTo_ = std::clamp(lastSoundEnd_ + holdFrames_, inputFrames, longest);
    if (seen_ >= std::min(lastSoundEnd_ + lookAheadFrames_, longest)) state_ = State::Done;
  }

 private:
  bool fixed_;
  std::int64_t tailFrames_, holdFrames_, lookAheadFrames_, maxSilentTailFrames_;
  float quiet_;  // kSilentDbfs as a sample value
  State state_ = State::Input;
  std::int64_t seen_ = 0, keptUpTo_ = 0;
  std::int64_t lastSoundEnd_ = 0;  // the frame after the last one with a sample at or above quiet_
};

// ---- the job ---------------------------------------------------------------------------

struct Job {
  const RenderRequest& request;
  RenderResult result;

  bool failed(int code, std::string message) {
    result.exitCode = code;
    result.message = std::move(message);
    return false;
  }
  bool failedStep(const Status& status, const std::string& step) {
    if (status.ok()) return false;
    failed(kExitFailed,
           step + " failed: " + resultName(status.code) + (status.reason.empty() ? "" : " (" + status.reason + ")"));
    return true;
  }
};

struct OutputKind {
  RenderFormat format;
  int bits;
};

// The sound file libsndfile writes for a compressed format.
int sndfileFormat(RenderFormat format, int bits) {
  switch (format) {
    case RenderFormat::Flac: return SF_FORMAT_FLAC | (bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
    case RenderFormat::Ogg: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    case RenderFormat::Opus: return SF_FORMAT_OGG | SF_FORMAT_OPUS;
    case RenderFormat::Mp3: return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    case RenderFormat::Auto:
    case RenderFormat::Wav: break;
  }
  return 0;
}

bool chooseOutput(const RenderRequest& request, OutputKind& kind, std::string& error) {
  kind.format = request.format;
  if (kind.format == RenderFormat::Auto) {
    const std::string extension = extensionOf(request.output);
    kind.format = RenderFormat::Wav;  // standard output, a device, a FIFO, a name without an extension
    if (request.output != "-" && !extension.empty()) {
      const OutputType* type = nullptr;
      for (const OutputType& t : outputTypes())
        if (extension == t.extension) type = &t;
      if (!type || !canWrite(type->format)) {
        std::vector<std::string> known;
        for (const OutputType& t : outputTypes())
          if (canWrite(t.format)) known.push_back(t.extension);
        std::string list;
        for (std::size_t i = 0; i < known.size(); ++i)
          list += (i == 0 ? "" : i + 1 == known.size() ? " and " : ", ") + known[i];
        error = "cannot write " + extension + " files" + (type ? " (this libsndfile has no encoder for them)" : "") +
                "; it writes " + list;
        return false;
      }
      kind.format = type->format;
    }
  }
  if (!canWrite(kind.format)) {
    error = std::string(formatName(kind.format)) + " output is not possible: this libsndfile has no encoder for it";
    return false;
  }
  kind.bits = request.bits;
  switch (kind.format) {
    case RenderFormat::Wav:
      if (kind.bits == 0) kind.bits = 32;
      if (kind.bits != 16 && kind.bits != 24 && kind.bits != 32) {
        error = "WAV output takes 16, 24 or 32 bits, not " + std::to_string(kind.bits);
        return false;
      }
      return true;
    case RenderFormat::Flac:
      if (kind.bits == 0) kind.bits = 24;
      if (kind.bits != 16 && kind.bits != 24) {
        error = "FLAC output takes 16 or 24 bits, not " + std::to_string(kind.bits);
        return false;
      }
      return true;
    case RenderFormat::Ogg:
    case RenderFormat::Opus:
    case RenderFormat::Mp3:
      if (kind.bits != 0) {
        error = std::string(formatName(kind.format)) + " output has no bit depth to set";
        return false;
      }
      return true;
    case RenderFormat::Auto: break;
  }
  return false;
}

// The rate of the output: the input's, unless the format cannot take it;
// then the nearest rate of the same family it takes (the engine converts).
int outputRate(RenderFormat format, int inputRate) {
  const auto takes = [inputRate](std::initializer_list<int> rates) {
    return std::find(rates.begin(), rates.end(), inputRate) != rates.end();
  };
  switch (format) {
    case RenderFormat::Opus:
      if (takes({8000, 12000, 16000, 24000, 48000})) return inputRate;
      return 48000;
    case RenderFormat::Mp3:
      if (takes({8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000})) return inputRate;
      return inputRate % 11025 == 0 ? 44100 : 48000;
    default: return inputRate;
  }
}

// Builds the chain on the buffer and hands each effect its record, noting
// every value the effect clamped.
bool setupChain(Job& job, DirectSoundSecondaryBuffer8& buffer, int sampleRate) {
  const auto& effects = job.request.effects;
  const auto count = static_cast<std::int32_t>(effects.size());
  if (count == 0) return true;
  std::vector<EffectDescriptor> descriptors(count);
  std::vector<std::int32_t> results(count, 0);
  for (int i = 0; i < count; ++i) descriptors[i] = EffectDescriptor{0, 0, effects[i].effect->classId, 0, 0};
  if (job.failedStep(buffer.SetFX(count, descriptors.data(), results.data()), "SetFX")) {
    for (int i = 0; i < count; ++i)
      job.result.message += std::string("\n  ") + effects[i].effect->name + ": result " + std::to_string(results[i]);
    return false;
  }
  int seen[dsp::kFxKindCount] = {};
  for (const RenderEffect& r : effects) {
    const std::int32_t index = seen[static_cast<int>(r.effect->kind)]++;
    std::shared_ptr<DirectSoundFX> fx;
    const std::string name = std::string(r.effect->name) + " #" + std::to_string(index + 1);
    if (job.failedStep(buffer.GetObjectInPath(r.effect->classId, index, r.effect->iid, fx), "GetObjectInPath " + name))
      return false;
    const Status set = fx->SetAllParameters(r.record.bytes.data(), r.effect->recordSize);
    if (job.failedStep(set, "SetAllParameters " + name)) return false;
    if (set.code == S_ADJUSTED) {
      std::vector<std::string> adjusted;
      dsp::AnyRecord held;
      acceptRecord(*r.effect, r.record.bytes.data(), held.bytes.data(), sampleRate, &adjusted);
      for (const std::string& line : adjusted) job.result.notes.push_back(std::string(r.effect->name) + ": " + line);
    }
  }
  return true;
}

bool run(Job& job, const std::function<bool(const RenderProgress&)>& progress) {
  const RenderRequest& request = job.request;
  OutputKind kind{};
  if (std::string why; !chooseOutput(request, kind, why)) return job.failed(kExitUsage, why);
  for (const RenderEffect& r : request.effects)
    if (!r.effect) return job.failed(kExitUsage, "an effect without a kind");
  if (request.output.empty()) return job.failed(kExitUsage, "no output file named");
  if (request.tail == TailKind::Fixed && !(request.tailMs >= 0 && request.tailMs <= kMaxTailMs))
    return job.failed(kExitUsage, "the tail is 0 to 3600000 ms");

  // Refused values (non-finite, an enumerated field outside its set) end the job before anything is
  // opened or written; what is refused does not depend on the rate (only what is clamped does).
  for (const RenderEffect& r : request.effects) {
    dsp::AnyRecord held;
    const Status s = acceptRecord(*r.effect, r.record.bytes.data(), held.bytes.data(), 48000);
    if (s.failed()) return job.failed(kExitUsage, std::string(r.effect->name) + ": " + s.reason);
  }

  std::unique_ptr<SoundReader> reader;
  if (const Status s = SoundReader::open(request.input, reader); s.failed())
    return job.failed(kExitFailed, s.reason.empty() ? "cannot read " + request.input : s.reason);
  const int rate = reader->sampleRate();  // of the input, and of the chain
  const int channels = reader->channels();
  const int outRate = outputRate(kind.format, rate);
  // Input frames as output frames (the same number unless the format takes another rate).
  const auto asOutput = [rate, outRate](std::int64_t frames) {
    return rate == outRate ? frames : std::llround(static_cast<double>(frames) * outRate / rate);
  };

  OutputFile output;
  if (!output.open(request.output, reader->device(), reader->inode(), job.result)) return false;

  // The output's header gives a length only for a fixed tail after an input whose length is exact;
  // progress goes by the estimate.
  const bool fixed = request.tail == TailKind::Fixed;
  const std::int64_t tailFrames = fixed ? std::llround(request.tailMs * outRate / 1000.0) : 0;
  const std::int64_t knownTotal = fixed && reader->frames() >= 0 ? asOutput(reader->frames()) + tailFrames : -1;
  const std::int64_t progressTotal =
      reader->framesHint() >= 0 ? asOutput(reader->framesHint()) + tailFrames : -1;
  if (!reader->layoutNote().empty()) job.result.notes.push_back(reader->layoutNote());

  std::unique_ptr<Encoder> encoder;
  std::string error;
  if (kind.format == RenderFormat::Wav) {
    auto wav = std::make_unique<WavEncoder>(output.fd(), output.seekable(), outRate, channels, kind.bits,
                                            kind.bits == 32, knownTotal);
    if (!wav->start(error)) return output.failWith(error, job.result);
    encoder = std::move(wav);
  } else {
    const int bits = kind.format == RenderFormat::Flac ? kind.bits : 0;  // the lossy codecs take floats
    auto snd = std::make_unique<SndfileEncoder>(output.fd(), output.seekable(), bits);
    if (!snd->start(sndfileFormat(kind.format, kind.bits), outRate, channels, error))
      return output.failWith(error, job.result);
    encoder = std::move(snd);
  }

  // The engine: an offline system at the output's rate (the file's, so no
  // conversion, unless the format takes another), not clipping.
  OfflineSystem::Options systemOptions;
  systemOptions.sampleRate = outRate;
  systemOptions.clip = false;
  auto offline = std::make_shared<OfflineSystem>(systemOptions);
  std::shared_ptr<DirectX8> root;
  std::shared_ptr<DirectSoundEnum8> devices;
  std::string guid;
  std::shared_ptr<DirectSound8> device;
  std::shared_ptr<DirectSoundSecondaryBuffer8> buffer;
  if (job.failedStep(createDirectX8(root, offline), "createDirectX8") ||
      job.failedStep(root->GetDSEnum(devices), "GetDSEnum") || job.failedStep(devices->GetGuid(1, guid), "GetGuid") ||
      job.failedStep(root->DirectSoundCreate(guid, device), "DirectSoundCreate"))
    return false;
  BufferDescription desc{};
  desc.lFlags = DSBCAPS_CTRLFX | DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPAN;
  auto stream = std::make_unique<ReaderStream>(*reader);
  ReaderStream& source = *stream;
  if (job.failedStep(createStreamBuffer(*device, std::move(stream), reader->format(), desc, buffer),
                     "creating the sound buffer"))
    return false;
  if (!setupChain(job, *buffer, rate)) return false;
  if (job.failedStep(buffer->Play(0), "Play")) return false;

  // Renders until the output's end is decided; frames past the input's end
  // wait in `pending` until they are known to be kept (OutputEnd).
  std::vector<float> stereo(2 * static_cast<std::size_t>(kBlockFrames));
  std::vector<float> frames(static_cast<std::size_t>(channels) * kBlockFrames);
  std::vector<float> pending;
  OutputEnd end(request, outRate);
  std::int64_t rendered = 0, written = 0;
  RenderProgress at{0, progressTotal, outRate};
  while (end.state() != OutputEnd::State::Done) {
    offline->render(stereo.data(), kBlockFrames);
    if (!reader->error().empty()) return job.failed(kExitFailed, reader->error());
    if (source.ended() && source.framesRead() == 0)
      return job.failed(kExitFailed,
                        (request.input == "-" ? std::string("standard input") : request.input) + ": no sample data");
    for (int i = 0; i < kBlockFrames; ++i)
      for (int c = 0; c < channels; ++c) frames[i * channels + c] = stereo[2 * i + c];
    end.see(frames.data(), kBlockFrames, channels, source.ended(), asOutput(source.framesRead()));
    rendered += kBlockFrames;
    pending.insert(pending.end(), frames.begin(), frames.end());
    const std::int64_t keep = std::min(end.keptUpTo(), rendered) - written;
    if (keep > 0) {
      if (!encoder->write(pending.data(), keep, error)) return output.failWith(error, job.result);
      pending.erase(pending.begin(), pending.begin() + keep * channels);
      written += keep;
    }
    at.framesDone = written;
    if (progress && !progress(at)) return job.failed(kExitFailed, kRenderCancelled);
  }
  if (!encoder->finish(error)) return output.failWith(error, job.result);
  job.result.clippedSamples = encoder->clipped;
  if (!output.commit(job.result)) return false;
  if (encoder->clipped > 0)
    job.result.notes.push_back(std::to_string(encoder->clipped) + " samples clipped at full scale");
  return true;
}

}  // namespace

RenderResult renderFile(const RenderRequest& request, const std::function<bool(const RenderProgress&)>& progress) {
  Job job{request, {}};
  try {
    run(job, progress);
  } catch (const std::bad_alloc&) {
    job.result = RenderResult{};
    job.result.exitCode = kExitFailed;
    job.result.message = "out of memory";
  }
  return job.result;
}

bool writeWholeFile(const std::string& path, std::string_view bytes, std::string& error) {
  RenderResult result;
  OutputFile output;
  int e = 0;
  bool done = output.open(path, 0, 0, result);
  if (done && !writeAll(output.fd(), bytes.data(), bytes.size(), e)) done = output.fail(e, result);
  if (done) done = output.commit(result);
  if (!done) error = result.message;
  return done;
}

std::span<const OutputType> outputTypes() {
  static constexpr OutputType kTypes[] = {
      {".wav", RenderFormat::Wav},  {".wave", RenderFormat::Wav}, {".flac", RenderFormat::Flac},
      {".ogg", RenderFormat::Ogg},  {".oga", RenderFormat::Ogg},  {".opus", RenderFormat::Opus},
      {".mp3", RenderFormat::Mp3},
  };
  return kTypes;
}

bool canWrite(RenderFormat format) {
  if (format == RenderFormat::Wav || format == RenderFormat::Auto) return true;  // written here
  SF_INFO probe{};
  probe.samplerate = 48000;
  probe.channels = 2;
  probe.format = sndfileFormat(format, 24);
  return sf_format_check(&probe) != 0;
}

const char* formatName(RenderFormat format) {
  switch (format) {
    case RenderFormat::Wav: return "WAV";
    case RenderFormat::Flac: return "FLAC";
    case RenderFormat::Ogg: return "Ogg Vorbis";
    case RenderFormat::Opus: return "Opus";
    case RenderFormat::Mp3: return "MP3";
    case RenderFormat::Auto: break;
  }
  return "the output's";
}

void removeRenderTempFiles() { removeTemps(); }

void removeTempFilesOnSignals() {
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction now {};
    if (::sigaction(s, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;  // ignored stays ignored
    struct sigaction act {};
    act.sa_handler = removeTempsAndDie;
    sigemptyset(&act.sa_mask);
    ::sigaction(s, &act, nullptr);
  }
}

}  // namespace velmora::ds
