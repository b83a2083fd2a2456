// The manual pages as the build makes them, against the programs themselves:
// each page's OPTIONS are the options the program's --help names, no more and
// no fewer, and velmora-render's EFFECTS section lists every effect and field
// that --list shows, in the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace velmora::test {
namespace {

// The page's text without its markup's escapes: "\-" is "-", fonts go.
std::string plain(const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') continue;
    if (line[i] != '\\' || i + 1 >= line.size()) {
      out += line[i];
      continue;
    }
    const char next = line[++i];
    if (next == '-') out += '-';
    if (next == 'f') ++i;  // \fB, \fI, \fR, \fP
  }
  return out;
}

// The options a text names: "--tail-ms", "-h", and a lone "--".
std::set<std::string> optionsIn(const std::string& text) {
  const std::string before = " \t\n[(|,", after = " \t\n]=|,)";
  std::set<std::string> options;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '-' || (i > 0 && before.find(text[i - 1]) == std::string::npos)) continue;
    std::size_t end = i;
    while (end < text.size() && (text[end] == '-' || (text[end] >= 'a' && text[end] <= 'z'))) ++end;
    const std::string word = text.substr(i, end - i);
    const std::size_t dashes = word.find_first_not_of('-');
    const bool option = word == "--" || ((dashes == 1 || dashes == 2) && word.back() != '-');
    if (option && (end == text.size() || after.find(text[end]) != std::string::npos)) options.insert(word);
    i = end;
  }
  return options;
}

// The lines of one section (".SH NAME" up to the next ".SH").
std::vector<std::string> section(const std::string& page, const std::string& name) {
  std::vector<std::string> lines;
  std::istringstream in(page);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(".SH", 0) == 0) {
      inside = plain(line.substr(3)).find(name) != std::string::npos;
      continue;
    }
    if (inside) lines.push_back(line);
  }
  return lines;
}

// The tags of a section's tagged paragraphs: the line after each ".TP".
std::string tags(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    if (lines[i] == ".TP") text += plain(lines[i + 1]) + "\n";
  return text;
}

class ManualPage : public ::testing::TestWithParam<const char*> {};

TEST_P(ManualPage, OptionsAreThoseOfTheHelp) {
  const std::string program = GetParam();
  if (!std::filesystem::exists(buildDir() + "/" + program)) GTEST_SKIP() << program << " is not built";
  const ProgramResult help = runProgram(program, {"--help"});
  ASSERT_EQ(help.exitCode, 0) << help.err;
  const std::string page = readText(buildDir() + "/man/" + program + ".1");
  ASSERT_FALSE(page.empty());
  const std::set<std::string> helped = optionsIn(help.out);
  EXPECT_GE(helped.size(), 2u) << help.out;
  EXPECT_EQ(optionsIn(tags(section(page, "OPTIONS"))), helped);
  EXPECT_FALSE(section(page, "NAME").empty());
  for (const char* heading : {"SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "EXAMPLES", "FILES", "SEE ALSO"})
    EXPECT_FALSE(section(page, heading).empty()) << heading;
}

INSTANTIATE_TEST_SUITE_P(Programs, ManualPage, ::testing::Values("velmora-render", "velmora"),
                         [](const auto& info) {
                           std::string name = info.param;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

TEST(ManualPageEffects, AreThoseOfTheList) {
  const ProgramResult list = runProgram("velmora-render", {"--list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  // --list: an effect's name at the start of a line, its fields indented below it.
  std::vector<std::string> listed;
  std::istringstream in(list.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first;
    if (!(words >> first)) continue;
    listed.push_back(line[0] == ' ' ? "  " + first : first);
  }
  ASSERT_GE(listed.size(), 8u + 30u);
  // The page: a subsection per effect, a tagged paragraph per field.
  std::vector<std::string> paged;
  const std::vector<std::string> effects = section(readText(buildDir() + "/man/velmora-render.1"), "EFFECTS");
  for (std::size_t i = 0; i < effects.size(); ++i) {
    if (effects[i].rfind(".SS ", 0) == 0) {
      std::istringstream words(plain(effects[i].substr(4)));
      std::string name;
      words >> name;
      paged.push_back(name);
    } else if (effects[i] == ".TP" && i + 1 < effects.size() && effects[i + 1].rfind(".B ", 0) == 0) {
      paged.push_back("  " + plain(effects[i + 1].substr(3)));
    }
  }
  EXPECT_EQ(paged, listed);
}

}  // namespace
}  // namespace velmora::test
