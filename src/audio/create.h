// The Click of cmdCreate: a device for the output chosen in cmbDevices and a
// buffer, with effects, volume and pan control, made from the sample file
// next to the program; then the first effect chain and its read-back.
#pragma once

#include <QString>
#include <functional>

#include "audio/startup.h"

namespace velmora::audio {

struct CreateContext {
  RootFactory makeRoot;
  QString programFolder;  // the sample is programFolder + "\Sample_Stereo.wav"
  ds::WindowHandle window = 0;
  std::function<ds::Status()> setupEffects;      // a failure is fatal
  std::function<void()> outputAllCurrentStates;  // never fails
  std::string soundPath;                         // the file to load; empty: the sample next to the program
};

// "\Sample_Stereo.wav" appended to the folder as it is; the platform reads
// "\" as a separator.
std::string samplePath(const QString& programFolder);

// Flags of the buffer: effects 0x200 + volume 0x80 + pan 0x40 = 0x2C0.
constexpr std::int32_t kSoundBufferFlags = ds::DSBCAPS_CTRLFX | ds::DSBCAPS_CTRLVOLUME | ds::DSBCAPS_CTRLPAN;
static_assert(kSoundBufferFlags == 0x2C0);

// The texts of the two messages Create shows itself.
inline constexpr const char* kNoBufferText = "Unable to initialise DirectSound8, please check drivers.";
inline constexpr const char* kNoBufferTitle = "Fatal Error";
inline constexpr const char* kNoOutputText =
    "No audio output is available.\n\nVelmora found no output device when it started, so there is "
    "nothing to play the sample on. Connect an output and start Velmora again.";

Outcome create(AudioState& state, const SoundControls& controls, const CreateContext& context);

}  // namespace velmora::audio
