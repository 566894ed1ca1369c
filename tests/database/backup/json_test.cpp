#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "database/backup/backup.h"

namespace {
using database::BackupDecodeResult;
using database::BackupType;
using database::GameBackupTable;
using database::GameBackupValue;
using database::GameDatabaseBackup;

GameBackupValue V(BackupType t, std::string v = "") { return GameBackupValue{t, std::move(v)}; }

GameDatabaseBackup SmallDoc() {
  GameDatabaseBackup doc;
  doc.Product = database::kBackupProduct;
  doc.Version = 1;
  doc.ExportedAt = "2026-12-15T08:00:00+08:00";
  doc.Metadata = {"n", "同盟 <A&B>", "S1", "X5", "", "盟"};
  GameBackupTable t;
  t.Name = "team_user";
  t.Columns = {"id", "name"};
  t.Rows = {{V(BackupType::kInt, "1"), V(BackupType::kString, "甲\u2028\"\\\n\x01")},
            {V(BackupType::kNull), V(BackupType::kString)}};
  doc.Tables.push_back(t);
  GameBackupTable empty;
  empty.Name = "task";
  empty.Columns = {"id"};
  doc.Tables.push_back(empty);
  return doc;
}

TEST(BackupFile, CompactJSONInTheDocumentsKeyOrder) {
  const std::string want =
      R"({"product":"velk-helper-game-database","version":1,"exported_at":"2026-12-15T08:00:00+08:00",)"
      R"("metadata":{"name":"n","display_name":"同盟 <A&B>","server":"S1","season":"X5","state":"",)"
      R"("alliance_name":"盟"},"tables":[{"name":"team_user","columns":["id","name"],"rows":[)"
      R"([{"type":"int","value":"1"},{"type":"string","value":"甲\u2028\"\\\n\u0001"}],)"
      R"([{"type":"null"},{"type":"string"}]]},{"name":"task","columns":["id"],"rows":[]}]})";
  const std::string got = database::GameDatabaseBackupJSON(SmallDoc());
  EXPECT_EQ(got, want);
  // What other JSON readers make of it.
  auto parsed = nlohmann::json::parse(got);
  EXPECT_EQ(parsed["tables"][0]["rows"][0][1]["value"], "甲\u2028\"\\\n\x01");
  EXPECT_FALSE(parsed["tables"][0]["rows"][1][0].contains("value"));
}

TEST(BackupFile, InvalidUTF8IsReplacedOnExport) {
  GameDatabaseBackup doc = SmallDoc();
  doc.Tables[0].Rows[0][1].Value = "ok\xff\xfe end";
  auto parsed = nlohmann::json::parse(database::GameDatabaseBackupJSON(doc));
  EXPECT_EQ(parsed["tables"][0]["rows"][0][1]["value"], "ok\uFFFD\uFFFD end");
}

TEST(BackupFile, StringsAreWrittenByteForByteAsTheFileKeepsThem) {
  // The API's writer escapes markup and writes \b, \f and raw U+FFFD; the backup file does not.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"<a href=\"x\">&amp;</a>", R"("<a href=\"x\">&amp;</a>")"},
      {"\b\f\t\r\n\x1f\x7f", R"("\u0008\u000c\t\r\n\u001f)"
                             "\x7f\""},
      {"a\xff\xc3", R"("a\ufffd\ufffd")"},
      {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa", "\"\\u2028\\u2029\xe2\x80\xaa\""},
      {"甲/", "\"甲/\""},
  };
  for (const auto& c : cases) {
    GameDatabaseBackup doc = SmallDoc();
    doc.Tables[0].Rows[0][1].Value = c.in;
    const std::string want = std::string(R"({"type":"string","value":)") + c.want + "}";
    EXPECT_NE(database::GameDatabaseBackupJSON(doc).find(want), std::string::npos) << want;
  }
}

TEST(BackupFile, ReadsBackWhatItWrites) {
  const GameDatabaseBackup doc = SmallDoc();
  auto res = database::DecodeGameDatabaseBackup(database::GameDatabaseBackupJSON(doc));
  ASSERT_EQ(res.outcome, BackupDecodeResult::Outcome::kOk) << res.error;
  EXPECT_EQ(res.doc.Product, doc.Product);
  EXPECT_EQ(res.doc.Version, 1);
  EXPECT_EQ(res.doc.Metadata.DisplayName, doc.Metadata.DisplayName);
  ASSERT_EQ(res.doc.Tables.size(), 2u);
  EXPECT_EQ(res.doc.Tables[0].Columns, doc.Tables[0].Columns);
  EXPECT_EQ(res.doc.Tables[0].Rows, doc.Tables[0].Rows);
  EXPECT_TRUE(res.doc.Tables[1].Rows.empty());
}

