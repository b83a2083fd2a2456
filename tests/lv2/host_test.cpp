// A small LV2 host of our own, on lilv as hosts load plugins: the bundle's
// eight plugins with their ports as the effects' table gives them, output
// that does not depend on the host's block size or on in-place buffers,
// activate that resets, a latency port that tells the delay, and run()
// that neither allocates nor locks.
//
// This program's operator new/delete, malloc family and
// pthread_mutex_lock/trylock are replaced by counting versions that count
// only on a thread that has armed them (support/counting.h); the plugin,
// loaded into this process, uses them too.
#include <gtest/gtest.h>
#include <lilv/lilv.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "lv2/plugins.h"
#include "support/counting.h"

namespace velmora::test {
namespace {

// The lilv world with our bundle loaded, as a host has it.
class World {
 public:
  World() : world_(lilv_world_new()) {
    LilvNode* bundle = lilv_new_file_uri(world_, nullptr, (bundleDir() + "/").c_str());
    lilv_world_load_bundle(world_, bundle);
    lilv_node_free(bundle);
  }
  ~World() { lilv_world_free(world_); }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  LilvWorld* get() const { return world_; }
  const LilvPlugin* plugin(const dsp::EffectDescription& fx) const {
    LilvNode* uri = lilv_new_uri(world_, lv2::pluginUri(fx).c_str());
    const LilvPlugin* p = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), uri);
    lilv_node_free(uri);
    return p;
  }
  LilvNode* uri(const char* text) const { return lilv_new_uri(world_, text); }

 private:
  LilvWorld* world_;
};

const World& world() {
  static const World w;
  return w;
}

