#include "service/capture_store.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <zlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/env.h"
#include "common/log.h"

namespace {
using namespace std::chrono_literals;
using service::CaptureStore;
using service::PacketData;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kMask = 0x98;

// A game frame: size field, command, four unread bytes, data type, (type 3: four more unread bytes), payload.
Bytes Frame(uint32_t cmd, uint8_t type, const Bytes& payload) {
  auto put32 = [](Bytes& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
  };
  size_t header = type == 3 ? 17 : 13;
  Bytes f;
  f.reserve(header + payload.size());
  put32(f, static_cast<uint32_t>(header + payload.size() - 4));
  put32(f, cmd);
  put32(f, 0);
  f.push_back(type);
  if (type == 3) put32(f, 0);
  for (uint8_t b : payload) f.push_back(b);
  return f;
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes Masked(std::string_view s) {
  Bytes b;
  for (char c : s) b.push_back(static_cast<uint8_t>(c) ^ kMask);
  return b;
}

Bytes Zlib(std::string_view s, int level = Z_DEFAULT_COMPRESSION) {
  uLongf n = compressBound(s.size());
  Bytes out(n);
  compress2(out.data(), &n, reinterpret_cast<const Bytef*>(s.data()), s.size(), level);
  out.resize(n);
  return out;
}

// Collects the lines of the process logger while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%v");
    common::Logger().sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = common::Logger().sinks();
    std::erase(sinks, sink_);
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  bool Has(std::string_view line) {
    auto lines = Lines();
    return std::ranges::find(lines, line) != lines.end();
  }
  int CountContaining(std::string_view part) {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// A store on a clock and a device list that the test drives.
class CaptureStoreTest : public ::testing::Test {
 protected:
  explicit CaptureStoreTest(size_t max_store_bytes = service::kMaxStoreBytes) {
    CaptureStore::Options o;
    o.clock = [this] { return now_; };
    o.count_devices = [this]() -> common::Result<int64_t> {
      if (devices_ < 0) return common::Fail("no device list");
      return devices_;
    };
    o.max_store_bytes = max_store_bytes;
    store_ = std::make_unique<CaptureStore>(o);
  }

  void Ingest(uint32_t cmd, uint8_t type, const Bytes& payload, const std::string& src = "10.0.0.2:8001",
              const std::string& dst = "192.168.1.5:50000") {
    auto f = Frame(cmd, type, payload);
    store_->IngestReassembledFrame(cmd, static_cast<int64_t>(f.size()) - 4, src, dst, f);
  }
  std::vector<PacketData> All() { return store_->GetPacketsFiltered(0, 0, ""); }

  // 2024-03-01 12:34:56 in Asia/Shanghai.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(1709267696);
  int64_t devices_ = 3;
  std::unique_ptr<CaptureStore> store_;
};

TEST_F(CaptureStoreTest, RecordsOnlyWhileOnAndKeepsFramesAfterStop) {
  Ingest(103, 5, Masked("before"));
  EXPECT_TRUE(All().empty());

  LogCapture log;
  ASSERT_TRUE(store_->StartCapture());
  EXPECT_TRUE(log.Has("[packet-capture] recording enabled (main reassembly feed), interfaces=3"));
  Ingest(103, 5, Masked("{\"a\":1}"));
  store_->StopCapture();
  EXPECT_TRUE(log.Has("[packet-capture] recording disabled"));
  Ingest(103, 5, Masked("after"));

  auto got = All();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Timestamp, "2024-03-01 12:34:56");
  EXPECT_EQ(got[0].CmdID, 103);
  EXPECT_EQ(got[0].CmdName, "同盟成员列表 (UNION_MEMBER_LIST)");
  EXPECT_EQ(got[0].Category, "union");
  EXPECT_EQ(got[0].CategoryLabel, "同盟氏族");
  EXPECT_EQ(got[0].SrcIP, "10.0.0.2:8001");
  EXPECT_EQ(got[0].DstIP, "192.168.1.5:50000");
  EXPECT_EQ(got[0].Size, 9 + 7);
  EXPECT_EQ(got[0].Parsed, "{\"a\":1}");
  EXPECT_EQ(got[0].Summary, "{\"a\":1}");
  auto stats = store_->GetStats();
  EXPECT_FALSE(stats.IsRunning);
  EXPECT_EQ(stats.TotalPackets, 1);
}

TEST_F(CaptureStoreTest, CommandIdsBelowOneAreNeitherStoredNorCounted) {
  ASSERT_TRUE(store_->StartCapture());
  auto f = Frame(0, 2, Text("x"));
  store_->IngestReassembledFrame(0, 10, "a:1", "b:2", f);
  store_->IngestReassembledFrame(-3, 10, "a:1", "b:2", f);
  EXPECT_TRUE(All().empty());
  EXPECT_EQ(store_->GetStats().TotalPackets, 0);
}

TEST_F(CaptureStoreTest, StartingTwiceFailsAndChangesNothing) {
  ASSERT_TRUE(store_->StartCapture());
  Ingest(92, 2, Text("x"));
  auto first_start = store_->GetStats().StartTime;
  now_ += 10s;
  devices_ = 7;
  auto again = store_->StartCapture();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "捕获已在运行中");
  auto stats = store_->GetStats();
  EXPECT_TRUE(stats.IsRunning);
  EXPECT_EQ(stats.TotalPackets, 1);
  EXPECT_EQ(stats.StartTime, first_start);
  EXPECT_EQ(stats.Interfaces, 3);
  EXPECT_EQ(All().size(), 1u);
}

TEST_F(CaptureStoreTest, StartingEmptiesTheWindowAndResetsTheCounts) {
  auto process_start = store_->GetStats().StartTime;
  EXPECT_EQ(store_->GetStats().Interfaces, 0);
  ASSERT_TRUE(store_->StartCapture());
  Ingest(92, 2, Text("x"));
  Ingest(92, 2, Text("y"));
  store_->StopCapture();
  store_->StopCapture();  // stopping twice is harmless

  now_ += 60s;
  devices_ = -1;  // the device list fails: the count stays, recording starts anyway
  ASSERT_TRUE(store_->StartCapture());
  auto stats = store_->GetStats();
  EXPECT_TRUE(stats.IsRunning);
  EXPECT_EQ(stats.TotalPackets, 0);
  EXPECT_EQ(stats.Interfaces, 3);
  EXPECT_EQ(stats.StartTime, process_start + 60s);
  EXPECT_TRUE(stats.ByCmd.empty());
  EXPECT_TRUE(All().empty());
}

TEST_F(CaptureStoreTest, WindowKeepsTheNewest2000WhileTheTotalCountsAll) {
  ASSERT_TRUE(store_->StartCapture());
  Ingest(700, 2, Text("oldest"));
  for (int i = 0; i < 1999; ++i) Ingest(103, 2, Text("m"));
  Ingest(92, 2, Text("newest"));

  auto stats = store_->GetStats();
  EXPECT_EQ(stats.TotalPackets, 2001);
  ASSERT_EQ(stats.ByCmd.size(), 2u);  // 700 was pushed out
  EXPECT_EQ(stats.ByCmd[0].CmdID, 92);
  EXPECT_EQ(stats.ByCmd[0].Count, 1);
  EXPECT_EQ(stats.ByCmd[1].CmdID, 103);
  EXPECT_EQ(stats.ByCmd[1].Count, 1999);
  auto all = All();
  ASSERT_EQ(all.size(), service::kCaptureWindow);
  EXPECT_EQ(all.front().CmdID, 103);
  EXPECT_EQ(all.back().Parsed, "newest");
}

class SmallStoreTest : public CaptureStoreTest {
 protected:
  SmallStoreTest() : CaptureStoreTest(100) {}
};

TEST_F(SmallStoreTest, TotalBytesAreBoundedByDroppingTheOldest) {
  ASSERT_TRUE(store_->StartCapture());
  for (int i = 0; i < 5; ++i) Ingest(100 + i, 2, Text(std::string(40, static_cast<char>('a' + i))));
  auto all = All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].CmdID, 103);
  EXPECT_EQ(all[1].CmdID, 104);
  EXPECT_EQ(store_->GetStats().TotalPackets, 5);

  // One frame above the bound is still kept, alone.
  Ingest(110, 2, Text(std::string(150, 'z')));
  all = All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].CmdID, 110);
  Ingest(111, 2, Text("small"));
  all = All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].CmdID, 111);
}

