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

// ---- temporary names a signal must remove ----------------------------------------

constexpr int kTempSlots = 16;
constexpr std::size_t kTempPathMax = 4096;
// The names sit in fixed arrays guarded by atomic flags, so that a signal handler can walk them
// without allocating memory or taking a lock.
std::atomic<bool> gTempUsed[kTempSlots];
char gTempPath[kTempSlots][kTempPathMax];

// Claims a slot for `path`; -1 when none is free or the path is too long.
int rememberTemp(const std::string& path) {
  // The terminating zero needs room too: a path of 4095 bytes fits, one of 4096 does not.
  if (path.size() >= kTempPathMax) return -1;
  for (int i = 0; i < kTempSlots; ++i) {
    bool expected = false;
    if (gTempUsed[i].compare_exchange_strong(expected, true)) {
      // The flag is up before the name is written, so an empty first byte marks a claimed slot
      // without a name yet, which removeTemps() skips.
      gTempPath[i][0] = '\0';
      std::atomic_signal_fence(std::memory_order_seq_cst);
      std::memcpy(gTempPath[i], path.c_str(), path.size() + 1);
      return i;
    }
  }
  return -1;
}

// Empties the name before giving the slot back, the reverse of the order in rememberTemp(). The
// slot number becomes -1, so a second call, such as discard() after commit(), does nothing.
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
  // With the default action restored, raising the signal again ends the process by that signal, so
  // its parent sees a death by signal and not an ordinary exit code.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// ---- words ---------------------------------------------------------------------------

std::string errnoWords(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return "no such folder";
    case EACCES:
    case EPERM:
    case EROFS: return "permission denied";
    case ENOSPC: return "No space left on device";
    default: break;
  }
  return std::generic_category().message(error);
}

