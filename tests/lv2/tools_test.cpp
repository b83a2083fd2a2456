// The bundle checked by LV2's own tools: lv2_validate finds no error in its
// Turtle, lv2ls lists the eight plugins and lv2info shows their ports as the
// effects' table gives them, and lv2apply on a stereo file gives the sound
// velmora-render gives with the same settings.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lv2/plugins.h"
#include "support/sanitized.h"

namespace velmora::test {
namespace {

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct ToolRun {
  int status = -1;
  std::string out;  // stdout and stderr together
};

// Runs a shell command line with LV2_PATH holding only our bundle.
ToolRun run(const std::string& command) {
  const std::string log = tempDir() + "/out.txt";
  const std::string line =
      "LV2_PATH=" + quote(lv2PathWithOnlyTheBundle()) + " " + command + " >" + quote(log) + " 2>&1";
  const int raw = std::system(line.c_str());
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text.str()};
}

class Lv2Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (VELMORA_SANITIZED) GTEST_SKIP() << "the tools cannot load a sanitized plugin";
  }
};

TEST_F(Lv2Tools, ValidateFindsNoErrorInAnyTurtleFile) {
  std::string files;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(bundleDir()))
    if (entry.path().extension() == ".ttl") {
      files += " " + quote(entry.path().string());
      ++count;
    }
  EXPECT_EQ(count, 1 + static_cast<int>(dsp::allEffects().size()));  // the manifest and one per plugin
  const ToolRun r = run("lv2_validate" + files);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Found 0 errors"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
}

TEST_F(Lv2Tools, LsListsTheEightPlugins) {
  const ToolRun r = run("lv2ls");
  ASSERT_EQ(r.status, 0) << r.out;
  std::set<std::string> listed, expected;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) listed.insert(line);
  for (const dsp::EffectDescription& fx : dsp::allEffects()) expected.insert(lv2::pluginUri(fx));
  EXPECT_EQ(listed, expected);
}

// lv2info's report, port by port: symbol, range and default of each field,
// the audio ports, and the latency where the effect delays.
TEST_F(Lv2Tools, InfoShowsEachFieldAsAPort) {
  const auto after = [](const std::string& text, const std::string& key, std::size_t from) {
    const std::size_t at = text.find(key, from);
    if (at == std::string::npos) return std::string();
    const std::size_t start = text.find_first_not_of(' ', at + key.size());
    return text.substr(start, text.find('\n', start) - start);
  };
  for (const dsp::EffectDescription& fx : dsp::allEffects()) {
    SCOPED_TRACE(fx.name);
    const ToolRun r = run("lv2info " + quote(lv2::pluginUri(fx)));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(after(r.out, "Has latency:", 0),
              lv2::reportsLatency(fx) ? "yes, reported by port " + std::to_string(lv2::latencyPort(fx)) : "no");
    const char* audio[] = {"in_left", "in_right", "out_left", "out_right"};
    for (std::uint32_t i = 0; i < 4; ++i) {
      const std::size_t port = r.out.find("Port " + std::to_string(i) + ":");
      ASSERT_NE(port, std::string::npos);
      EXPECT_EQ(after(r.out, "Symbol:", port), audio[i]);
    }
    for (std::size_t i = 0; i < fx.fields.size(); ++i) {
      const dsp::FieldDescription& f = fx.fields[i];
      const std::size_t port = r.out.find("Port " + std::to_string(lv2::controlPort(i)) + ":");
      ASSERT_NE(port, std::string::npos) << f.name;
      char range[3][32];
      std::snprintf(range[0], 32, "%f", static_cast<float>(f.min));
      std::snprintf(range[1], 32, "%f", static_cast<float>(f.max));
      std::snprintf(range[2], 32, "%f", static_cast<float>(f.def));
      EXPECT_EQ(after(r.out, "Symbol:", port), f.name);
      EXPECT_EQ(after(r.out, "Minimum:", port), range[0]) << f.name;
      EXPECT_EQ(after(r.out, "Maximum:", port), range[1]) << f.name;
      EXPECT_EQ(after(r.out, "Default:", port), range[2]) << f.name;
    }
  }
}

// lv2apply and velmora-render on the same stereo file with the same
// settings, for every effect at its defaults and at a second setting of
// every control: the same sound within 1e-6, tails included.
TEST_F(Lv2Tools, ApplyGivesTheSoundOfVelmoraRender) {
  const std::string dir = tempDir(), input = dir + "/in.wav";
  ASSERT_TRUE(writeWav(input, testSound()));
  for (const dsp::EffectDescription& fx : dsp::allEffects())
    for (const Setting& setting : settingsOf(fx)) {
      SCOPED_TRACE(std::string(fx.name) + " at " + setting.label);
      std::string controls, fields;
      for (const auto& [symbol, value] : setting.values) {
        controls += " -c " + symbol + " " + valueText(value);
        fields += (fields.empty() ? ":" : ",") + symbol + "=" + valueText(value);
      }
      const std::string viaLv2 = dir + "/lv2.wav", viaRender = dir + "/render.wav";
      const ToolRun applied =
          run("lv2apply -i " + quote(input) + " -o " + quote(viaLv2) + controls + " " + quote(lv2::pluginUri(fx)));
      ASSERT_EQ(applied.status, 0) << applied.out;
      const ToolRun rendered = run(quote(buildDir() + "/velmora-render") + " --effect " + fx.name + fields + " " +
                               quote(input) + " " + quote(viaRender));
      ASSERT_EQ(rendered.status, 0) << rendered.out;
      Wav a, b;
      ASSERT_TRUE(readWav(viaLv2, a));
      ASSERT_TRUE(readWav(viaRender, b));
      ASSERT_EQ(a.channels, 2);
      ASSERT_EQ(a.samples.size(), b.samples.size());
      double worst = 0.0, loudest = 0.0;
      for (std::size_t i = 0; i < a.samples.size(); ++i) {
        worst = std::max(worst, std::fabs(static_cast<double>(a.samples[i]) - b.samples[i]));
        loudest = std::max(loudest, std::fabs(static_cast<double>(b.samples[i])));
      }
      EXPECT_LE(worst, 1e-6);
      EXPECT_GT(loudest, 1e-3);  // not two silences
    }
}

}  // namespace
}  // namespace velmora::test