TEST(DecodeFrameForDisplay, ByDataType) {
  std::string json = "{\"list\":[1,2,3]}";
  auto compressed = Zlib(json);
  ASSERT_EQ(compressed[0], 0x78);
  ASSERT_EQ(compressed[1], 0x9C);
  auto best = Zlib(json, Z_BEST_COMPRESSION);
  ASSERT_EQ(best[1], 0xDA);
  Bytes type7 = Frame(1, 2, Text("abc"));
  type7[12] = 7;

  struct Case {
    std::string name;
    Bytes frame;
    std::string want;
  } cases[] = {
      {"type 2 as it is", Frame(1, 2, Text("raw\x01")), std::string("raw\x01")},
      {"type 2 of 13 bytes", Frame(1, 2, {}), ""},
      {"type 3 of 17 bytes", Frame(1, 3, {}), ""},
      {"type 3 inflated", Frame(1, 3, compressed), json},
      {"type 3 other zlib header stays raw", Frame(1, 3, best), std::string(best.begin(), best.end())},
      {"type 3 one byte stays raw", Frame(1, 3, {0x78}), "\x78"},
      {"type 3 not zlib", Frame(1, 3, Text("plain")), "plain"},
      {"type 5 unmasked", Frame(1, 5, Masked(json)), json},
      {"type 5 of 13 bytes", Frame(1, 5, {}), ""},
      {"other type", type7, ""},
      {"shorter than a header", Bytes{0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(service::DecodeFrameForDisplay(c.frame), c.want) << c.name;
}

TEST(DecodeFrameForDisplay, CutsDecodedTextAtTheCap) {
  std::string big(3 << 20, 'x');
  EXPECT_EQ(service::DecodeFrameForDisplay(Frame(1, 3, Zlib(big))).size(), service::kMaxParsedBytes);
  EXPECT_EQ(service::DecodeFrameForDisplay(Frame(1, 5, Masked(big)), 10), std::string(10, 'x'));
  EXPECT_EQ(service::DecodeFrameForDisplay(Frame(1, 2, Text(big)), 10), std::string(10, 'x'));
  EXPECT_EQ(service::decompressZlib(Zlib(big), 5), "xxxxx");
}

TEST(DecompressZlib, FailuresGiveEmptyTextAndALogLine) {
  std::string text(5000, 'q');
  auto z = Zlib(text);
  auto truncated = Bytes(z.begin(), z.begin() + static_cast<long>(z.size() / 2));
  auto bad_sum = z;
  bad_sum[bad_sum.size() - 1] = static_cast<uint8_t>(bad_sum[bad_sum.size() - 1] ^ 0xff);
  auto trailing = z;
  trailing.insert(trailing.end(), {1, 2, 3});

  LogCapture log;
  EXPECT_EQ(service::decompressZlib(truncated), "");
  EXPECT_TRUE(log.Has("读取解压数据失败: unexpected EOF"));
  EXPECT_EQ(service::decompressZlib(bad_sum), "");
  EXPECT_EQ(log.CountContaining("读取解压数据失败: "), 2);
  EXPECT_EQ(service::decompressZlib(Bytes{0x78, 0x9D, 0}), "");
  EXPECT_TRUE(log.Has("创建zlib reader失败: zlib: invalid header"));
  EXPECT_EQ(service::decompressZlib(trailing), text);  // bytes after the stream are ignored
}

TEST_F(CaptureStoreTest, BrokenZlibFrameIsStoredEmpty) {
  ASSERT_TRUE(store_->StartCapture());
  auto z = Zlib(std::string(1000, 'q'));
  z.resize(z.size() / 2);
  Ingest(92, 3, z);
  auto all = All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Parsed, "");
  auto j = service::ToJson(all[0]);
  EXPECT_FALSE(j.contains("summary"));
  EXPECT_FALSE(j.contains("parsed"));
}

TEST(Format6314Data, ReadableRanks) {
  EXPECT_EQ(service::format6314Data(R"([[1,2],[900,42,"a,b"]])"),
            "6314 排行榜数据\n"
            "共 2 条记录\n"
            "\n"
            "[2] 玩家ID: 42 | 时间戳: 900 | 联盟人数: 2\n"
            "    成员: a,b\n"
            "\n");
  EXPECT_EQ(service::format6314Data(R"([[900.9,-3.7,""],["x",1,"a"],[1,2,3],null])"),
            "6314 排行榜数据\n"
            "共 4 条记录\n"
            "\n"
            "[1] 玩家ID: -3 | 时间戳: 900 | 联盟人数: 0\n"
            "    成员: (空)\n"
            "\n");
  // An unsigned number beyond 64 bits takes the bound rather than wrapping below zero.
  EXPECT_NE(service::format6314Data(R"([[18446744073709551615,1,"a"]])").find("时间戳: 9223372036854775807 |"),
            std::string::npos);
  for (std::string_view not_rows : {"{\"a\":1}", "[1,2]", "[[1,2,\"a\"],5]", "not json", ""}) {
    EXPECT_EQ(service::format6314Data(not_rows), not_rows);
  }
}

TEST_F(CaptureStoreTest, Command6314IsStoredAsReadableText) {
  ASSERT_TRUE(store_->StartCapture());
  Ingest(6314, 5, Masked(R"([[900,42,"a,b"]])"));
  Ingest(6314, 5, {});
  auto all = All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Parsed.substr(0, all[0].Parsed.find('\n')), "6314 排行榜数据");
  EXPECT_EQ(all[0].Summary, "6314 排行榜数据");
  EXPECT_EQ(all[1].Parsed, "");
}

TEST(BuildPacketSummary, FirstLineCutAt120Bytes) {
  std::string han;
  for (int i = 0; i < 41; ++i) han += "同";  // 123 bytes
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"  {\"a\":1}  ", "{\"a\":1}"},
      {"first line \r\nsecond", "first line"},
      {"\n\n  body\nrest", "body"},
      {std::string(121, 'a') + "\nrest", std::string(120, 'a') + "..."},
      {std::string(120, 'a') + "\nrest", std::string(120, 'a')},
      {std::string(200, 'b'), std::string(120, 'b') + "..."},
      {han, han.substr(0, 120) + "..."},
      {han.substr(0, 121), han.substr(0, 120) + "..."},  // a character at the cut is split
  };
  for (const auto& c : cases) EXPECT_EQ(service::buildPacketSummary(c.in), c.want) << c.in;
}