// One instance of a plugin at 44.1 kHz with its control ports at a setting.
class Instance {
 public:
  Instance(const dsp::EffectDescription& fx, const Setting& setting) : fx_(fx) {
    const LilvPlugin* plugin = world().plugin(fx);
    instance_ = plugin ? lilv_plugin_instantiate(plugin, kRate, nullptr) : nullptr;
    controls_.resize(fx.fields.size());
    for (std::size_t i = 0; i < fx.fields.size(); ++i) controls_[i] = static_cast<float>(fx.fields[i].def);
    for (const auto& [symbol, value] : setting.values)
      for (std::size_t i = 0; i < fx.fields.size(); ++i)
        if (symbol == fx.fields[i].name) controls_[i] = static_cast<float>(value);
    if (!instance_) return;
    for (std::size_t i = 0; i < controls_.size(); ++i)
      lilv_instance_connect_port(instance_, lv2::controlPort(i), &controls_[i]);
    if (lv2::reportsLatency(fx)) lilv_instance_connect_port(instance_, lv2::latencyPort(fx), &latency_);
    lilv_instance_activate(instance_);
  }
  ~Instance() {
    if (!instance_) return;
    lilv_instance_deactivate(instance_);
    lilv_instance_free(instance_);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  bool ok() const { return instance_ != nullptr; }
  float latency() const { return latency_; }
  void restart() {
    lilv_instance_deactivate(instance_);
    lilv_instance_activate(instance_);
  }

  // The sound through the plugin in blocks of the sizes `nextBlock` gives,
  // each block copied into buffers of the host's (the same ones for in and
  // out when inPlace), run() armed. Returns the output, planar.
  template <class NextBlock>
  std::vector<std::vector<float>> process(const Wav& in, NextBlock nextBlock, bool inPlace) {
    const long frames = in.frames();
    std::vector<std::vector<float>> out(2, std::vector<float>(static_cast<std::size_t>(frames)));
    std::vector<float> inBuf[2] = {std::vector<float>(4096), std::vector<float>(4096)};
    std::vector<float> outBuf[2] = {std::vector<float>(4096), std::vector<float>(4096)};
    for (long at = 0; at < frames;) {
      const long n = std::min<long>(nextBlock(), frames - at);
      for (int c = 0; c < 2; ++c)
        for (long i = 0; i < n; ++i) inBuf[c][static_cast<std::size_t>(i)] = in.samples[2 * (at + i) + c];
      {
        Armed armed;
        for (int c = 0; c < 2; ++c) {
          lilv_instance_connect_port(instance_, lv2::kAudioIn[c], inBuf[c].data());
          lilv_instance_connect_port(instance_, lv2::kAudioOut[c], inPlace ? inBuf[c].data() : outBuf[c].data());
        }
        lilv_instance_run(instance_, static_cast<std::uint32_t>(n));
      }
      for (int c = 0; c < 2; ++c) {
        const std::vector<float>& from = inPlace ? inBuf[c] : outBuf[c];
        std::copy(from.begin(), from.begin() + n, out[c].begin() + at);
      }
      at += n;
    }
    return out;
  }

 private:
  const dsp::EffectDescription& fx_;
  LilvInstance* instance_ = nullptr;
  std::vector<float> controls_;
  float latency_ = -1.0f;
};

double maxDifference(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
  double d = 0.0;
  for (int c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < a[c].size(); ++i)
      d = std::max(d, std::fabs(static_cast<double>(a[c][i]) - b[c][i]));
  return d;
}

TEST(Lv2Host, TheCountersCount) { expectTheCountersCount(); }

// The ports lilv reads from the bundle are those of the effect's record:
// stereo audio in and out, one control input per field with its range and
// default, whole-number, toggle and enumerated fields marked, the latency
// output where the effect delays.
TEST(Lv2Host, EachPluginHasThePortsOfItsEffect) {
  const World& w = world();
  LilvNode* audio = w.uri(LV2_CORE__AudioPort);
  LilvNode* control = w.uri(LV2_CORE__ControlPort);
  LilvNode* input = w.uri(LV2_CORE__InputPort);
  LilvNode* output = w.uri(LV2_CORE__OutputPort);
  LilvNode* integer = w.uri(LV2_CORE__integer);
  LilvNode* toggled = w.uri(LV2_CORE__toggled);
  LilvNode* enumeration = w.uri(LV2_CORE__enumeration);
  LilvNode* hardRt = w.uri(LV2_CORE__hardRTCapable);
  for (const dsp::EffectDescription& fx : dsp::allEffects()) {
    SCOPED_TRACE(fx.name);
    const LilvPlugin* p = w.plugin(fx);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(lilv_plugin_verify(p));
    EXPECT_EQ(lilv_plugin_get_num_ports(p), fx.fields.size() + 4 + (lv2::reportsLatency(fx) ? 1 : 0));
    for (int c = 0; c < 2; ++c) {
      const LilvPort* in = lilv_plugin_get_port_by_index(p, lv2::kAudioIn[c]);
      const LilvPort* out = lilv_plugin_get_port_by_index(p, lv2::kAudioOut[c]);
      EXPECT_TRUE(lilv_port_is_a(p, in, audio) && lilv_port_is_a(p, in, input));
      EXPECT_TRUE(lilv_port_is_a(p, out, audio) && lilv_port_is_a(p, out, output));
    }
    for (std::size_t i = 0; i < fx.fields.size(); ++i) {
      const dsp::FieldDescription& f = fx.fields[i];
      SCOPED_TRACE(f.name);
      const LilvPort* port = lilv_plugin_get_port_by_index(p, lv2::controlPort(i));
      ASSERT_NE(port, nullptr);
      EXPECT_TRUE(lilv_port_is_a(p, port, control) && lilv_port_is_a(p, port, input));
      EXPECT_STREQ(lilv_node_as_string(lilv_port_get_symbol(p, port)), f.name);
      LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
      lilv_port_get_range(p, port, &def, &min, &max);
      ASSERT_TRUE(def && min && max);
      EXPECT_EQ(lilv_node_as_float(def), static_cast<float>(f.def));
      EXPECT_EQ(lilv_node_as_float(min), static_cast<float>(f.min));
      EXPECT_EQ(lilv_node_as_float(max), static_cast<float>(f.max));
      lilv_node_free(def);
      lilv_node_free(min);
      lilv_node_free(max);
      EXPECT_EQ(lilv_port_has_property(p, port, integer), f.type != dsp::FieldType::F32);
      const bool isEnum = f.type == dsp::FieldType::Enum;
      EXPECT_EQ(lilv_port_has_property(p, port, toggled) || lilv_port_has_property(p, port, enumeration), isEnum);
      EXPECT_EQ(lilv_port_has_property(p, port, toggled), f.toggle);
      if (lilv_port_has_property(p, port, enumeration)) {
        // Every value with its name (and the field's unit, as in "-90 deg").
        LilvScalePoints* points = lilv_port_get_scale_points(p, port);
        EXPECT_EQ(lilv_scale_points_size(points), f.choices.size());
        for (const dsp::Choice& c : f.choices) {
          std::string label;
          LILV_FOREACH(scale_points, it, points) {
            const LilvScalePoint* point = lilv_scale_points_get(points, it);
            if (lilv_node_as_float(lilv_scale_point_get_value(point)) == static_cast<float>(c.value))
              label = lilv_node_as_string(lilv_scale_point_get_label(point));
          }
          EXPECT_EQ(label, std::string(c.name) + (*f.unit ? std::string(" ") + f.unit : std::string()));
        }
        lilv_scale_points_free(points);
      }
    }
    if (lv2::reportsLatency(fx)) {
      EXPECT_TRUE(lilv_plugin_has_latency(p));
      EXPECT_EQ(lilv_plugin_get_latency_port_index(p), lv2::latencyPort(fx));
    } else {
      EXPECT_FALSE(lilv_plugin_has_latency(p));
    }
    LilvNodes* optional = lilv_plugin_get_optional_features(p);
    EXPECT_TRUE(lilv_nodes_contains(optional, hardRt));
    lilv_nodes_free(optional);
  }
  for (LilvNode* n : {audio, control, input, output, integer, toggled, enumeration, hardRt}) lilv_node_free(n);
}

// Every plugin at its defaults and at a second setting of every control:
// the test sound in blocks of 1, 7, 64, 512 and 4096 frames, in random sizes
// from one call to the next, and in place, each after a deactivate and
// activate of the same instance, gives the output of a fresh instance run
// in blocks of 4096 (within 1e-6); run() allocates and locks nothing, and a
// tail that rings after the sound keeps ringing.
TEST(Lv2Host, OutputDoesNotDependOnTheBlocksAndRunNeitherAllocatesNorLocks) {
  const Wav sound = testSound();
  struct Plan {
    const char* label;
    std::vector<long> sizes;  // used in turn; empty: random sizes
    bool inPlace;
  };
  const Plan plans[] = {{"1", {1}, false},          {"7", {7}, false},       {"64", {64}, false},
                        {"512", {512}, false},      {"4096", {4096}, false}, {"varying", {1, 4096, 7, 512, 64, 300}, false},
                        {"random", {}, false},      {"in place, random", {}, true}};
  for (const dsp::EffectDescription& fx : dsp::allEffects())
    for (const Setting& setting : settingsOf(fx)) {
      SCOPED_TRACE(std::string(fx.name) + " at " + setting.label);
      std::vector<std::vector<float>> reference;
      {
        Instance fresh(fx, setting);
        ASSERT_TRUE(fresh.ok());
        reference = fresh.process(sound, [] { return 4096L; }, false);
      }
      Instance instance(fx, setting);
      ASSERT_TRUE(instance.ok());
      const Counts before = counts();
      std::mt19937 gen(5);
      std::uniform_int_distribution<long> anySize(1, 4096);
      for (const Plan& plan : plans) {
        SCOPED_TRACE(std::string("blocks ") + plan.label);
        std::size_t turn = 0;
        const auto next = [&] { return plan.sizes.empty() ? anySize(gen) : plan.sizes[turn++ % plan.sizes.size()]; };
        instance.restart();
        EXPECT_LE(maxDifference(instance.process(sound, next, plan.inPlace), reference), 1e-6);
      }
      if (!VELMORA_SANITIZED) {
        const Counts inRun = counts() - before;
        EXPECT_EQ(inRun.allocations, 0) << "allocations in run()";
        EXPECT_EQ(inRun.frees, 0) << "frees in run()";
        EXPECT_EQ(inRun.locks, 0) << "mutex locks in run()";
      }
      // The echo and the reverb ring on after the sound: no gate on silence.
      const std::size_t silence = reference[0].size() / 2;
      double after = 0.0;
      for (std::size_t i = silence + kRate / 4; i < silence + kRate / 2; ++i)
        after = std::max(after, std::fabs(static_cast<double>(reference[0][i])));
      if (fx.kind == dsp::FxKind::Echo || fx.kind == dsp::FxKind::WavesReverb) {
        EXPECT_GT(after, 1e-7) << "the tail after the sound";
      }
    }
}

// The latency port gives the compressor's delay: a click under the
// threshold comes out exactly that many frames late, at each predelay.
TEST(Lv2Host, TheLatencyPortTellsTheCompressorsDelay) {
  const dsp::EffectDescription& fx = dsp::describe(dsp::FxKind::Compressor);
  for (const double predelayMs : {0.0, 1.0, 2.5, 4.0}) {
    SCOPED_TRACE(predelayMs);
    Instance instance(fx, Setting{"", {{"predelay", predelayMs}, {"threshold", 0.0}}});
    ASSERT_TRUE(instance.ok());
    Wav click{kRate, 2, std::vector<float>(2 * 4096, 0.0f)};
    click.samples[2 * 1000] = click.samples[2 * 1000 + 1] = 0.01f;
    const auto out = instance.process(click, [] { return 512L; }, false);
    const long peak = std::max_element(out[0].begin(), out[0].end(),
                                       [](float a, float b) { return std::fabs(a) < std::fabs(b); }) -
                      out[0].begin();
    EXPECT_EQ(static_cast<double>(instance.latency()), static_cast<double>(peak - 1000));
  }
}

}  // namespace
}  // namespace velmora::test
