// Every relative link and #anchor in README.md and docs/*.md points at
// something that exists: a file of the tree, and for an anchor a heading of
// the file it names, by the anchors GitHub makes from headings. Links to
// other sites are not followed (no network).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "named_rows.hpp"
#include "text_file.hpp"

namespace fs = std::filesystem;

namespace {

using named_rows::PrintTo;

// A heading's anchor as GitHub makes it: lower case, every character but
// letters, digits, blanks, hyphens and underscores dropped (non-ASCII bytes
// kept), blanks made hyphens.
std::string anchor_of(const std::string& heading) {
  std::string anchor;
  for (const char c : heading) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || std::isalnum(u) || c == '-' || c == '_') {
      anchor += static_cast<char>(std::tolower(u));
    } else if (c == ' ') {
      anchor += '-';
    }
  }
  return anchor;
}

struct Markdown {
  std::set<std::string> anchors;  // of its headings, repeats numbered -1, -2...
  std::vector<std::string> links; // every link target, as written
};

// Headings and links outside fenced code blocks and inline code.
Markdown parse(const std::string& text) {
  Markdown doc;
  std::map<std::string, int> seen;
  bool fenced = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("```")) {
      fenced = !fenced;
      continue;
    }
    if (fenced) {
      continue;
    }
    if (line.starts_with("#")) {
      const std::size_t text_at = line.find_first_not_of('#');
      if (text_at != std::string::npos && line[text_at] == ' ') {
        const std::string base = anchor_of(line.substr(text_at + 1));
        const int repeat = seen[base]++;
        doc.anchors.insert(repeat == 0 ? base : base + "-" + std::to_string(repeat));
      }
    }
    bool code = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '`') {
        code = !code;
      } else if (!code && line.compare(i, 2, "](") == 0) {
        const std::size_t close = line.find(')', i + 2);
        if (close != std::string::npos) {
          doc.links.push_back(line.substr(i + 2, close - i - 2));
          i = close;
        }
      }
    }
  }
  return doc;
}

// What is wrong with each link of `file` (a path under `root`); empty when
// every one resolves.
std::vector<std::string> broken_links(const fs::path& root, const fs::path& file) {
  std::vector<std::string> broken;
  const Markdown doc = parse(read_file(root / file));
  for (const std::string& link : doc.links) {
    if (link.find("://") != std::string::npos || link.starts_with("mailto:")) {
      continue;
    }
    const std::size_t hash = link.find('#');
    const std::string path = link.substr(0, hash);
    const fs::path target = path.empty() ? file : (file.parent_path() / path).lexically_normal();
    if (!fs::exists(root / target)) {
      broken.push_back(file.string() + ": " + link + ": no file " + target.string());
      continue;
    }
    if (hash == std::string::npos) {
      continue;
    }
    const std::string anchor = link.substr(hash + 1);
    const auto anchors = target == file ? doc.anchors : parse(read_file(root / target)).anchors;
    if (!anchors.contains(anchor)) {
      broken.push_back(file.string() + ": " + link + ": no heading of " + target.string() +
                       " makes #" + anchor);
    }
  }
  return broken;
}

TEST(DocumentLinks, EveryLinkAndAnchorResolves) {
  const fs::path root = SOURCE_ROOT;
  std::vector<fs::path> files{"README.md"};
  for (const auto& entry : fs::directory_iterator(root / "docs")) {
    if (entry.path().extension() == ".md") {
      files.push_back(fs::relative(entry.path(), root));
    }
  }
  ASSERT_GT(files.size(), 1U) << "no docs/*.md";
  std::vector<std::string> broken;
  std::size_t links = 0;
  for (const auto& file : files) {
    links += parse(read_file(root / file)).links.size();
    const auto more = broken_links(root, file);
    broken.insert(broken.end(), more.begin(), more.end());
  }
  EXPECT_GT(links, 0U);
  EXPECT_EQ(broken, std::vector<std::string>{});
}

// The check itself, on pages of its own: each row a fault it must see, or
// a link it must take as good.
void write_file(const fs::path& path, const char* text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct LinkCase {
  const char* name;
  const char* page;   // docs/page.md
  const char* other;  // docs/other.md
  std::size_t broken; // links reported
};

class LinkCheck : public testing::TestWithParam<LinkCase> {};

TEST_P(LinkCheck, ReportsEachBrokenLink) {
  const LinkCase& c = GetParam();
  const fs::path root = fs::path(testing::TempDir()) / ("doc-links-" + std::string(c.name));
  fs::remove_all(root);
  fs::create_directories(root / "docs");
  write_file(root / "docs/page.md", c.page);
  write_file(root / "docs/other.md", c.other);
  write_file(root / "LICENSE", "");
  const auto broken = broken_links(root, "docs/page.md");
  EXPECT_EQ(broken.size(), c.broken) << testing::PrintToString(broken);
  fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, LinkCheck,
    testing::Values(
        LinkCase{"anchor_with_punctuation_and_code",
                 "## Metered, cellular links (`MONITOR_PINGS=keep-alive`)\n"
                 "[a](#metered-cellular-links-monitor_pingskeep-alive)\n",
                 "", 0},
        LinkCase{"vanished_anchor", "## Build settings\n[a](#broker-address-and-port)\n", "", 1},
        LinkCase{"repeated_heading_numbered", "## Run\n## Run\n[a](#run-1) [b](#run-2)\n", "", 1},
        LinkCase{"anchor_in_another_file", "[a](other.md#keep-alive) [b](other.md#gone)\n",
                 "# Keep-alive\n", 1},
        LinkCase{"missing_file_and_parent_path", "[a](../LICENSE) [b](../NOTICE) [c](none.md)\n",
                 "", 2},
        LinkCase{"code_is_no_link_and_no_heading",
                 "```\n# not a heading\n[x](nowhere.md)\n```\n`[y](nowhere.md)`\n"
                 "[a](#not-a-heading)\n",
                 "", 1},
        LinkCase{"other_sites_not_followed", "[a](https://example.org/x#y)\n", "", 0}),
    named_rows::row_name);

} // namespace