TEST_F(CaptureStoreTest, FiltersByCommandAndCategoryKeyAndLimit) {
  ASSERT_TRUE(store_->StartCapture());
  Ingest(103, 2, Text("m1"));
  Ingest(1, 2, Text("unknown"));
  Ingest(6314, 2, Text("t"));
  Ingest(92, 2, Text("b"));
  Ingest(103, 2, Text("m2"));

  auto ids = [](const std::vector<PacketData>& ps) {
    std::vector<int64_t> out;
    out.reserve(ps.size());
    for (const auto& p : ps) out.push_back(p.CmdID);
    return out;
  };
  struct Case {
    int64_t limit, cmd;
    std::string category;
    std::vector<int64_t> want;
  } cases[] = {
      {0, 0, "", {103, 1, 6314, 92, 103}},
      {-1, 0, "", {103, 1, 6314, 92, 103}},
      {2, 0, "", {92, 103}},
      {10, 0, "", {103, 1, 6314, 92, 103}},
      {0, 103, "", {103, 103}},
      {0, -5, "", {103, 1, 6314, 92, 103}},
      {0, 0, "union", {103, 6314, 103}},
      {0, 0, "  union ", {103, 6314, 103}},
      {2, 0, "union", {6314, 103}},
      {0, 0, "同盟氏族", {}},
      {0, 0, "Union", {}},
      {0, 0, "other", {1}},
      {0, 92, "union", {}},
      {0, 6314, "union", {6314}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(store_->GetPacketsFiltered(c.limit, c.cmd, c.category)), c.want)
        << "limit=" << c.limit << " cmd=" << c.cmd << " category=" << c.category;
  }
  auto unknown = store_->GetPacketsFiltered(0, 1, "");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].CmdName, "协议 1");
  EXPECT_EQ(unknown[0].Category, "other");
  EXPECT_EQ(unknown[0].CategoryLabel, "其他");

  LogCapture log;
  store_->GetPacketsFiltered(1, 103, " union ");
  EXPECT_TRUE(log.Has("[packet-capture] GetPacketsFiltered: cmdID=103 category=\"union\" total=5 returning=1"));
}

