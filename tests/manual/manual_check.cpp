// The manual pages against what the programs were seen to do: every line
// that sensorwatch or sensorpoke wrote on standard error in the program
// tests, and every exit status they ended with (kept by the test support,
// run_program.hpp), must be listed on the program's page, the lines in its
// DIAGNOSTICS section, the statuses in its EXIT STATUS section. A line is
// listed when one of the section's tags matches it whole: the tag's bold
// words as they stand, each italic word (N, A, error, ...) any text. So a
// line that a new failure brings fails the check until its page names it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "text_file.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path PAGES{MANUAL_PAGES_DIR};
const fs::path SEEN{SEEN_FOLDER};
const std::vector<std::string> PROGRAMS{"sensorwatch", "sensorpoke"};

// The source lines of section `name` (after ".SH name", up to the next .SH).
std::vector<std::string> section(const std::string& page, const std::string& name) {
  std::vector<std::string> lines;
  bool inside = false;
  for (const std::string& line : lines_of(page)) {
    if (line.starts_with(".SH ")) {
      std::string title = line.substr(4);
      if (title.size() >= 2 && title.front() == '"' && title.back() == '"') {
        title = title.substr(1, title.size() - 2);
      }
      inside = title == name;
      continue;
    }
    if (inside) {
      lines.push_back(line);
    }
  }
  return lines;
}

// A macro's arguments: words split at blanks, "quoted" ones whole, with ""
// inside quotes standing for one quote.
std::vector<std::string> arguments(const std::string& text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    std::string word;
    if (text[at] == '"') {
      ++at;
      while (at < text.size()) {
        if (text[at] == '"' && at + 1 < text.size() && text[at + 1] == '"') {
          word += '"';
          at += 2;
        } else if (text[at] == '"') {
          ++at;
          break;
        } else {
          word += text[at++];
        }
      }
    } else {
      while (at < text.size() && text[at] != ' ') {
        word += text[at++];
      }
    }
    words.push_back(word);
  }
  return words;
}

// The text that roff's escapes in `word` stand for (the few the pages use).
std::string unescaped(const std::string& word) {
  static const std::vector<std::pair<std::string, std::string>> escapes{
      {"\\-", "-"}, {"\\(aq", "'"}, {"\\e", "\\"}, {"\\&", ""}, {"\\(dq", "\""}};
  std::string text;
  for (std::size_t at = 0; at < word.size();) {
    bool replaced = false;
    for (const auto& [escape, meaning] : escapes) {
      if (word.compare(at, escape.size(), escape) == 0) {
        text += meaning;
        at += escape.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      text += word[at++];
    }
  }
  return text;
}

// A listed line: its tag as written, and its literal pieces, between each
// two of which the line holds a gap of one character or more (an italic
// word). A tag that begins or ends with a gap has an empty piece there.
struct ListedLine {
  std::string tag;
  std::vector<std::string> pieces;
};

// Whether `line` from `at` on is piece `k` and what follows it.
bool matches_from(const std::string& line, std::size_t at, const std::vector<std::string>& pieces,
                  std::size_t k) {
  if (line.compare(at, pieces[k].size(), pieces[k]) != 0) {
    return false;
  }
  at += pieces[k].size();
  if (k + 1 == pieces.size()) {
    return at == line.size();
  }
  for (std::size_t next = at + 1; next <= line.size(); ++next) {
    if (matches_from(line, next, pieces, k + 1)) {
      return true;
    }
  }
  return false;
}

bool matches(const ListedLine& entry, const std::string& line) {
  return matches_from(line, 0, entry.pieces, 0);
}

// The tags of a section's .TP and .TQ entries: .B words literal, .BI
// words alternately literal and a gap.
std::vector<ListedLine> listed_lines(const std::vector<std::string>& lines) {
  std::vector<ListedLine> listed;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != ".TP" && lines[i] != ".TQ") {
      continue;
    }
    const std::string& tag = lines[i + 1];
    ListedLine entry{tag, {""}};
    if (tag.starts_with(".B ")) {
      for (const std::string& word : arguments(tag.substr(3))) {
        entry.pieces.back() += (entry.pieces.back().empty() ? "" : " ") + unescaped(word);
      }
    } else if (tag.starts_with(".BI ")) {
      bool literal = true;
      for (const std::string& word : arguments(tag.substr(4))) {
        if (literal) {
          entry.pieces.back() += unescaped(word);
        } else {
          entry.pieces.emplace_back();
        }
        literal = !literal;
      }
    } else {
      continue;
    }
    listed.push_back(entry);
  }
  return listed;
}

bool is_listed(const std::vector<ListedLine>& listed, const std::string& line) {
  for (const ListedLine& entry : listed) {
    if (matches(entry, line)) {
      return true;
    }
  }
  return false;
}