// A stream is read a buffer at a time: a document many buffers long, its texts crossing their edges.
TEST(BackupFile, ALongStreamReadsAsItsText) {
  GameDatabaseBackup doc = SmallDoc();
  std::string long_text;
  for (int i = 0; i < 30000; ++i) long_text += "甲\"\\\n" + std::to_string(i);
  auto& rows = doc.Tables[0].Rows;
  rows.push_back({V(BackupType::kInt, "3"), V(BackupType::kString, long_text)});
  for (int i = 0; i < 5000; ++i) {
    rows.push_back({V(BackupType::kInt, std::to_string(i)), V(BackupType::kString, "名" + std::to_string(i))});
  }
  const std::string text = database::GameDatabaseBackupJSON(doc);
  ASSERT_GT(text.size(), 4u << 16);
  std::istringstream in(text);
  auto res = database::DecodeGameDatabaseBackup(in, nullptr);
  ASSERT_EQ(res.outcome, BackupDecodeResult::Outcome::kOk) << res.error;
  ASSERT_EQ(res.doc.Tables.size(), 2u);
  EXPECT_EQ(res.doc.Tables[0].Rows, rows);
  EXPECT_EQ(res.doc.Metadata.DisplayName, doc.Metadata.DisplayName);
}

TEST(BackupFile, KeysWithoutLetterCaseAndUnknownKeysIgnored) {
  const std::string text =
      R"({"PRODUCT":"velk-helper-game-database","Version":1,"extra":{"tables":[1,{"a":[null]}]},)"
      R"("MetaData":{"DISPLAY_NAME":"Alpha","\u017ftate":"long s","unknown":5},)"
      R"("Tables":[{"NAME":"team_user","Columns":["id"],"rows":[[{"TYPE":"int","Value":"5","x":[]}]]}, null]})";
  auto res = database::DecodeGameDatabaseBackup(text);
  ASSERT_EQ(res.outcome, BackupDecodeResult::Outcome::kOk) << res.error;
  EXPECT_EQ(res.doc.Product, "velk-helper-game-database");
  EXPECT_EQ(res.doc.Version, 1);
  EXPECT_EQ(res.doc.Metadata.DisplayName, "Alpha");
  EXPECT_EQ(res.doc.Metadata.State, "long s");
  ASSERT_EQ(res.doc.Tables.size(), 2u);
  EXPECT_EQ(res.doc.Tables[0].Name, "team_user");
  ASSERT_EQ(res.doc.Tables[0].Rows.size(), 1u);
  EXPECT_EQ(res.doc.Tables[0].Rows[0], (std::vector<GameBackupValue>{V(BackupType::kInt, "5")}));
  EXPECT_TRUE(res.doc.Tables[1].Name.empty());  // null element: an empty table
}

TEST(BackupFile, WhatFollowsTheDocumentAndBrokenDocuments) {
  using Outcome = BackupDecodeResult::Outcome;
  const std::string doc = R"({"product":"p","version":1,"tables":[]})";
  struct Case {
    std::string text;
    Outcome outcome;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {doc + "\n\n", Outcome::kOk, ""},
      {" \t\r\n" + doc, Outcome::kOk, ""},
      {doc + doc, Outcome::kTrailing, ""},
      {doc + "\nx", Outcome::kTrailing, ""},
      {doc + " {", Outcome::kTrailing, ""},
      {"null", Outcome::kOk, ""},
      {"", Outcome::kInvalid, "unexpected end of input"},
      {"{", Outcome::kInvalid, "parse error"},
      {R"({"product":"p","version":1,"tables":[)", Outcome::kInvalid, "parse error"},
      {R"({"version":"1"})", Outcome::kInvalid, R"(cannot unmarshal string into field "version" of type integer)"},
      {R"({"version":1.0})", Outcome::kInvalid, R"(cannot unmarshal number 1.0 into field "version" of type integer)"},
      {R"({"tables":{}})", Outcome::kInvalid, R"(cannot unmarshal object into field "tables" of type array)"},
      {R"({"tables":[{"rows":[[{"type":5}]]}]})", Outcome::kInvalid,
       R"(cannot unmarshal number into field "tables.rows.type")"},
      {R"({"metadata":{"name":true}})", Outcome::kInvalid,
       R"(cannot unmarshal bool into field "metadata.name" of type string)"},
      {"[]", Outcome::kInvalid, "cannot unmarshal array into backup document"},
      // A wrong kind inside the document is reported before any complaint about what follows it.
      {R"({"version":"1"} x)", Outcome::kInvalid, "cannot unmarshal string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto res = database::DecodeGameDatabaseBackup(c.text);
    EXPECT_EQ(res.outcome, c.outcome) << res.error;
    if (!c.error_part.empty()) {
      EXPECT_NE(res.error.find(c.error_part), std::string::npos) << res.error;
    }
    // An uploaded file is read as a stream: the same outcome, word for word.
    std::istringstream in(c.text);
    auto streamed = database::DecodeGameDatabaseBackup(in, nullptr);
    EXPECT_EQ(streamed.outcome, res.outcome);
    EXPECT_EQ(streamed.error, res.error);
  }
  auto nulls = database::DecodeGameDatabaseBackup(R"({"tables":[{"name":"t","columns":[null],"rows":[null,[null]]}]})");
  ASSERT_EQ(nulls.outcome, Outcome::kOk);
  const auto& t = nulls.doc.Tables.at(0);
  EXPECT_EQ(t.Columns, std::vector<std::string>{""});
  ASSERT_EQ(t.Rows.size(), 2u);
  EXPECT_TRUE(t.Rows[0].empty());
  EXPECT_EQ(t.Rows[1], (std::vector<GameBackupValue>{V(BackupType::kOther, "")}));
}

}  // namespace