// The folder a path lies in: "a.wav" gives ".", "/a.wav" gives "/" and "out/a.wav" gives "out".
std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Only the text is folded to lower case, so tail must be given in lower case: "SONG.FLAC" ends
// with ".flac", but nothing ends with ".FLAC".
bool endsWith(const std::string& text, const char* tail) {
  const std::size_t n = std::strlen(tail);
  if (text.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != tail[i]) return false;
  return true;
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
      // Works on a duplicate, so that commit() and discard() can close fd_ and leave the process's
      // own standard output open.
      fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
      if (fd_ < 0) return fail(errno, result);
      struct stat st {};
      if (::fstat(fd_, &st) == 0 && st.st_dev == inputDev && st.st_ino == inputIno && S_ISREG(st.st_mode))
        return usage("OUTPUT is the input file", result);
      // finish() rewrites the header at absolute offset 0. A regular file that already holds
      // earlier output stands at a later offset and counts as not seekable, or that output would
      // be overwritten.
      seekable_ = S_ISREG(st.st_mode) && ::lseek(fd_, 0, SEEK_CUR) == 0;
      return true;
    }
    target_ = resolveLinks(path);
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0) {
      // Device and inode are compared instead of the paths, so a hard link to the input or another
      // spelling of its path is caught as well.
      if (st.st_dev == inputDev && st.st_ino == inputIno) return usage("OUTPUT is the input file", result);
      if (S_ISDIR(st.st_mode)) return failWith("it is a folder", result);
      if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
        // Opening a FIFO waits here until something opens it for reading, and O_NOCTTY keeps a
        // terminal from becoming the controlling one. seekable_ stays false, so the encoders never
        // go back to patch a header.
        fd_ = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return fail(errno, result);
        return true;
      }
      if (!S_ISREG(st.st_mode)) return failWith("not a regular file, character device or FIFO", result);
      // The output will be a new file under the old name, so the old permission bits are noted
      // here and put on the new file in openTemporary().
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
    // The order matters: the bytes are synced to disk, an unnamed file gets its temporary name,
    // and the rename swaps it in as one step. Renaming before the sync could leave the output's
    // name on an incomplete file after a crash. EINVAL is let through, as it means the descriptor
    // cannot be synced at all.
    if (replacing_) {
      if (::fsync(fd_) != 0 && errno != EINVAL) return fail(errno, result);
      if (anonymous_ && !nameAnonymous(result)) return false;
      if (::rename(tempPath_.c_str(), target_.c_str()) != 0) return fail(errno, result);
      // The temporary name no longer exists after the rename. Forgetting it keeps discard() and
      // the signal handler from unlinking a file that might take the same name later.
      forgetTemp(tempSlot_);
      tempPath_.clear();
    }
    const int fd = fd_;
    // Cleared before close(), so that discard() cannot close the same number again, which by then
    // may belong to another file. EINTR is not counted as a failure, since Linux has released the
    // descriptor by then.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return fail(errno, result);
    return true;
  }

  bool fail(int error, RenderResult& result) const { return failWith(errnoWords(error), result); }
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
    // The limit on hops ends a circle of links. A path that does not exist is returned as it is,
    // so a dangling link gets its target created.
    for (int hop = 0; hop < 40; ++hop) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
      std::string to(PATH_MAX, '\0');
      const ssize_t n = ::readlink(path.c_str(), to.data(), to.size());
      if (n <= 0) return path;
      to.resize(static_cast<std::size_t>(n));
      // A relative target counts from the folder of the link: "out/a.wav" pointing to "b.wav"
      // gives "out/b.wav".
      path = to[0] == '/' ? to : folderOf(path) + "/" + to;
    }
    return path;
  }

  bool openTemporary(RenderResult& result) {
    const std::string folder = folderOf(target_);
    // A new file asks for 0666 and lets the umask narrow it. The umask would narrow the kept mode
    // too, which is why fchmod() sets that one again after the open.
    const mode_t mode = keepMode_ ? mode_ : 0666;
#ifdef O_TMPFILE
    // VELMORA_RENDER_NAMED_TEMP=1 takes the named way everywhere (the tests
    // use it to see that a signal removes the named file).
    const char* named = std::getenv("VELMORA_RENDER_NAMED_TEMP");
    // An unnamed file can only be named at commit() through /proc/self/fd. Where that is missing,
    // the named way is taken from the start, so that the render does not fail after all its work.
    if (::access("/proc/self/fd", X_OK) == 0 && !(named && *named == '1')) {
      fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
      if (fd_ >= 0) {
        if (keepMode_) ::fchmod(fd_, mode_);
        anonymous_ = replacing_ = seekable_ = true;
        return true;
      }
      // These errors mean that the kernel or the folder's file system has no unnamed files, so the
      // named way is tried next. Other errors, such as a missing permission, end the attempt here.
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(errno, result);
    }
#endif
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return fail(errno, result);
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR, result);
    // O_EXCL refuses a name that is already taken, so no existing file is ever opened. Only that
    // refusal is tried again with a fresh name; any other error is reported at once.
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

  // The temporary file lies beside the target because rename() cannot cross file systems. For
  // "a.wav" the name looks like "a.wav.1f2e3d4c07": eight hex digits from the random device, then
  // two from a counter shared by all calls in the process.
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
      // linkat() gives the open file its first name by following the /proc link. It cannot replace
      // an existing file, so the target's own name is left to the rename in commit().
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

  // Runs from the destructor, so an early return in run() removes the temporary file and leaves an
  // existing regular file at the target path as it was. After a successful commit() it finds no
  // descriptor and no name, and does nothing.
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
    // write() may take fewer bytes than offered, as a pipe often does, so the loop goes on from
    // where it stopped. A call interrupted by a signal is repeated, while a result of 0 is
    // reported as a full disk instead of being tried for ever.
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
  // Called once, after the last write() and before OutputFile::commit(), because it may still
  // write to the descriptor.
  virtual bool finish(std::string& error) = 0;
  std::int64_t clipped = 0;
};