TEST_F(CaptureStoreTest, StatsAndTheirJson) {
  auto j = service::ToJson(store_->GetStats());
  EXPECT_EQ(j.dump(), R"({"total_packets":0,"start_time":"2024-03-01T12:34:56+08:00","is_running":false,)"
                      R"("interfaces":0})");
  ASSERT_TRUE(store_->StartCapture());
  Ingest(103, 2, Text("x"));
  Ingest(1, 2, Text("y"));
  Ingest(103, 2, Text("z"));
  j = service::ToJson(store_->GetStats());
  EXPECT_EQ(j["total_packets"], 3);
  EXPECT_EQ(j["is_running"], true);
  EXPECT_EQ(j["interfaces"], 3);
  EXPECT_EQ(j["by_cmd"].dump(),
            R"j([{"cmd_id":1,"name":"协议 1","category":"other","category_label":"其他","count":1},)j"
            R"j({"cmd_id":103,"name":"同盟成员列表 (UNION_MEMBER_LIST)","category":"union",)j"
            R"j("category_label":"同盟氏族","count":2}])j");
}

TEST_F(CaptureStoreTest, ListingJsonLeavesOutEmptyFields) {
  ASSERT_TRUE(store_->StartCapture());
  Ingest(2200, 2, {});
  Ingest(2200, 2, Text("notice"));
  auto all = All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(service::ToJson(all[0]).dump(),
            R"j({"timestamp":"2024-03-01 12:34:56","cmd_id":2200,"cmd_name":"系统公告推送 (NOTIFY_SEND_NOTICE)",)j"
            R"j("category":"chat","category_label":"聊天公告","src_ip":"10.0.0.2:8001","dst_ip":"192.168.1.5:50000",)j"
            R"j("size":9})j");
  EXPECT_EQ(service::ToJson(all[1])["parsed"], "notice");
  EXPECT_EQ(service::ToJson(all[1])["summary"], "notice");
  // A bare record, before enrichment, has no name keys.
  PacketData bare;
  EXPECT_FALSE(service::ToJson(bare).contains("cmd_name"));
}

