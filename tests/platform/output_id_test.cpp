// How the native clients' open() reads an output identifier against what
// the server has told them: every form a list gives or a saved setting
// holds, and each failure's words, in one table per step.
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "platform/output.h"
#include "platform/server_link.h"

namespace velmora::ds::engine {
namespace {

// Checks three steps on hand-built data, with no sound server involved: splitting an identifier
// into its parts, turning a sink snapshot into a list, and picking a sink from a snapshot. The
// steps meet in the description, which is the last part of an identifier and the key by which a
// listed sink is found again. The listing test therefore feeds its own output back into
// chooseSink. Each test builds its own snapshots, so the tests share no state and can run in any
// order.
struct IdCase {
  const char* guid;
  OutputIdForm form;
  bool ok;
  bool isDefault;
  const char* description;
};

TEST(OutputId, EveryFormAListOrASavedSettingGives) {
  // The strict form needs two fields before the description, so "offline:Speakers" is refused; the
  // loose form accepts one, so "sdl:Speakers" gives "Speakers".
  constexpr auto strict = OutputIdForm::SystemDriverDescription;
  constexpr auto loose = OutputIdForm::DriverOptional;
  const IdCase cases[] = {
      {"", strict, true, true, ""},
      {"pipewire:native:default", strict, true, true, "default"},
      {"sdl:alsa:default", strict, true, true, "default"},
      {"sdl:none:Speakers", strict, true, false, "Speakers"},
      {"pulse:native:Out: A:B", strict, true, false, "Out: A:B"},  // a description may hold colons
      {"offline:Speakers", strict, false, false, ""},
      {"Speakers", strict, false, false, ""},
      {"sdl:Speakers", loose, true, false, "Speakers"},
      {"sdl:default", loose, true, true, "default"},
      {"Speakers", loose, false, false, ""},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.guid);
    OutputId id;
    const Status s = parseOutputId(c.guid, id, c.form);
    // Stops the test on a mismatch, since the checks below depend on which outcome was expected.
    ASSERT_EQ(s.ok(), c.ok) << s.reason;
    if (!c.ok) {
      EXPECT_EQ(s.code, DSERR_NODRIVER);
      EXPECT_EQ(s.reason, std::string("the output \"") + c.guid + "\" is not a sound system output");
      continue;
    }
    EXPECT_EQ(id.isDefault, c.isDefault);
    EXPECT_EQ(id.description, c.description);
  }
}

TEST(OutputId, ListsTheDefaultFirstThenEachSinkByItsOwnDescription) {
  SinkSnapshot s;
  s.sinks = {{"hw.one", "Speakers", 44100}, {"hw.two", "Speakers", 48000}, {"hw.three", "Out: Line", 0}};
  // Must come before listing: identifiers carry only the description, so two sinks called
  // "Speakers" would otherwise share one. The second becomes "Speakers (2)".
  numberAlikeDescriptions(s.sinks);
  const std::vector<OutputEntry> list = listSinks("pulse:native:", s);
  const OutputEntry expected[] = {{"Default Output", "pulse:native:default"},
                                  {"Speakers", "pulse:native:Speakers"},
                                  {"Speakers (2)", "pulse:native:Speakers (2)"},
                                  {"Out: Line", "pulse:native:Out: Line"}};
  // Must stop on a mismatch, because the loop indexes expected by the list's size and a longer
  // list would read past its end.
  ASSERT_EQ(list.size(), std::size(expected));
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].description, expected[i].description);
    EXPECT_EQ(list[i].guid, expected[i].guid);
  }
  // Each listed identifier opens the sink it lists.
  s.link = Link::Ready;
  // Entry 0 is the default, which stands for no particular sink, so entry i belongs to sink i - 1.
  for (std::size_t i = 1; i < list.size(); ++i) {
    SinkChoice choice;
    ASSERT_TRUE(chooseSink(s, list[i].guid, "PulseAudio", choice).ok()) << list[i].guid;
    EXPECT_EQ(choice.name, s.sinks[i - 1].name);
  }
}

struct ChoiceCase {
  const char* name;
  Link link;
  // Tells two failures apart when the link is down: false gives "no PipeWire server is running",
  // true gives "the sound server has gone".
  bool everReady;
  bool withSinks;
  const char* guid;
  const char* reason;          // empty when it opens
  bool isDefault = false;
  const char* sink = "";       // the sink's name it plays on (a named output)
  // The chosen sink's own rate, or 0 while no sink list has arrived to supply one.
  int rateHz = 0;
};

TEST(OutputId, OpenChoosesTheSinkOrSaysWhyNot) {
  SinkSnapshot withSinks;
  withSinks.sinks = {{"hw.one", "Speakers", 44100}, {"hw.two", "Speakers (2)", 96000}};
  // The default is deliberately the second sink: taking the first would give 44100 instead of
  // 96000.
  withSinks.defaultName = "hw.two";
  // The rows also fix precedence: with the link down, a malformed "Speakers" is reported as such,
  // not as a missing server.
  const ChoiceCase cases[] = {
      {"DefaultOfAReadyServer", Link::Ready, true, true, "x:y:default", "", true, "", 96000},
      {"EmptyIsTheDefault", Link::Ready, true, true, "", "", true, "", 96000},
      {"NamedByDescription", Link::Ready, true, true, "sdl:alsa:Speakers", "", false, "hw.one", 44100},
      {"NamedNotListed", Link::Ready, true, true, "pulse:native:Gone", "there is no output \"Gone\" (any more)"},
      {"NoSinkAtAll", Link::Ready, true, false, "pulse:native:default",
       "no sound output is available: the sound server has no output device"},
      {"ServerNeverAnswered", Link::Down, false, false, "pipewire:native:default",
       "no sound output is available: no PipeWire server is running"},
      {"ServerGone", Link::Down, true, false, "pipewire:native:Speakers",
       "no sound output is available: the sound server has gone"},
      {"NotAnIdentifier", Link::Down, false, false, "Speakers",
       "the output \"Speakers\" is not a sound system output"},
      {"NotAnsweredYetOpensOnItsClock", Link::Connecting, false, false, "pipewire:native:Speakers", "", false,
       "Speakers", 0},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so that one row's link state can't leak into the next.
    SinkSnapshot s = c.withSinks ? withSinks : SinkSnapshot{};
    s.link = c.link;
    s.everReady = c.everReady;
    SinkChoice choice;
    const Status st = chooseSink(s, c.guid, "PipeWire", choice);
    EXPECT_EQ(st.reason, c.reason);
    if (*c.reason) {
      EXPECT_EQ(st.code, DSERR_NODRIVER);
      continue;
    }
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(choice.isDefault, c.isDefault);
    // A default choice is checked by its flag and rate only; its name is left unchecked.
    if (!c.isDefault) {
      EXPECT_EQ(choice.name, c.sink);
    }
    EXPECT_EQ(choice.rateHz, c.rateHz);
  }
}

}  // namespace
}  // namespace velmora::ds::engine
