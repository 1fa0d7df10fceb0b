// The per-stream debug texts: the 255-character cut, the full debug switch
// and the device layer's [IN ]/[OUT] scope texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "api/debug_text.h"

namespace lodera {
namespace {

int SPIFNS_CALL Collect(const char* text, void* user) {
  static_cast<std::vector<std::string>*>(user)->push_back(text);
  return 0;
}

// Sets SPIDEBUG_FULL (or removes it) and reloads the switch; the switch is
// put back to off afterwards.
class FullDebugTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("SPIDEBUG_FULL");
    FullDebug_Load();
  }
  static void Switch(std::optional<std::string> value) {
    if (value) {
      setenv("SPIDEBUG_FULL", value->c_str(), 1);
    } else {
      unsetenv("SPIDEBUG_FULL");
    }
    FullDebug_Load();
  }
};

TEST(DebugPrintTest, TextsAreCutTo255Characters) {
  std::vector<std::string> texts;
  DebugSink sink;
  sink.Set(&Collect, &texts);
  for (std::size_t length : {0u, 254u, 255u, 256u, 300u}) {
    std::string text(length, 'a');
    DebugPrint(sink, "%s", text.c_str());
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), text.substr(0, 255)) << length;
  }
  EXPECT_EQ(texts.size(), 5u);
}

TEST(DebugPrintTest, ASinkWithoutCallbackDropsEveryText) {
  std::vector<std::string> texts;
  DebugSink sink;
  DebugPrint(sink, "before any callback");
  sink.Set(&Collect, &texts);
  DebugPrint(sink, "delivered %d", 1);
  sink.Set(nullptr, &texts);
  DebugPrint(sink, "dropped");
  FullDebugPrint(sink, "dropped");
  { StreamTraceScope scope(sink, "Tovik_Stream_GetVar"); }
  EXPECT_EQ(texts, std::vector<std::string>{"delivered 1"});
}

TEST_F(FullDebugTest, SwitchIsOnOnlyForOnAndTrueInAnyLetterCase) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {
      {"ON", true},     {"on", true},   {"oN", true},   {"TRUE", true},        {"true", true},
      {"True", true},   {"off", false}, {"1", false},   {"", false},           {"ONE", false},
      {"TRUEE", false}, {"O", false},   {" ON", false}, {std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "unset");
    Switch(c.value);
    EXPECT_EQ(FullDebugEnabled(), c.on);
  }
}

TEST_F(FullDebugTest, ScopeTextsAndFullTextsArriveOnlyWithFullDebug) {
  std::vector<std::string> texts;
  DebugSink sink;
  sink.Set(&Collect, &texts);

  Switch("true");
  {
    StreamTraceScope scope(sink, "Tovik_Stream_GetVersion");
    FullDebugPrint(sink, "verbose %s", "text");
    DebugPrint(sink, "plain");
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"[IN ]Tovik_Stream_GetVersion", "verbose text",
                                             "plain", "[OUT]Tovik_Stream_GetVersion"}));

  texts.clear();
  Switch(std::nullopt);
  {
    StreamTraceScope scope(sink, "Tovik_Stream_GetVersion");
    FullDebugPrint(sink, "verbose %s", "text");
    DebugPrint(sink, "plain");
  }
  EXPECT_EQ(texts, std::vector<std::string>{"plain"});
}

TEST_F(FullDebugTest, FullTextsAreCutLikeAnyOther) {
  std::vector<std::string> texts;
  DebugSink sink;
  sink.Set(&Collect, &texts);
  Switch("ON");
  std::string text(300, 'f');
  FullDebugPrint(sink, "%s", text.c_str());
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], text.substr(0, 255));
}

}  // namespace
}  // namespace lodera