std::string page_of(const std::string& program) {
  return read_file(PAGES / (program + ".1"));
}

// What the program tests kept: per program, the lines on standard error
// and the exit statuses, each with how often it was seen.
struct Seen {
  std::map<std::string, std::map<std::string, int>> lines;
  std::map<std::string, std::map<std::string, int>> statuses;
  int facts = 0;
};

Seen read_seen() {
  Seen seen;
  if (!fs::is_directory(SEEN)) {
    return seen;
  }
  for (const fs::directory_entry& file : fs::directory_iterator(SEEN)) {
    for (const std::string& fact : lines_of(read_file(file.path()))) {
      const std::size_t first = fact.find('\t');
      const std::size_t second = fact.find('\t', first + 1);
      if (first == std::string::npos || second == std::string::npos) {
        continue;
      }
      const std::string program = fact.substr(0, first);
      const std::string kind = fact.substr(first + 1, second - first - 1);
      const std::string value = fact.substr(second + 1);
      ++(kind == "err" ? seen.lines : seen.statuses)[program][value];
      ++seen.facts;
    }
  }
  return seen;
}

class ManualPages : public testing::Test {
protected:
  void SetUp() override {
    seen_ = read_seen();
    if (seen_.facts == 0) {
      GTEST_SKIP() << "nothing kept in " << SEEN << ": run the program tests with this check";
    }
  }

  Seen seen_;
};

TEST_F(ManualPages, ListEveryLineTheProgramsWroteOnStandardError) {
  for (const std::string& program : PROGRAMS) {
    const std::vector<ListedLine> listed = listed_lines(section(page_of(program), "DIAGNOSTICS"));
    ASSERT_FALSE(listed.empty()) << program << ".1 lists no lines";
    std::string unlisted;
    std::set<std::string> tags_seen;
    for (const auto& [line, times] : seen_.lines[program]) {
      if (!is_listed(listed, line)) {
        unlisted += "  " + line + "  (seen " + std::to_string(times) + " times)\n";
      }
      for (const ListedLine& entry : listed) {
        if (matches(entry, line)) {
          tags_seen.insert(entry.tag);
        }
      }
    }
    EXPECT_EQ(unlisted, "") << program << ".1 does not list these lines in DIAGNOSTICS";
    // What the tests never provoked, for the record.
    std::cout << program << ": " << seen_.lines[program].size() << " distinct lines seen, "
              << tags_seen.size() << " of " << listed.size() << " listed lines matched\n";
    for (const ListedLine& entry : listed) {
      if (!tags_seen.contains(entry.tag)) {
        std::cout << "  never seen: " << entry.tag << "\n";
      }
    }
  }
}

TEST_F(ManualPages, ListEveryExitStatusTheProgramsEndedWith) {
  for (const std::string& program : PROGRAMS) {
    std::set<std::string> listed;
    const std::vector<std::string> lines = section(page_of(program), "EXIT STATUS");
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i] == ".TP" && lines[i + 1].starts_with(".B ")) {
        listed.insert(lines[i + 1].substr(3));
      }
    }
    ASSERT_FALSE(listed.empty()) << program << ".1 lists no exit status";
    std::string unlisted;
    for (const auto& [status, times] : seen_.statuses[program]) {
      if (!listed.contains(status)) {
        unlisted += "  " + status + "  (seen " + std::to_string(times) + " times)\n";
      }
    }
    EXPECT_EQ(unlisted, "") << program << ".1 does not list these in EXIT STATUS";
  }
}

// The reading of a page's tags, on lines whose listing is known.
TEST(ManualPageTags, MatchTheirLinesWholeWithTheirGapsFilled) {
  const std::vector<ListedLine> listed =
      listed_lines({".TP", R"tag(.BI "p: broker at " A : P " not reachable")tag", ".TQ",
                    R"tag(.B usage: p TOPIC [B7 [B8]] (\-\-help))tag", ".TP",
                    R"tag(.BI "p: connected as ""pubme"" (" how ))tag"});
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_TRUE(is_listed(listed, "p: broker at 127.0.0.1:1883 not reachable"));
  EXPECT_TRUE(is_listed(listed, "usage: p TOPIC [B7 [B8]] (--help)"));
  EXPECT_TRUE(is_listed(listed, "p: connected as \"pubme\" (a reset)"));
  EXPECT_FALSE(is_listed(listed, "p: broker at 127.0.0.1:1883 not reachable at all"));
  EXPECT_FALSE(is_listed(listed, "p: broker at  not reachable"));
  EXPECT_FALSE(is_listed(listed, "usage: p TOPIC"));
  EXPECT_FALSE(is_listed(listed, "p: connected as \"pubme\" ()"));
}

} // namespace
