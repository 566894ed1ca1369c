#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "database/backup/backup.h"

namespace {
using database::BackupCell;
using database::BackupType;
using database::GameBackupValue;

GameBackupValue V(BackupType t, std::string v = "") { return GameBackupValue{t, std::move(v)}; }

TEST(BackupValue, FloatsInTheirShortestForm) {
  const std::vector<std::pair<double, std::string>> cases = {{1234567, "1.234567e+06"},
                                                             {0.00001, "1e-05"},
                                                             {100000, "100000"},
                                                             {0.5, "0.5"},
                                                             {3, "3"},
                                                             {0.0001, "0.0001"},
                                                             {-2.5e-7, "-2.5e-07"},
                                                             {1e21, "1e+21"},
                                                             {123456.7, "123456.7"},
                                                             {0.1 + 0.2, "0.30000000000000004"},
                                                             {-0.0, "-0"},
                                                             {1e100, "1e+100"},
                                                             {std::numeric_limits<double>::infinity(), "+Inf"}};
  for (const auto& [v, want] : cases) {
    EXPECT_EQ(database::encodeBackupValue(BackupCell::Float(v)).Value, want) << v;
    auto back = database::decodeBackupValue(V(BackupType::kFloat, want));
    ASSERT_TRUE(back) << want;
    EXPECT_EQ(back->f, v) << want;
  }
}

TEST(BackupValue, EncodingOfEachDriverValue) {
  using std::chrono::nanoseconds;
  const sql::DateTime instant{
      std::chrono::duration_cast<sql::DateTime::duration>(nanoseconds(1700000000LL * 1000000000 + 120000000))};
  const sql::DateTime whole{std::chrono::seconds(1700000000)};
  const std::vector<std::pair<BackupCell, GameBackupValue>> cases = {
      {BackupCell::Null(), V(BackupType::kNull)},
      {BackupCell::Int(INT64_MIN), V(BackupType::kInt, "-9223372036854775808")},
      {BackupCell::Uint(UINT64_MAX), V(BackupType::kUint, "18446744073709551615")},
      {BackupCell::Bool(false), V(BackupType::kBool, "false")},
      {BackupCell::Bytes(std::string("\x00\xff\x10", 3)), V(BackupType::kBytes, "AP8Q")},
      {BackupCell::Bytes("a"), V(BackupType::kBytes, "YQ==")},
      {BackupCell::Time(instant), V(BackupType::kTime, "2023-11-15T06:13:20.12+08:00")},
      {BackupCell::Time(whole), V(BackupType::kTime, "2023-11-15T06:13:20+08:00")},
      {BackupCell::Text(""), V(BackupType::kString, "")},
      {BackupCell::Text("<&>"), V(BackupType::kString, "<&>")},
  };
  for (const auto& [cell, want] : cases) {
    EXPECT_EQ(database::encodeBackupValue(cell), want) << want.Value;
  }
}

TEST(BackupValue, DecodingAndItsFailures) {
  struct Case {
    GameBackupValue in;
    std::string error;  // empty: succeeds
    BackupType type = BackupType::kNull;
  };
  const std::vector<Case> cases = {
      {V(BackupType::kNull, "ignored"), "", BackupType::kNull},
      {V(BackupType::kInt, "-42"), "", BackupType::kInt},
      {V(BackupType::kInt, ""), R"("" 不是有效的整数)"},
      {V(BackupType::kInt, "9223372036854775808"),
       R"("9223372036854775808" 超出整数的范围)"},
      {V(BackupType::kInt, "1.5"), R"("1.5" 不是有效的整数)"},
      {V(BackupType::kUint, "-1"), R"("-1" 不是有效的非负整数)"},
      {V(BackupType::kUint, "18446744073709551615"), "", BackupType::kUint},
      {V(BackupType::kFloat, "abc"), R"("abc" 不是有效的数值)"},
      {V(BackupType::kFloat, "1e400"), R"("1e400" 超出数值的范围)"},
      {V(BackupType::kFloat, "-Inf"), "", BackupType::kFloat},
      {V(BackupType::kBool, "T"), "", BackupType::kBool},
      {V(BackupType::kBool, "yes"), R"("yes" 不是有效的布尔值)"},
      {V(BackupType::kBytes, "AP8Q"), "", BackupType::kBytes},
      {V(BackupType::kBytes, "YQ=\n="), "", BackupType::kBytes},
      {V(BackupType::kBytes, "AP8"), "无效的二进制字段: illegal base64 data at input byte 0"},
      {V(BackupType::kBytes, "YQ=x"), "无效的二进制字段: illegal base64 data at input byte 3"},
      {V(BackupType::kBytes, "Y!=="), "无效的二进制字段: illegal base64 data at input byte 1"},
      {V(BackupType::kTime, "not a time"), "", BackupType::kTime},
      {V(BackupType::kString, ""), "", BackupType::kString},
      {V(BackupType::kOther, "blob"), R"(不支持的字段类型 "blob")"},
      {V(BackupType::kOther, ""), R"(不支持的字段类型 "")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(database::BackupTypeName(c.in.Type)) + " " + c.in.Value);
    auto got = database::decodeBackupValue(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->type, c.type);
  }
  EXPECT_EQ(database::decodeBackupValue(V(BackupType::kBytes, "AP8Q"))->s, std::string("\x00\xff\x10", 3));
  EXPECT_EQ(database::decodeBackupValue(V(BackupType::kInt, "+7"))->i, 7);
  EXPECT_EQ(database::decodeBackupValue(V(BackupType::kTime, "2023-11-15T06:13:20+08:00"))->s,
            "2023-11-15T06:13:20+08:00");
}

}  // namespace