// Integer sample of `bits` for x (full scale 1.0 = 2^(bits-1)); counts clipping.
inline std::int32_t toInteger(float x, int bits, std::int64_t& clipped) {
  // For 16 bits the scale is 32768: 0.5 gives 16384, -1.0 gives -32768 and fits, while 1.0 gives
  // 32768, which is held to 32767 and counted. The work is done in double because a float cannot
  // hold the 32-bit limit 2147483647 exactly.
  const double scale = std::ldexp(1.0, bits - 1);
  double v = std::nearbyint(static_cast<double>(x) * scale);
  // NaN fails both range tests below and would reach the integer cast, whose result is undefined
  // for it.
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
    // All ones stands for an unknown length, which makeHeader() turns into open-ended sizes. When
    // known, 100 stereo frames of 16 bits come to 400 bytes.
    const std::uint64_t known = knownFrames >= 0 ? static_cast<std::uint64_t>(knownFrames) * blockAlign : ~0ull;
    header_ = makeHeader(rateHz, known);
  }

  bool start(std::string& error) { return put(header_.data(), header_.size(), error); }

  bool write(const float* samples, std::int64_t frames, std::string& error) override {
    const std::size_t n = static_cast<std::size_t>(frames) * channels_;
    bytes_.resize(n * (bits_ / 8));
    unsigned char* out = bytes_.data();
    // The copy takes 4 bytes a sample, so float needs bits_ to be 32; run() asks for float exactly
    // when the depth is 32.
    if (float_) {
      std::memcpy(out, samples, n * 4);  // little-endian hosts only (checked at compile time)
    } else {
      const int b = bits_ / 8;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t v = static_cast<std::uint32_t>(toInteger(samples[i], bits_, clipped));
        // The lowest byte goes first: at 24 bits the value 0x123456 is stored as 56 34 12. The
        // fourth byte only repeats the sign and is dropped.
        for (int k = 0; k < b; ++k) out[i * b + k] = static_cast<unsigned char>(v >> (8 * k));
      }
    }
    dataBytes_ += bytes_.size();
    return put(out, bytes_.size(), error);
  }

  bool finish(std::string& error) override {
    // RIFF chunks are padded to an even length. One mono 24-bit frame is 3 bytes and gets a zero
    // byte behind it, which the RIFF size counts and the data size does not.
    if (dataBytes_ & 1) {
      const unsigned char pad = 0;
      if (!put(&pad, 1, error)) return false;
    }
    if (!seekable_) return true;
    // The RIFF size leaves out the first 8 bytes of the file. The PCM header is 82 bytes long, so
    // 400 bytes of data give 82 - 8 + 400 = 474.
    const std::uint64_t riff = header_.size() - 8 + dataBytes_ + (dataBytes_ & 1);
    std::vector<unsigned char> h = header_;
    const std::uint64_t frames = dataBytes_ / frameBytes_;
    // factAt_ is 0 when there is no fact chunk; a real one can never lie there, since the header
    // begins with the RIFF tag.
    if (factAt_) set32(h, factAt_, frames <= 0xFFFFFFFFull ? static_cast<std::uint32_t>(frames) : 0xFFFFFFFF);
    if (riff <= 0xFFFFFFFFull) {
      set32(h, 4, static_cast<std::uint32_t>(riff));
      set32(h, h.size() - 4, static_cast<std::uint32_t>(dataBytes_));
    } else {
      // The JUNK chunk at offset 12 becomes the ds64 chunk in place, so the samples need not move.
      // Its 28 bytes hold three 64-bit numbers at 20, 28 and 36 and an empty table's count at 44.
      // The 32-bit sizes are set to 0xFFFFFFFF, which sends a reader to the 64-bit ones.
      std::memcpy(h.data(), "RF64", 4);
      set32(h, 4, 0xFFFFFFFF);
      std::memcpy(h.data() + 12, "ds64", 4);
      set64(h, 20, riff);
      set64(h, 28, dataBytes_);
      set64(h, 36, frames);
      set32(h, 44, 0);
      set32(h, h.size() - 4, 0xFFFFFFFF);
    }
    // Writes over the header that start() put out, whatever the file position is now. The copy has
    // the same length, so the samples behind it are untouched.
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
    // Format tag 3 means IEEE float and 1 integer PCM. The 18-byte form of the chunk ends with the
    // length of an extension, which is 0 here.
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
      // Remembered for finish(), which puts the real frame count here; the member is mutable
      // because this method is const.
      factAt_ = h.size();
      u32(frames <= 0xFFFFFFFFull ? static_cast<std::uint32_t>(frames) : 0xFFFFFFFF);
    }
    id("data");
    u32(0);
    const std::uint64_t riff = h.size() - 8 + dataBytes + (dataBytes & 1);
    // An unknown length, or one past 32 bits, leaves both sizes at 0xFFFFFFFF. On a seekable
    // output these are provisional, as finish() writes them again from the bytes that really went
    // out.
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
    // finish() clears file_, so this closes only an encoder whose render ended early.
    if (file_) sf_close(file_);
  }

  bool start(int format, int rateHz, int channels, std::string& error) {
    SF_INFO info{};
    info.samplerate = rateHz;
    info.channels = channels;
    info.format = format;
    channels_ = channels;
    SF_VIRTUAL_IO vio{&Io::length, &Io::seek, &Io::read, &Io::write, &Io::tell};
    // libsndfile keeps the address of io_ and hands it to each callback, so the encoder must stay
    // where it is while file_ is open.
    file_ = sf_open_virtual(&vio, SFM_WRITE, &info, &io_);
    if (!file_) {
      // An errno kept by the callbacks comes first, since libsndfile itself only sees that fewer
      // bytes were taken and cannot tell a full disk from a closed pipe.
      error = io_.error ? errnoWords(io_.error) : sf_strerror(nullptr);
      return false;
    }
    return true;
  }

  bool write(const float* samples, std::int64_t frames, std::string& error) override {
    sf_count_t written = 0;
    if (bits_ == 0) {
      written = sf_writef_float(file_, samples, frames);
    } else {
      // libsndfile expects integers that fill all 32 bits, so each sample is shifted to the top:
      // at 16 bits, 1 becomes 65536. toInteger() has already clipped and counted at the real
      // depth.
      const std::size_t n = static_cast<std::size_t>(frames) * channels_;
      ints_.resize(n);
      for (std::size_t i = 0; i < n; ++i)
        ints_[i] = static_cast<int>(static_cast<std::uint32_t>(toInteger(samples[i], bits_, clipped)) << (32 - bits_));
      written = sf_writef_int(file_, ints_.data(), frames);
    }
    if (written == frames) return true;
    error = io_.error ? errnoWords(io_.error) : sf_strerror(file_);
    return false;
  }

  bool finish(std::string& error) override {
    // Closing flushes what the codec still holds, so a write error may first show up here. file_
    // is cleared at once to keep the destructor from closing it again.
    const int closed = sf_close(file_);
    file_ = nullptr;
    if (io_.error) {
      error = errnoWords(io_.error);
      return false;
    }
    if (closed != 0) {
      error = sf_error_number(closed);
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
      // A seek to the present position succeeds even on a pipe; only a real move needs a seekable
      // output. The position is counted here because a pipe has none to ask for.
      if (to == io.position) return to;
      if (!io.seekable || to < 0 || ::lseek(io.fd, to, SEEK_SET) < 0) return -1;
      io.position = to;
      return to;
    }
    static sf_count_t write(const void* data, sf_count_t count, void* p) {
      Io& io = of(p);
      // The first error sticks: nothing is written after it, so no bytes land behind a gap, and
      // its errno is still there for the message.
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

class ReaderStream final : public engine::StreamSource {
 public:
  explicit ReaderStream(SoundReader& reader) : reader_(reader) {}
  int read(float* out, int frames) override {
    if (ended_) return 0;
    const auto got = static_cast<int>(reader_.read(out, frames));
    framesRead_ += got;
    // A short read counts as the end, after which the reader is not asked again. From then on
    // framesRead_ is the exact input length, from which run() works out where the tail stops.
    if (got < frames) ended_ = true;
    return got;
  }
  bool ended() const { return ended_; }
  std::int64_t framesRead() const { return framesRead_; }

 private:
  SoundReader& reader_;
  std::int64_t framesRead_ = 0;
  bool ended_ = false;
};

// ---- the job ---------------------------------------------------------------------------

struct Job {
  const RenderRequest& request;
  RenderResult result;

  // Returns false so that a caller can end with "return job.failed(...)". failedStep() is the
  // other way round, true on failure, so that steps can be chained with || in a condition.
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

// Settles the format first, as the permitted depths depend on it. With Auto and 0 bits, "a.flac"
// becomes 24-bit FLAC, while "a.wav", "-" and any unknown ending become 32-bit WAV. Ogg keeps 0,
// and any other depth is an error there.
bool chooseOutput(const RenderRequest& request, OutputKind& kind, std::string& error) {
  kind.format = request.format;
  if (kind.format == RenderFormat::Auto) {
    kind.format = endsWith(request.output, ".flac")                                      ? RenderFormat::Flac
                  : endsWith(request.output, ".ogg") || endsWith(request.output, ".oga") ? RenderFormat::Ogg
                                                                                         : RenderFormat::Wav;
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
      if (kind.bits != 0) {
        error = "Ogg Vorbis output has no bit depth to set";
        return false;
      }
      return true;
    case RenderFormat::Auto: break;
  }
  return false;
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
  // Counts the effects of each kind met so far, since GetObjectInPath() is asked by class and by
  // index within that class. A chain of echo, chorus, echo asks for the indexes 0, 0 and 1, shown
  // in messages as #1, #1 and #2.
  int seen[dsp::kFxKindCount] = {};
  for (const RenderEffect& r : effects) {
    const std::int32_t index = seen[static_cast<int>(r.effect->kind)]++;
    std::shared_ptr<DirectSoundFX> fx;
    const std::string name = std::string(r.effect->name) + " #" + std::to_string(index + 1);
    if (job.failedStep(buffer.GetObjectInPath(r.effect->classId, index, r.effect->iid, fx), "GetObjectInPath " + name))
      return false;
    const Status set = fx->SetAllParameters(r.record.bytes.data(), r.effect->recordSize);
    if (job.failedStep(set, "SetAllParameters " + name)) return false;
    // The code only says that something was clamped. The record goes through acceptRecord() once
    // more to learn which values, and each becomes a note in the result.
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
  // Written as a negated range so that NaN is refused too; a plain test for below 0 or above the
  // limit would let it through to llround().
  if (!(request.tailMs >= 0 && request.tailMs <= 3600.0 * 1000.0))
    return job.failed(kExitUsage, "the tail is 0 to 3600000 ms");

  std::unique_ptr<SoundReader> reader;
  if (const Status s = SoundReader::open(request.input, reader); s.failed())
    return job.failed(kExitFailed, s.reason.empty() ? "cannot read " + request.input : s.reason);
  const int rate = reader->sampleRate();
  const int channels = reader->channels();

  // Refused values (non-finite, an enumerated field outside its set) end the job before anything is written.
  for (const RenderEffect& r : request.effects) {
    dsp::AnyRecord held;
    const Status s = acceptRecord(*r.effect, r.record.bytes.data(), held.bytes.data(), rate);
    if (s.failed()) return job.failed(kExitUsage, std::string(r.effect->name) + ": " + s.reason);
  }

  OutputFile output;
  if (!output.open(request.output, reader->device(), reader->inode(), job.result)) return false;

  // A tail of 500 ms at 44100 Hz is 22050 frames.
  const std::int64_t tailFrames = std::llround(request.tailMs * rate / 1000.0);
  // The output's header gives a length only when the input's is exact; progress goes by the estimate.
  const std::int64_t knownTotal = reader->frames() >= 0 ? reader->frames() + tailFrames : -1;
  const std::int64_t hintedTotal = reader->framesHint() >= 0 ? reader->framesHint() + tailFrames : -1;
  if (!reader->layoutNote().empty()) job.result.notes.push_back(reader->layoutNote());

  // Declared after output and so destroyed before it: on an early return sf_close() may still
  // write through the descriptor, which has to be open then.
  std::unique_ptr<Encoder> encoder;
  std::string error;
  if (kind.format == RenderFormat::Wav) {
    auto wav = std::make_unique<WavEncoder>(output.fd(), output.seekable(), rate, channels, kind.bits, kind.bits == 32,
                                            knownTotal);
    if (!wav->start(error)) return output.failWith(error, job.result);
    encoder = std::move(wav);
  } else {
    const int format = kind.format == RenderFormat::Flac
                           ? SF_FORMAT_FLAC | (kind.bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24)
                           : SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    const int bits = kind.format == RenderFormat::Flac ? kind.bits : 0;  // Vorbis takes floats
    auto snd = std::make_unique<SndfileEncoder>(output.fd(), output.seekable(), bits);
    if (!snd->start(format, rate, channels, error)) return output.failWith(error, job.result);
    encoder = std::move(snd);
  }

  // The engine: an offline system at the file's rate (no conversion), not clipping.
  OfflineSystem::Options systemOptions;
  systemOptions.sampleRate = rate;
  // Peaks above 1.0 thus reach the encoder, where float WAV keeps them and the integer formats
  // clip and count them.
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
  // Taken before the stream is moved into the buffer, so that the loop can still ask it for the
  // end and the length of the input.
  ReaderStream& source = *stream;
  if (job.failedStep(createStreamBuffer(*device, std::move(stream), reader->format(), desc, buffer),
                     "creating the sound buffer"))
    return false;
  if (!setupChain(job, *buffer, rate)) return false;
  if (job.failedStep(buffer->Play(0), "Play")) return false;

  // Renders until the input has ended and its tail is written: the length of
  // the input plus tailMs, exactly.
  std::vector<float> stereo(2 * static_cast<std::size_t>(kBlockFrames));
  std::vector<float> frames(static_cast<std::size_t>(channels) * kBlockFrames);
  RenderProgress at{0, hintedTotal, rate};
  // done moves in whole blocks, and the total is known only once the input has ended. With 5000
  // input frames and a tail of 1000, the total is 6000: the first pull keeps 4096 frames, the
  // second 1904, and at 8192 the loop stops.
  for (std::int64_t done = 0;; done += kBlockFrames) {
    const std::int64_t total = source.ended() ? source.framesRead() + tailFrames : -1;
    if (total >= 0 && done >= total) break;
    offline->render(stereo.data(), kBlockFrames);
    // Asked before the samples are used, because a failed read that comes back short would pass
    // for the end of the input and yield a cut-off file that looks whole.
    if (!reader->error().empty()) return job.failed(kExitFailed, reader->error());
    if (source.ended() && source.framesRead() == 0)
      return job.failed(kExitFailed,
                        (request.input == "-" ? std::string("standard input") : request.input) + ": no sample data");
    const std::int64_t end = source.ended() ? source.framesRead() + tailFrames : done + kBlockFrames;
    // The end can show up one block late. If 4096 input frames with no tail come in a single full
    // read, only the next pull finds the end, where end - done is 0 and nothing is kept.
    const std::int64_t keep = std::clamp<std::int64_t>(end - done, 0, kBlockFrames);
    // The mixer gives stereo pairs, of which a mono file keeps the left sample; the index holds
    // for one or two channels.
    for (std::int64_t i = 0; i < keep; ++i)
      for (int c = 0; c < channels; ++c) frames[i * channels + c] = stereo[2 * i + c];
    if (!encoder->write(frames.data(), keep, error)) return output.failWith(error, job.result);
    at.framesDone = done + keep;
    // Returning false from progress cancels the render, and the output is then discarded like
    // after any other failure.
    if (progress && !progress(at)) return job.failed(kExitFailed, kRenderCancelled);
  }
  // The last codec bytes and the final header have to be written before commit() syncs, renames
  // and closes the file.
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
    // run() has been unwound by now, which discarded its output. The result starts afresh so that
    // no half-built message or note is left in it.
    job.result = RenderResult{};
    job.result.exitCode = kExitFailed;
    job.result.message = "out of memory";
  }
  return job.result;
}

void removeRenderTempFiles() { removeTemps(); }

void removeTempFilesOnSignals() {
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    // The present action is read first because a process started under nohup has SIGHUP ignored,
    // and installing the handler would let a hangup end it after all.
    struct sigaction now {};
    if (::sigaction(s, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;  // ignored stays ignored
    struct sigaction act {};
    act.sa_handler = removeTempsAndDie;
    sigemptyset(&act.sa_mask);
    ::sigaction(s, &act, nullptr);
  }
}

}  // namespace velmora::ds