TEST_F(CaptureStoreTest, CsvExport) {
  auto empty = store_->ExportToCSVFiltered(0, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "时间戳,协议号,协议名称,分类,源IP,目标IP,数据包大小,摘要,解析内容\n");

  ASSERT_TRUE(store_->StartCapture());
  Ingest(103, 2, Text("a,b \"q\"\nline2"));
  Ingest(1, 2, Text("plain\xff"));
  Ingest(92, 2, Text("battle"));
  auto csv = store_->ExportToCSVFiltered(0, "");
  ASSERT_TRUE(csv);
  EXPECT_EQ(*csv,
            "时间戳,协议号,协议名称,分类,源IP,目标IP,数据包大小,摘要,解析内容\n"
            "2024-03-01 12:34:56,103,同盟成员列表 (UNION_MEMBER_LIST),同盟氏族,10.0.0.2:8001,192.168.1.5:50000,22,"
            "\"a,b \"\"q\"\"\",\"a,b \"\"q\"\"\nline2\"\n"
            "2024-03-01 12:34:56,1,协议 1,其他,10.0.0.2:8001,192.168.1.5:50000,15,plain\xff,plain\xff\n"
            "2024-03-01 12:34:56,92,同盟战报 (GET_UNION_BATTLE_REPORT),战报,10.0.0.2:8001,192.168.1.5:50000,15,"
            "battle,battle\n");
  auto only = store_->ExportToCSVFiltered(0, "battle_report");
  ASSERT_TRUE(only);
  EXPECT_EQ(std::ranges::count(*only, '\n'), 2);
}

