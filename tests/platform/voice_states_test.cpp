// The voice's moves between its states (voice.h), one row each, driven
// through the real mixer with commands as the buffers send them: what each
// move does to the position, the report of an ended play and whether the
// device still sounds. A level of 0.5 at the output's own rate, so that
// positions are exact. Several of these moves (a chain change while the
// read head runs, the end of the sound under that fade) cannot be reached
// through a buffer, whose SetFX needs a stopped buffer. The table holds
// both for samples held whole and for a file played from disk through its
// decoding thread (waited for, as an offline render does).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "platform/disk_stream.h"
#include "platform/mixer.h"
#include "platform/voice.h"
#include "support/support.h"

namespace velmora::test {
namespace {

namespace en = ds::engine;

constexpr int kRate = 48000;

struct Step {
  enum Kind { Play, Stop, Seek, Chain, Remove, Render } kind;
  std::int64_t n = 0;  // Stop, Seek: the frame; Render: frames
};

struct Row {
  const char* name;
  std::int64_t soundFrames;
  std::vector<Step> steps;
  bool sounding;                         // after the last step
  std::optional<std::int64_t> position;  // the voice's report (not after a removal)
  std::uint32_t endedPlay;               // the last play that ended by itself, 0 for none
  std::optional<float> lastFirst;        // the last render's first sample
  std::optional<float> lastLast;         // and its last one
};

enum class Held { Whole, Streamed };

class VoiceStates : public ::testing::TestWithParam<Held> {};
INSTANTIATE_TEST_SUITE_P(BothKinds, VoiceStates, ::testing::Values(Held::Whole, Held::Streamed),
                         [](const auto& info) { return info.param == Held::Whole ? "Whole" : "Streamed"; });

// A voice of `frames` frames of 0.5, mono at kRate, held as asked.
std::unique_ptr<en::Voice> makeVoice(Held held, std::int64_t frames) {
  en::Voice::Setup setup;
  setup.channels = 1;
  setup.rateHz = setup.outputRateHz = kRate;
  if (held == Held::Whole) {
    setup.frames = frames;
    setup.samples.assign(static_cast<std::size_t>(frames), 0.5f);
  } else {
    static const std::string dir = tempDir();
    const std::string path = dir + "/half" + std::to_string(frames) + ".wav";
    EXPECT_TRUE(writeWav(path, Wav{kRate, 1, std::vector<float>(static_cast<std::size_t>(frames), 0.5f)}));
    std::unique_ptr<ds::SoundReader> reader;
    EXPECT_TRUE(ds::SoundReader::open(path, reader).ok());
    std::unique_ptr<en::DiskStream> stream;
    en::DiskStream::Options options;
    options.waitForFrames = true;
    EXPECT_TRUE(en::DiskStream::start(std::move(reader), path, options, stream).ok());
    setup.stream = std::move(stream);
  }
  std::unique_ptr<en::Voice> made;
  EXPECT_TRUE(en::Voice::create(std::move(setup), made).ok());
  return made;
}

TEST_P(VoiceStates, EachMoveDoesWhatTheTableSays) {
  using S = Step;
  const Row rows[] = {
      {"Silent: a position takes effect at once, a Play from there fades in",
       48000,
       {{S::Seek, 700}, {S::Play}, {S::Render, 512}},
       true,
       1212,
       0,
       0.0f,
       0.5f},
      {"Silent: Play from frame 0 begins as written", 48000, {{S::Play}, {S::Render, 512}}, true, 512, 0, 0.5f, 0.5f},
      {"Playing: a one-shot end reports the play and goes back to 0; the tail sounds on",
       1000,
       {{S::Play}, {S::Render, 1024}},
       true,
       0,
       1,
       std::nullopt,
       0.0f},
      {"Tail: quiet for less than the quiet time, it still sounds",
       1000,
       {{S::Play}, {S::Render, 1024}, {S::Render, 4096}},
       true,
       0,
       1,
       std::nullopt,
       0.0f},
      {"Tail: quiet for longer than the quiet time, it has rung out",
       1000,
       {{S::Play}, {S::Render, 1024}, {S::Render, 4096}, {S::Render, 4800}},
       false,
       0,
       1,
       0.0f,
       0.0f},
      {"Tail: a Play starts again from frame 0 as written",
       1000,
       {{S::Play}, {S::Render, 1024}, {S::Play}, {S::Render, 512}},
       true,
       512,
       1,
       0.5f,
       0.5f},
      {"Tail: a Stop fades it out and holds its position",
       1000,
       {{S::Play}, {S::Render, 1024}, {S::Stop, 300}, {S::Render, 512}},
       false,
       300,
       1,
       std::nullopt,
       0.0f},
      {"Playing: a Stop fades out and holds its position",
       48000,
       {{S::Play}, {S::Render, 4800}, {S::Stop, 1000}, {S::Render, 512}},
       false,
       1000,
       0,
       std::nullopt,
       0.0f},
      {"Muting: a Play resumes from the held position once faded out",
       48000,
       {{S::Play}, {S::Render, 4800}, {S::Stop, 1000}, {S::Play}, {S::Render, 512}, {S::Render, 512}},
       true,
       1512,
       0,
       0.0f,
       0.5f},
      {"Muting: a position is held for the silence",
       48000,
       {{S::Play}, {S::Render, 4800}, {S::Stop, 1000}, {S::Seek, 2000}, {S::Render, 512}},
       false,
       2000,
       0,
       std::nullopt,
       0.0f},
      {"Playing: a chain change fades out and plays on where the read head got to",
       48000,
       {{S::Play}, {S::Render, 4800}, {S::Chain}, {S::Render, 512}, {S::Render, 512}},
       true,
       5824,
       0,
       0.0f,
       0.5f},
      {"Muting: the end of the sound under a chain change's fade ends the play",
       5000,
       {{S::Play}, {S::Render, 4800}, {S::Chain}, {S::Render, 512}, {S::Render, 512}},
       false,
       0,
       1,
       0.0f,
       0.0f},
      {"Playing: a seek cross-fades and plays on",
       48000,
       {{S::Play}, {S::Render, 4800}, {S::Seek, 100}, {S::Render, 512}},
       true,
       612,
       0,
       0.5f,
       0.5f},
      {"Playing: removal fades out before the voice goes",
       48000,
       {{S::Play}, {S::Render, 4800}, {S::Remove}, {S::Render, 512}},
       false,
       std::nullopt,
       0,
       std::nullopt,
       0.0f},
      {"Silent: removal retires it at once",
       48000,
       {{S::Remove}, {S::Render, 512}},
       false,
       std::nullopt,
       0,
       0.0f,
       0.0f},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    en::Mixer mixer(kRate);
    std::unique_ptr<en::Voice> made = makeVoice(GetParam(), row.soundFrames);
    ASSERT_TRUE(made);
    en::Voice* voice = made.release();
    mixer.post(en::Command{en::Command::Type::AddVoice, false, 0, voice});

    std::uint32_t plays = 0, positions = 0;
    bool removed = false;
    std::vector<float> out;
    for (const Step& step : row.steps) {
      en::Command c{en::Command::Type::Play, false, 0, voice};
      switch (step.kind) {
        case Step::Play: c.serial = ++plays; break;
        case Step::Stop:
        case Step::Seek:
          c.type = step.kind == Step::Stop ? en::Command::Type::Stop : en::Command::Type::SetPosition;
          c.serial = ++positions;
          c.frame = step.n;
          break;
        case Step::Chain:
          c.type = en::Command::Type::SetChain;  // to no chain
          break;
        case Step::Remove:
          c.type = en::Command::Type::RemoveVoice;
          removed = true;
          break;
        case Step::Render:
          out.assign(2 * static_cast<std::size_t>(step.n), -1.0f);
          mixer.mix(out.data(), static_cast<int>(step.n));
          mixer.collect();
          continue;
      }
      mixer.post(c);
    }

    EXPECT_EQ(mixer.sounding(), row.sounding);
    if (row.position) {
      ASSERT_FALSE(removed);
      EXPECT_EQ(en::Voice::reportFrame(voice->report()), *row.position);
    }
    if (!removed) {
      EXPECT_EQ(voice->endedPlay(), row.endedPlay);
    }
    ASSERT_GE(out.size(), 2u);
    // A float's worth of slack for a cross-fade's sum.
    if (row.lastFirst) {
      EXPECT_NEAR(out.front(), *row.lastFirst, 1e-5f);
    }
    if (row.lastLast) {
      EXPECT_NEAR(out.back(), *row.lastLast, 1e-5f);
    }
  }
}

}  // namespace
}  // namespace velmora::test
