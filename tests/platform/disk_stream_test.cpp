// A sound played from disk, several times longer than what its decoding
// thread holds ahead, through the real engine rendering offline: every frame
// comes at its place through loops, pauses, seeks and ends, and a file that
// goes away or changes while it plays ends the sound with the reason.
#include "platform/disk_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "engine_rig.h"

namespace velmora::test {
namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 512;
constexpr long kFrames = 7 * kRate;  // more than three times the ring
constexpr long kFadeFrames = kRate * 2 / 1000;

// Each frame's own value, so that a frame out of place shows.
float valueAt(long frame) { return static_cast<float>((frame * 7919) % 65536) / 65536.0f - 0.5f; }

Wav pattern() {
  Wav w{kRate, 1, std::vector<float>(static_cast<std::size_t>(kFrames))};
  for (long i = 0; i < kFrames; ++i) w.samples[static_cast<std::size_t>(i)] = valueAt(i);
  return w;
}

// The frames of the left side from `skip` on are the file's from `from` on
// (going round at its end when `loop`); the first wrong one, or -1.
long firstWrong(const std::vector<float>& out, long skip, long from, bool loop) {
  for (long k = skip; k < static_cast<long>(out.size() / 2); ++k) {
    const long frame = loop ? (from + k) % kFrames : from + k;
    const float expected = frame < kFrames ? valueAt(frame) : 0.0f;
    if (out[static_cast<std::size_t>(2 * k)] != expected) return k;
  }
  return -1;
}

TEST(DiskStream, EveryFrameComesAtItsPlace) {
  OfflineRig rig(kRate, kBlock, Held::Streamed);
  auto buffer = rig.load(pattern());
  ASSERT_TRUE(buffer);
  auto& b = *buffer;
  const auto frameOf = [&] { return positionOf(b) / 4; };  // float mono: 4 bytes a frame

  const struct Row {
    const char* name;
    std::function<void()> act;
    long settle;  // frames rendered first: the fade-out of a sound that was playing
    long render;
    long skip;                   // frames of fade-in not compared
    std::function<long()> from;  // where the sound should come from, read after the settling; -1: silence
    bool loop;
    std::int32_t statusAfter;
  } rows[] = {
      {"a loop from the start, round its end", [&] { ASSERT_TRUE(b.Play(ds::DSBPLAY_LOOPING).ok()); }, 0,
       kFrames + kFrames / 2, 0, [] { return 0L; }, true, 5},
      {"a pause stays silent", [&] { ASSERT_TRUE(b.Stop().ok()); }, kBlock, 2 * kBlock, 0, [] { return -1L; }, false,
       0},
      {"a resume goes on from the pause", [&] { ASSERT_TRUE(b.Play(ds::DSBPLAY_LOOPING).ok()); }, 0, 3 * kRate,
       kFadeFrames, frameOf, true, 5},
      {"a seek while playing, near the end", [&] { ASSERT_TRUE(b.SetCurrentPosition(4 * (kFrames - 3000)).ok()); }, 0,
       kRate, kFadeFrames, [] { return kFrames - 3000; }, true, 5},
      {"a stop and rewind, then a play from the start as written",
       [&] {
         ASSERT_TRUE(b.Stop().ok());
         ASSERT_TRUE(b.SetCurrentPosition(0).ok());
         ASSERT_TRUE(b.Play(0).ok());
       },
       kBlock, 4 * kRate, 0, [] { return 0L; }, false, 1},
      {"a seek while stopped, then a one-shot play to the end",
       [&] {
         ASSERT_TRUE(b.Stop().ok());
         ASSERT_TRUE(b.SetCurrentPosition(4 * (kFrames - 1000)).ok());
         ASSERT_TRUE(b.Play(0).ok());
       },
       kBlock, 1000 + kBlock, kFadeFrames, [] { return kFrames - 1000; }, false, 0},
      {"the next play starts again from the start", [&] { ASSERT_TRUE(b.Play(0).ok()); }, 0, kRate, 0,
       [] { return 0L; }, false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.act();
    rig.render(row.settle);
    const long from = row.from();
    const std::vector<float> out = rig.render(row.render);
    if (from < 0) {
      EXPECT_EQ(peak(channelOf(out, 0, 200)), 0.0);
    } else {
      EXPECT_EQ(firstWrong(out, row.skip, from, row.loop), -1);
    }
    EXPECT_EQ(statusOf(b), row.statusAfter);
    if (row.statusAfter == 0 && from >= 0) {
      EXPECT_EQ(frameOf(), 0) << "a one-shot end goes back to the start";
    }
    EXPECT_EQ(ds::bufferProblem(b), "");
  }
}

// As the audio thread reads: a take never waits, it gives the frames that
// are decoded or none yet; what it gives is the file in order, through the
// ring's turns, a seek and the end, whatever the decoding thread's pace. A
// step back into what was just played, as a Pause resumes, or on into what
// is decoded, is there at once: it needs no decoding.
TEST(DiskStream, ARealTimeReadGetsTheFramesInOrderOrNoneYet) {
  const std::string path = tempDir() + "/pattern.wav";
  ASSERT_TRUE(writeWav(path, pattern()));
  std::unique_ptr<ds::SoundReader> reader;
  ASSERT_TRUE(ds::SoundReader::open(path, reader).ok());
  std::unique_ptr<ds::engine::DiskStream> stream;
  ASSERT_TRUE(ds::engine::DiskStream::start(std::move(reader), path, {}, stream).ok());

  float chunk[ds::engine::kChunkFrames];
  long waits = 0;
  // Takes until `frames` have come (or the end); checks each against the file from `from` on.
  auto takeFrames = [&](long from, long frames) {
    long got = 0;
    while (got < frames) {
      const auto t = stream->take(chunk, static_cast<int>(std::min<long>(ds::engine::kChunkFrames, frames - got)));
      for (int k = 0; k < t.frames; ++k)
        if (chunk[k] != valueAt(from + got + k)) return -(from + got + k) - 1;
      got += t.frames;
      if (t.end) break;
      if (t.waiting) {
        ++waits;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    return got;
  };
  EXPECT_EQ(takeFrames(0, kFrames / 2), kFrames / 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the decoder fills the ring, then sleeps
  EXPECT_EQ(takeFrames(kFrames / 2, kFrames / 4), kFrames / 4);
  for (const long step : {-1000L, -4000L, 1500L}) {  // the block being read, the one before it, on in the block
    SCOPED_TRACE(step);
    const long at = kFrames * 3 / 4 + step;
    stream->seek(at);
    const auto t = stream->take(chunk, ds::engine::kChunkFrames);
    EXPECT_FALSE(t.waiting);
    ASSERT_EQ(t.frames, ds::engine::kChunkFrames);
    EXPECT_EQ(chunk[0], valueAt(at));
    stream->seek(kFrames * 3 / 4);
    EXPECT_EQ(takeFrames(kFrames * 3 / 4, 1), 1);
    stream->seek(kFrames * 3 / 4);
  }
  stream->seek(kFrames - 5000);
  EXPECT_EQ(takeFrames(kFrames - 5000, 10000), 5000) << "to the end, then the end";
  EXPECT_EQ(takeFrames(0, 3000), 3000) << "round again from the start";
  EXPECT_GT(waits, 0) << "the seek had to wait for its frames";
  EXPECT_FALSE(stream->failed());
  EXPECT_EQ(stream->problem(), "");
}

// Each change to the file while it plays: the sound goes on with what was
// decoded before, then ends; the buffer says why, and a new play ends at once.
TEST(DiskStream, AFileThatGoesAwayOrChangesEndsTheSoundWithTheReason) {
  const struct Row {
    const char* name;
    std::function<void(const std::string& path)> change;
    const char* reason;  // the end of the buffer's reason
  } rows[] = {
      {"removed", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, " was removed while it played"},
      {"cut short", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 4096), 0); },
       " was changed while it played"},
      {"written again in place",
       [](const std::string& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100000);
         f.write("\x7f\x7f\x7f\x7f", 4);
         f.close();
         const timespec later[2] = {{0, UTIME_OMIT}, {1, 0}};  // a time of its own, whatever the clock's grain
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), later, 0), 0);
       },
       " was changed while it played"},
      {"replaced by another file",
       [](const std::string& p) {
         const std::string other = p + ".new";
         ASSERT_TRUE(writeWav(other, Wav{kRate, 1, std::vector<float>(100, 0.25f)}));
         ASSERT_EQ(std::rename(other.c_str(), p.c_str()), 0);
       },
       " was replaced by another file while it played"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OfflineRig rig(kRate, kBlock, Held::Streamed);
    const std::string path = tempDir() + "/changing.wav";
    ASSERT_TRUE(writeWav(path, pattern()));
    ds::BufferDescription desc{};
    desc.lFlags = kAllControls;
    std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;
    ASSERT_TRUE(rig.device->CreateSoundBufferFromFile(path, desc, buffer).ok());
    ASSERT_TRUE(buffer->Play(ds::DSBPLAY_LOOPING).ok());
    const std::vector<float> before = rig.render(kRate / 2);
    EXPECT_EQ(firstWrong(before, 0, 0, true), -1);

    row.change(path);
    long rendered = 0;
    while (statusOf(*buffer) != 0 && rendered < 10 * kRate) {
      rig.render(kBlock);
      rendered += kBlock;
    }
    EXPECT_EQ(statusOf(*buffer), 0) << "still playing " << rendered << " frames after the change";
    EXPECT_GT(rendered, kRate) << "what was decoded before the change plays on";
    const std::string problem = ds::bufferProblem(*buffer);
    EXPECT_EQ(problem, path + row.reason);
    rig.render(kRate / 5);  // the tail rings out
    EXPECT_EQ(peak(rig.render(kBlock)), 0.0);

    ASSERT_TRUE(buffer->Play(0).ok());
    rig.render(kBlock);
    EXPECT_EQ(statusOf(*buffer), 0) << "a play of a failed file ends at once";
  }
}

}  // namespace
}  // namespace velmora::test