// Payload text that a spreadsheet would run leads with a quote in the summary and parsed columns; the numbers stay.
TEST_F(CaptureStoreTest, CsvExportGuardsPayloadTextAgainstFormulas) {
  struct Case {
    std::string payload, field;
  };
  const std::vector<Case> cases = {
      {"=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"+1", "'+1"},
      {"-1,5", "\"'-1,5\""},
      {"plain=1", "plain=1"},
  };
  ASSERT_TRUE(store_->StartCapture());
  for (const auto& tc : cases) Ingest(1, 2, Text(tc.payload));
  auto csv = store_->ExportToCSVFiltered(0, "");
  ASSERT_TRUE(csv);
  for (const auto& tc : cases) {
    const std::string tail = "," + std::to_string(tc.payload.size() + 9) + "," + tc.field + "," + tc.field + "\n";
    EXPECT_NE(csv->find(",1,协议 1,其他,10.0.0.2:8001,192.168.1.5:50000" + tail), std::string::npos) << tail << *csv;
  }
}

TEST(CsvEscape, QuotesOnlyWhenNeeded) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a\nb", "\"a\nb\""},
      {"a\rb", "\"a\rb\""},
      {"同盟", "同盟"},
  };
  for (const auto& c : cases) EXPECT_EQ(service::csvEscape(c.in), c.want) << c.in;
}

TEST_F(CaptureStoreTest, JsonExport) {
  auto empty = store_->ExportToJSONFiltered(0, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "[]");

  ASSERT_TRUE(store_->StartCapture());
  Ingest(2200, 2, {});
  auto one = store_->ExportToJSONFiltered(0, "");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one,
            "[\n"
            "  {\n"
            "    \"timestamp\": \"2024-03-01 12:34:56\",\n"
            "    \"cmd_id\": 2200,\n"
            "    \"cmd_name\": \"系统公告推送 (NOTIFY_SEND_NOTICE)\",\n"
            "    \"category\": \"chat\",\n"
            "    \"category_label\": \"聊天公告\",\n"
            "    \"src_ip\": \"10.0.0.2:8001\",\n"
            "    \"dst_ip\": \"192.168.1.5:50000\",\n"
            "    \"size\": 9\n"
            "  }\n"
            "]");

  Ingest(103, 2, Text("<b>&</b>\xe2\x80\xa8|\xe2\x80\xa9|\xff|\"\\"));
  auto two = store_->ExportToJSONFiltered(103, "");
  ASSERT_TRUE(two);
  EXPECT_NE(two->find(R"("parsed": "\u003cb\u003e\u0026\u003c/b\u003e\u2028|\u2029|)"
                      "\xef\xbf\xbd"
                      R"(|\"\\")"),
            std::string::npos)
      << *two;
  auto parsed = nlohmann::json::parse(*two);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0]["summary"], "<b>&</b>\xe2\x80\xa8|\xe2\x80\xa9|\xef\xbf\xbd|\"\\");
}

