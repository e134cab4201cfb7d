// The host's reader of module resource directories: the shipped resources load, and a malformed file
// is rejected whole with a message naming the file and the line.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "resources.h"

namespace {

namespace fs = std::filesystem;
using pryn::host::loadResources;

TEST(Resources, ShippedResourcesLoad) {
  std::string error;
  // PRYN_RES_DIR comes from the build, and the lookups below use at, which throws on a missing
  // key, so a missing entry fails the test.
  auto res = loadResources(PRYN_RES_DIR, error);
  ASSERT_NE(res, nullptr) << error;
  EXPECT_EQ(res->strings.at(10000), "PRYN Projection Lens");
  const Description& d = res->descriptions.at("Ziridazazidurevavad");
  // The size check precedes the indexing so a short list fails cleanly instead of reading past the
  // end.
  ASSERT_EQ(d.parameters.size(), 2u);
  EXPECT_EQ(d.parameters[0].id, 1000);
  EXPECT_EQ(d.parameters[0].kind, "LINK");
  EXPECT_EQ(d.parameters[0].accept, 5100);
  EXPECT_EQ(d.parameters[1].id, 1001);
  EXPECT_EQ(d.parameters[1].accept, 5103);
}

class MalformedResources : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named after the test so the fixture's tests never share files, and it is
    // cleared first in case an earlier run left it behind.
    dir = fs::temp_directory_path() /
          ("pryn_resources_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir / "description");
  }
  void TearDown() override { fs::remove_all(dir); }
  // The stream truncates, so each case fully replaces the files of the one before.
  void write(const fs::path& file, const std::string& text) { std::ofstream(dir / file) << text; }
  fs::path dir;
};

TEST_F(MalformedResources, AreRejectedWithFileAndLine) {
  // The file holds a comment, a blank line and an entry with escaped quotes, which must load as
  // Lens "quoted".
  const std::string goodStrings = "# strings\n\n10000 \"Lens \\\"quoted\\\"\"\n";
  const std::string goodDescription = "DESCRIPTION Lens\nLINK 1000 \"Object\" ACCEPT 5100\n";
  struct Case {
    const char* name;
    std::string strings, description;
    std::string where;  // the file and line the message must name; empty when the files are sound
  };
  const Case cases[] = {
      {"sound", goodStrings, goodDescription, ""},
      {"string without quotes", "10000 Lens\n", goodDescription, "strings.txt:1:"},
      {"string id not a number", "# c\nten \"Lens\"\n", goodDescription, "strings.txt:2:"},
      {"unterminated quote", "10000 \"Lens\n", goodDescription, "strings.txt:1:"},
      {"string defined twice", "1 \"a\"\n1 \"b\"\n", goodDescription, "strings.txt:2:"},
      {"id out of range", "99999999999 \"a\"\n", goodDescription, "strings.txt:1:"},
      {"no DESCRIPTION line", goodStrings, "LINK 1000 \"Object\" ACCEPT 5100\n", "Lens.res:1:"},
      {"unknown parameter kind", goodStrings, "DESCRIPTION Lens\nREAL 1000 \"x\" ACCEPT 5100\n", "Lens.res:2:"},
      {"missing ACCEPT", goodStrings, "DESCRIPTION Lens\n\nLINK 1000 \"x\" 5100\n", "Lens.res:3:"},
      {"parameter twice", goodStrings, goodDescription + "LINK 1000 \"y\" ACCEPT 5103\n", "Lens.res:3:"},
      {"name differs from file", goodStrings, "DESCRIPTION Other\n", "Lens.res: the description must be named"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("strings.txt", c.strings);
    write("description/Lens.res", c.description);
    std::string error;
    auto res = loadResources(dir.string(), error);
    if (c.where.empty()) {
      ASSERT_NE(res, nullptr) << error;
      EXPECT_EQ(res->strings.at(10000), "Lens \"quoted\"");
      continue;
    }
    // A single bad line yields no resources at all; EXPECT keeps the loop going over the remaining
    // cases.
    EXPECT_EQ(res, nullptr);
    EXPECT_NE(error.find(c.where), std::string::npos) << error;
  }
}

TEST_F(MalformedResources, MissingPiecesAreNamed) {
  std::string error;
  EXPECT_EQ(loadResources((dir / "nowhere").string(), error), nullptr);
  EXPECT_NE(error.find("no resource directory"), std::string::npos) << error;
  // The directory exists but holds only the empty description folder, so the failure must name the
  // missing strings file.
  EXPECT_EQ(loadResources(dir.string(), error), nullptr);
  EXPECT_NE(error.find("strings.txt: cannot be read"), std::string::npos) << error;
}

}  // namespace
