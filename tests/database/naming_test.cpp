#include "database/naming.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace {

TEST(GameDBNaming, WorkedNames) {
  struct Case {
    std::string name, schema, file;
  } cases[] = {
      {"abc", "g_abc_a9993e364706", "abc-a9993e3647"}, {"ABC", "g_abc_3c01bdbb26f3", "ABC-3c01bdbb26"},
      {"", "g_game_da39a3ee5e6b", "game-da39a3ee5e"},  {"_", "g_game_53a0acfad593", "_-53a0acfad5"},
      {"g", "g_g_54fd1711209f", "g-54fd171120"},       {"a-b c", "g_a_bc_3f639dfce4d5", "a-b c-3f639dfce4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(database::safeMySQLDBName(c.name), c.schema) << c.name;
    EXPECT_EQ(database::safeDBFileName(c.name), c.file) << c.name;
  }
}

TEST(GameDBNaming, HashRulesAndCuts) {
  // The file hash is taken before trimming, the schema hash after.
  EXPECT_NE(database::safeDBFileName(" abc "), database::safeDBFileName("abc"));
  EXPECT_EQ(database::safeDBFileName(" abc ").substr(0, 4), "abc-");
  EXPECT_EQ(database::safeMySQLDBName(" abc "), database::safeMySQLDBName("abc"));

  std::string chinese = "三国同盟";
  auto schema = database::safeMySQLDBName(chinese);
  EXPECT_EQ(schema.substr(0, 7), "g_game_");
  EXPECT_EQ(schema.size(), 19u);
  EXPECT_EQ(database::safeDBFileName(chinese).substr(0, chinese.size() + 1), chinese + "-");

  EXPECT_EQ(database::safeDBFileName("a/b:c*?\"<>|\\\x01").substr(0, 14), "a_b_c________-");
  EXPECT_EQ(database::safeDBFileName(". .x. .").substr(0, 2), "x-");
  // A broken sequence is one byte: it can't swallow the reserved character after it.
  EXPECT_EQ(database::safeDBFileName("\xE5/x").substr(0, 4), "\xE5_x-");
  // Unicode white space around the name goes like blanks do.
  EXPECT_EQ(database::safeDBFileName("\u3000abc\u00A0").substr(0, 4), "abc-");
  EXPECT_EQ(database::safeMySQLDBName("\u3000abc\u00A0"), database::safeMySQLDBName("abc"));

  std::string long_cn;
  for (int i = 0; i < 90; ++i) long_cn += "国";
  // 80 characters at most, and few enough bytes that the database's journal file can still be named.
  EXPECT_EQ(database::safeDBFileName(long_cn).size(), 77u * 3 + 11);
  EXPECT_LE((database::safeDBFileName(long_cn) + ".db-journal").size(), 255u);
  EXPECT_EQ(database::safeDBFileName(std::string(90, 'a')).size(), 80u + 11);
  auto long_schema = database::safeMySQLDBName(std::string(60, 'a'));
  EXPECT_EQ(long_schema.size(), 53u);
  EXPECT_EQ(long_schema.substr(0, 41), "g_" + std::string(38, 'a') + "_");
}

TEST(GameDBNaming, SafeNameTest) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {{"", false},
               {std::string(65, 'a'), false},
               {std::string(64, 'a'), true},
               {"a-b", false},
               {"a b", false},
               {"同盟", false},
               {"Abc_123", true}};
  for (const auto& c : cases) EXPECT_EQ(database::isSafeMySQLDBName(c.name), c.safe) << c.name;
}

TEST(GameDBNaming, QuotingAndUnknownDatabase) {
  EXPECT_EQ(database::quoteMySQLIdentifier("a`b"), "`a``b`");
  EXPECT_TRUE(database::isMySQLUnknownDatabaseError("Error 1049 (42000): Unknown database 'x'"));
  EXPECT_TRUE(database::isMySQLUnknownDatabaseError("ERROR 1049"));
  EXPECT_FALSE(database::isMySQLUnknownDatabaseError("Access denied"));
  EXPECT_FALSE(database::isMySQLUnknownDatabaseError(""));
}

TEST(GameDBNaming, SQLiteFileBesideSystemDatabase) {
  auto cfg = std::make_shared<config::Config>();
  cfg->Database.Path = "data/local/system.db";
  config::SetAppConfig(cfg);
  EXPECT_EQ(database::sqliteGameDBPath("abc"), "data/local/game/abc-a9993e3647.db");
  config::SetAppConfig(nullptr);
}

}  // namespace