TEST_F(CaptureStoreTest, IngestReportsAreThrottledToOnePerFiveSeconds) {
  LogCapture log;
  Ingest(92, 2, Text("x"));  // the first frame reports at once
  Ingest(92, 2, Text("x"));
  now_ += 4s;
  Ingest(92, 2, Text("x"));
  EXPECT_EQ(log.CountContaining("[packet-capture] ingest:"), 1);
  EXPECT_TRUE(
      log.Has("[packet-capture] ingest: recording=OFF, frames dropped(not recording)=1 in last 5s "
              "(click 开始抓包 to record)"));

  ASSERT_TRUE(store_->StartCapture());
  Ingest(92, 2, Text("x"));
  now_ += 1s;  // 5s since the last report
  Ingest(92, 2, Text("x"));
  EXPECT_TRUE(log.Has("[packet-capture] ingest: recorded=2 dropped(not recording)=2 in last 5s"));

  now_ += 30s;
  store_->StopCapture();
  Ingest(92, 2, Text("x"));
  EXPECT_TRUE(
      log.Has("[packet-capture] ingest: recording=OFF, frames dropped(not recording)=1 in last 5s "
              "(click 开始抓包 to record)"));
  EXPECT_EQ(log.CountContaining("[packet-capture] ingest:"), 3);
}

TEST_F(CaptureStoreTest, ConcurrentIntakeAndReaders) {
  ASSERT_TRUE(store_->StartCapture());
  constexpr int kThreads = 4;
  constexpr int kFrames = 1500;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      store_->GetStats();
      store_->GetPacketsFiltered(50, 0, "union");
      (void)store_->ExportToJSONFiltered(103, "");
    }
  });
  std::vector<std::thread> writers;
  writers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      auto f = Frame(103, 5, Masked("{\"t\":" + std::to_string(t) + "}"));
      for (int i = 0; i < kFrames; ++i) store_->IngestReassembledFrame(103, 20, "a:1", "b:2", f);
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  auto stats = store_->GetStats();
  EXPECT_EQ(stats.TotalPackets, kThreads * kFrames);
  ASSERT_EQ(stats.ByCmd.size(), 1u);
  EXPECT_EQ(stats.ByCmd[0].Count, static_cast<int64_t>(service::kCaptureWindow));
}

// Desktop mode drives the process's own store.
TEST(DesktopRecording, OnlyTheExactValueOneSwitchesRecordingOn) {
  service::StopCapture();
  LogCapture log;
  for (const char* value : {"true", "01", "yes", ""}) {
    common::env::Set("VELK_DESKTOP", value);
    EXPECT_FALSE(service::StartDesktopRecording()) << value;
  }
  EXPECT_FALSE(service::GetStats().IsRunning);

  common::env::Set("VELK_DESKTOP", " 1 ");
  EXPECT_TRUE(service::StartDesktopRecording());
  EXPECT_TRUE(service::GetStats().IsRunning);
  EXPECT_TRUE(log.Has("[desktop] automatic packet recording enabled"));

  EXPECT_TRUE(service::StartDesktopRecording());
  EXPECT_TRUE(log.Has("[desktop] automatic packet recording unavailable: 捕获已在运行中"));

  auto frame = Frame(724, 5, Masked("[\"chat\"]"));
  service::IngestReassembledFrame(724, static_cast<int64_t>(frame.size()) - 4, "1.2.3.4:8001", "5.6.7.8:1234", frame);
  auto got = service::GetPacketsFiltered(0, 724, "chat");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Parsed, "[\"chat\"]");
  auto csv = service::ExportToCSVFiltered(724, "");
  ASSERT_TRUE(csv);
  EXPECT_NE(csv->find("战区聊天 (CHAT_GET_FIGHT_AREA_CHAT)"), std::string::npos);

  service::StopCapture();
  common::env::Unset("VELK_DESKTOP");
}

}  // namespace
