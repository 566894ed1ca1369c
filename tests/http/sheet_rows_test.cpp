#include "http/sheet_rows.h"

#include <gtest/gtest.h>
#include <minizip/unzip.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/openpyxl_reader.h"
#include "fixtures/temp_dir.h"
#include "fixtures/xlsx_reader.h"
#include "http/workbook.h"

namespace {

using namespace std::string_literals;

struct Cell {
  int64_t row, col;
  std::optional<std::string> text;  // a number cell without one
  double number = 0;
};

// Cells the library writes in ways of its own: escapes, kept spaces, cut and repaired texts, texts it drops, number
// forms and far columns; then enough plain rows to deflate in several steps.
std::vector<Cell> Cells() {
  std::vector<Cell> cells = {
      {1, 0, "玩家一"},
      {1, 1, "a&b<c>d\"e'f"},
      {1, 2, " lead"},
      {1, 3, "trail "},
      {1, 4, "\t"},
      {1, 5, "x\ny"},
      {2, 0, "a\x01"s + "b\x1f" + "c"},
      {2, 1, "_x0041_"},
      {2, 2, ""},
      {2, 3, " "},
      {2, 4, "a\rb"},
      {2, 5, "\x7f"},
      {2, 6, "x\vy"},
      {3, 0, ""},  // a row of nothing but an empty text is no row at all
      {4, 0, "ab\0cd"s},
      {4, 1, "\0x"s},
      {4, 2, "bad\xff utf8"},
      {4, 3, std::string(http::kCellMaxChars + 3, 'a')},
      {5, 0, std::nullopt, 0},
      {5, 1, std::nullopt, -1},
      {5, 2, std::nullopt, -0.0},
      {5, 3, std::nullopt, 0.5},
      {5, 4, std::nullopt, 1e15},
      {5, 5, std::nullopt, 1e16},
      {5, 6, std::nullopt, 12345678901234567.0},
      {5, 7, std::nullopt, 9007199254740992.0},
      {5, 8, std::nullopt, 1e-7},
      {5, 9, std::nullopt, -123456},
      {6, 25, "Z"},
      {6, 26, "AA"},
      {6, 701, "ZZ"},
      {6, 702, "AAA"},
      {6, 16383, std::nullopt, 7},
  };
  std::string wide;
  for (size_t i = 0; i < http::kCellMaxChars + 2; ++i) wide += "字";
  cells.push_back({7, 0, wide});
  for (int64_t r = 8; r < 12'000; ++r) {
    cells.push_back({r, 0, "成员" + std::to_string(r) + (r % 7 == 0 ? " & <组>" : "")});
    cells.push_back({r, 1, std::nullopt, static_cast<double>(r * 13 % 1000)});
    cells.push_back({r, 3, "城池" + std::to_string(r % 97)});
  }
  return cells;
}

const std::vector<std::string> kHeader = {"分组", "玩家名称", "同盟"};

void PutCells(lxw_worksheet* ws, const std::vector<Cell>& cells) {
  for (const auto& c : cells) {
    if (c.text) {
      http::PutText(ws, c.row, c.col, *c.text);
    } else {
      http::PutNumber(ws, c.row, c.col, c.number);
    }
  }
}

// The cells in chunks: a new chunk starts at each cut row (a cut with no rows before the next gives an empty chunk).
std::vector<http::DeflatedRows> Chunks(const std::vector<Cell>& cells, const std::vector<int64_t>& cuts) {
  std::vector<http::DeflatedRows> out;
  size_t next_cut = 0;
  auto chunk = std::make_unique<http::SheetRows>();
  for (const auto& c : cells) {
    while (next_cut < cuts.size() && c.row >= cuts[next_cut]) {
      out.push_back(chunk->Finish());
      chunk = std::make_unique<http::SheetRows>();
      ++next_cut;
    }
    if (c.text) {
      chunk->Text(c.row, c.col, *c.text);
    } else {
      chunk->Number(c.row, c.col, c.number);
    }
  }
  out.push_back(chunk->Finish());
  return out;
}

// Three sheets; the middle one gets the cells through the library itself, or spliced in chunks.
std::string Book(bool header, const std::vector<Cell>& cells, const std::optional<std::vector<int64_t>>& cuts) {
  auto wb = http::Workbook::Create(true);
  EXPECT_TRUE(wb);
  if (!wb) return "";
  for (const char* name : {"前", "明细", "后"}) EXPECT_TRUE((*wb)->AddSheet(name));
  http::PutText((*wb)->Sheet("前"), 0, 0, "甲");
  http::PutNumber((*wb)->Sheet("前"), 1, 0, 1);
  if (header) {
    http::writeExcelHeaderRow(**wb, "明细", kHeader);
    worksheet_freeze_panes((*wb)->Sheet("明细"), 1, 0);
    http::setExcelColWidths(**wb, "明细", {18, 12});
  }
  if (cuts) {
    EXPECT_TRUE((*wb)->SpliceRows("明细", Chunks(cells, *cuts)));
  } else {
    PutCells((*wb)->Sheet("明细"), cells);
  }
  http::PutText((*wb)->Sheet("后"), 0, 0, "乙");
  auto bytes = (*wb)->Bytes();
  EXPECT_TRUE(bytes) << bytes.error().message();
  return bytes ? *bytes : "";
}

// Every entry inflates whole and matches the CRC the archive gives for it.
void ExpectEntriesIntact(const std::string& bytes) {
  fixtures::TempDir dir;
  const std::string path = dir.File("book.xlsx");
  fixtures::WriteFile(path, bytes);
  unzFile in = unzOpen64(path.c_str());
  ASSERT_NE(in, nullptr);
  int entries = 0;
  for (int r = unzGoToFirstFile(in); r == UNZ_OK; r = unzGoToNextFile(in), ++entries) {
    ASSERT_EQ(unzOpenCurrentFile(in), UNZ_OK);
    char buf[65536];
    while (unzReadCurrentFile(in, buf, sizeof buf) > 0) {
    }
    EXPECT_EQ(unzCloseCurrentFile(in), UNZ_OK) << "entry " << entries;
  }
  unzClose(in);
  EXPECT_GT(entries, 5);
}

TEST(SheetRows, SplicedSheetIsTheLibrarysOwn) {
  const std::vector<Cell> cells = Cells();
  const std::vector<std::optional<std::vector<int64_t>>> splits = {
      std::vector<int64_t>{}, std::vector<int64_t>{2, 3, 4, 4, 7, 5000}, std::vector<int64_t>{11'999}};
  for (bool header : {true, false}) {
    const std::string own = Book(header, cells, std::nullopt);
    // The spliced books' parts are compared with these; a reader apart from ours opens them.
    std::string why;
    EXPECT_TRUE(testxlsx::OpenpyxlRead(own, &why)) << why;
    for (const auto& cuts : splits) {
      SCOPED_TRACE(testing::Message() << "header " << header << ", chunks " << cuts->size() + 1);
      const std::string spliced = Book(header, cells, cuts);
      ExpectEntriesIntact(spliced);
      for (const char* part : {"xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml", "xl/worksheets/sheet3.xml",
                               "xl/workbook.xml", "xl/styles.xml", "[Content_Types].xml"}) {
        const auto want = testxlsx::ReadPart(own, part);
        ASSERT_TRUE(want) << part;
        EXPECT_EQ(testxlsx::ReadPart(spliced, part), want) << part;
      }
    }
  }
}

TEST(SheetRows, SpliceIntoASheetThatIsNotThereIsRefused) {
  auto wb = http::Workbook::Create(true);
  ASSERT_TRUE(wb);
  ASSERT_TRUE((*wb)->AddSheet("s"));
  EXPECT_FALSE((*wb)->SpliceRows("t", {}));
  EXPECT_TRUE((*wb)->Bytes());
}

// Rows that don't come below the library's own would make a sheet no reader takes; the workbook fails instead,
// and leaves no file behind.
TEST(SheetRows, RowsOutOfOrderFailTheWorkbook) {
  fixtures::TempDir dir;
  fixtures::ScopedEnv env;
  env.Set("TMPDIR", dir.str());
  struct Case {
    std::string label;
    std::vector<std::vector<Cell>> chunks;
  };
  const std::vector<Case> cases = {
      {"over the header row", {{{0, 5, "x"}}}},
      {"back up within a chunk", {{{5, 0, "x"}, {3, 0, "y"}}}},
      {"left of the cell before", {{{5, 3, "x"}, {5, 1, "y"}}}},
      {"the same cell twice", {{{5, 3, "x"}, {5, 3, "y"}}}},
      {"chunks out of order", {{{5, 0, "x"}}, {{3, 0, "y"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto wb = http::Workbook::Create(true);
    ASSERT_TRUE(wb);
    ASSERT_TRUE((*wb)->AddSheet("s"));
    http::writeExcelHeaderRow(**wb, "s", kHeader);
    std::vector<http::DeflatedRows> chunks;
    chunks.reserve(c.chunks.size());
    for (const auto& cells : c.chunks) chunks.push_back(Chunks(cells, {}).at(0));
    ASSERT_TRUE((*wb)->SpliceRows("s", std::move(chunks)));
    auto bytes = (*wb)->Bytes();
    ASSERT_FALSE(bytes);
    EXPECT_NE(bytes.error().message().find("out of order"), std::string::npos) << bytes.error().message();
    wb->reset();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

// A chunk whose deflate failed is a broken stream: the workbook fails rather than carry it.
TEST(SheetRows, AChunkThatFailedToDeflateFailsTheWorkbook) {
  auto wb = http::Workbook::Create(true);
  ASSERT_TRUE(wb);
  ASSERT_TRUE((*wb)->AddSheet("s"));
  http::writeExcelHeaderRow(**wb, "s", kHeader);
  std::vector<http::DeflatedRows> chunks = Chunks({{1, 0, "x"}, {2, 0, "y"}}, {2});
  ASSERT_EQ(chunks.size(), 2u);
  chunks[1].deflated_whole = false;
  ASSERT_TRUE((*wb)->SpliceRows("s", std::move(chunks)));
  auto bytes = (*wb)->Bytes();
  ASSERT_FALSE(bytes);
  EXPECT_NE(bytes.error().message().find("failed to deflate"), std::string::npos) << bytes.error().message();
}

}  // namespace
