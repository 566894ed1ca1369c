#include "http/workbook.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/env.h"
#include "fixtures/http_client.h"
#include "fixtures/temp_dir.h"
#include "fixtures/xlsx_expect.h"

namespace {

std::unique_ptr<http::Workbook> NewBook(bool constant_memory = false) {
  auto wb = http::Workbook::Create(constant_memory);
  EXPECT_TRUE(wb) << wb.error().message();
  return wb ? std::move(*wb) : nullptr;
}

testxlsx::Book Read(http::Workbook& wb) {
  auto bytes = wb.Bytes();
  EXPECT_TRUE(bytes) << bytes.error().message();
  std::string why;
  auto book = testxlsx::Book::Parse(bytes ? *bytes : "", &why);
  EXPECT_TRUE(book) << why;
  return book ? *book : testxlsx::Book{};
}

TEST(EnsureExcelSheet, NamesAndFallbacks) {
  struct Case {
    std::string label;
    std::vector<std::string> existing;
    std::string preferred, fallback;
    std::string want;  // "Sheet###" stands for the timed fallback
    std::vector<std::string> want_sheets;
  };
  const std::string forty = "0123456789012345678901234567890123456789";
  const std::vector<Case> cases = {
      {"new workbook", {}, "任务总表", "x", "任务总表", {"任务总表"}},
      {"cleaned", {}, " a/b:c[1]\\d?e* ", "", "a_b_c(1)_d_e_", {"a_b_c(1)_d_e_"}},
      {"cut to 31", {}, forty, "", forty.substr(0, 31), {forty.substr(0, 31)}},
      {"both blank", {}, "  ", "", "Sheet", {"Sheet"}},
      {"fallback when blank", {}, " ", "翻地记录", "翻地记录", {"翻地记录"}},
      {"refused: apostrophe", {}, "'一组-翻地记录", "翻地记录", "翻地记录", {"翻地记录"}},
      {"refused, no fallback", {}, "'x", "", "Sheet###", {"Sheet###"}},
      {"both refused", {}, "'x", "y'", "Sheet1", {"Sheet1"}},
      {"name in use", {"A"}, "a", "B", "B", {"A", "B"}},
      {"both in use", {"A"}, "A", "a", "A", {"A"}},
      {"characters XML can't carry",
       {},
       std::string("a\x01"
                   "b\0c",
                   5),
       "",
       "a\uFFFDb\uFFFDc",
       {"a\uFFFDb\uFFFDc"}},
  };
  const std::regex timed("Sheet[0-9]{1,3}");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    auto wb = NewBook();
    ASSERT_TRUE(wb);
    for (const auto& name : tc.existing) ASSERT_TRUE(wb->AddSheet(name));
    const std::string got = http::ensureExcelSheet(*wb, tc.preferred, tc.fallback);
    if (tc.want == "Sheet###") {
      EXPECT_TRUE(std::regex_match(got, timed)) << got;
      EXPECT_EQ(wb->SheetNames(), std::vector<std::string>{got});
    } else {
      EXPECT_EQ(got, tc.want);
      EXPECT_EQ(wb->SheetNames(), tc.want_sheets);
    }
    EXPECT_NE(wb->Sheet(got), nullptr);
    EXPECT_EQ(Read(*wb).SheetNames(), wb->SheetNames());
  }
}

// Both modes: constant memory writes each row to disk as the next one starts.
class WorkbookModes : public ::testing::TestWithParam<bool> {};

TEST_P(WorkbookModes, HeaderStyleWidthsAndCells) {
  auto wb = NewBook(GetParam());
  ASSERT_TRUE(wb);
  const std::string sheet = http::ensureExcelSheet(*wb, "总表", "");
  http::writeExcelHeaderRow(*wb, sheet, {"区块", "序号", "名称"});
  lxw_worksheet* ws = wb->Sheet(sheet);
  http::PutText(ws, 1, 0, "概览");
  http::PutNumber(ws, 1, 1, 42);
  http::PutText(ws, 1, 2, "bad\xff utf8");
  http::PutText(ws, 2, 0, std::string("ctl\x01\x1f\tend"));
  http::PutText(ws, 2, 1, std::string("a\0b\xEF\xBF\xBE", 6));
  http::setExcelColWidths(*wb, sheet, {8, 6, 14});
  auto bytes = wb->Bytes();
  ASSERT_TRUE(bytes) << bytes.error().message();
  std::string why;
  auto parsed = testxlsx::Book::Parse(*bytes, &why);
  ASSERT_TRUE(parsed) << why;
  const testxlsx::Book& book = *parsed;

  EXPECT_EQ(book.SheetNames(), std::vector<std::string>{"总表"});
  EXPECT_EQ(book.Row(sheet, 1), (std::vector<std::string>{"区块", "序号", "名称"}));
  EXPECT_EQ(book.Row(sheet, 2), (std::vector<std::string>{"概览", "42", "bad\xEF\xBF\xBD utf8"}));
  EXPECT_TRUE(book.At(sheet, "B2")->type.empty() || book.At(sheet, "B2")->type == "n");
  // Control characters are written as the format's escape, which a spreadsheet turns back into the character and
  // openpyxl shows as it stands; a NUL cuts nothing, a non-character shows as U+FFFD.
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(book.Text(sheet, "A3"), std::string("ctl\x01\x1f\tend"));
  EXPECT_EQ(book.Text(sheet, "B3"), std::string("a\0b", 3) + r);
  auto independent = testxlsx::OpenpyxlRead(*bytes, &why);
  ASSERT_TRUE(independent) << why;
  EXPECT_EQ((*independent)["sheets"][0]["cells"]["A3"], "ctl_x0001__x001F_\tend");
  EXPECT_EQ((*independent)["sheets"][0]["cells"]["B3"], "a_x0000_b" + r);
  testxlsx::ExpectHeaderRowStyle(book, sheet, "FFD9EAF7", {"A1", "B1", "C1"});
  testxlsx::ExpectColumnWidths(book, sheet, {8, 6, 14});
}

TEST_P(WorkbookModes, LongCellsAreCutVisibly) {
  auto wb = NewBook(GetParam());
  ASSERT_TRUE(wb);
  const std::string sheet = http::ensureExcelSheet(*wb, "s", "");
  lxw_worksheet* ws = wb->Sheet(sheet);
  const std::string fits(http::kCellMaxChars, 'a');
  std::string wide;  // three bytes each, one unit each
  for (size_t i = 0; i < http::kCellMaxChars + 5; ++i) wide += "字";
  std::string astral;  // two units each
  for (size_t i = 0; i < 20000; ++i) astral += "\U0001F600";
  http::PutText(ws, 0, 0, fits);
  http::PutText(ws, 0, 1, fits + "b");
  http::PutText(ws, 0, 2, wide);
  http::PutText(ws, 0, 3, astral);
  auto book = Read(*wb);
  EXPECT_EQ(book.Text(sheet, "A1"), fits);
  EXPECT_EQ(book.Text(sheet, "B1"), std::string(http::kCellMaxChars - 1, 'a') + "…");
  std::string wide_cut;
  for (size_t i = 0; i < http::kCellMaxChars - 1; ++i) wide_cut += "字";
  EXPECT_EQ(book.Text(sheet, "C1"), wide_cut + "…");
  std::string astral_cut;
  for (size_t i = 0; i < (http::kCellMaxChars - 1) / 2; ++i) astral_cut += "\U0001F600";
  EXPECT_EQ(book.Text(sheet, "D1"), astral_cut + "…");
}

INSTANTIATE_TEST_SUITE_P(Modes, WorkbookModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ConstantMemory" : "InMemory"; });

// TMPDIR pointed at a folder of the test's own while it runs.
class TmpdirGuard {
 public:
  explicit TmpdirGuard(const std::filesystem::path& dir) : saved_(common::env::Lookup("TMPDIR")) {
    common::env::Set("TMPDIR", dir.string());
  }
  ~TmpdirGuard() {
    if (saved_) {
      common::env::Set("TMPDIR", *saved_);
    } else {
      common::env::Unset("TMPDIR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// The private file lives only while the workbook is written, whichever way it ends.
TEST(Workbook, TemporaryFileIsRemovedOnEveryPath) {
  fixtures::TempDir dir;
  TmpdirGuard guard(dir.path());
  auto files = [&] {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path());
    return out;
  };
  {
    auto wb = NewBook(true);
    ASSERT_TRUE(wb);
    ASSERT_EQ(files().size(), 1u);  // the workbook's own folder, for its files and the library's
    EXPECT_TRUE(std::filesystem::is_directory(files()[0]));
    EXPECT_EQ(std::filesystem::status(files()[0]).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    http::ensureExcelSheet(*wb, "s", "");
    ASSERT_TRUE(wb->Bytes());
    EXPECT_TRUE(files().empty());
    EXPECT_FALSE(wb->Bytes());  // closed once
  }
  {
    auto wb = NewBook(false);
    ASSERT_TRUE(wb);
    http::ensureExcelSheet(*wb, "s", "");
    EXPECT_EQ(files().size(), 1u);
  }  // dropped without being written
  EXPECT_TRUE(files().empty());
  {
    auto wb = NewBook(false);
    ASSERT_TRUE(wb);
    http::ensureExcelSheet(*wb, "s", "");
    std::filesystem::remove_all(files().at(0));  // the writer can't make its file
    EXPECT_FALSE(wb->Bytes());
  }
  EXPECT_TRUE(files().empty());
}

// A workbook export killed midway leaves its folder; the next start removes it, and only such leftovers: a folder
// of a process still running, another user's name or a file under the same prefix stay.
// A folder is its exporter's while the exporter holds its lock: the clean-up takes only folders whose lock it can
// take, whatever process id their name carries (another service on the same TMPDIR may run in a pid namespace of
// its own, where the id means nothing).
TEST(Workbook, StaleFoldersAreRemovedAtStartUnlessTheirLockIsHeld) {
  namespace fs = std::filesystem;
  fixtures::TempDir dir;
  TmpdirGuard guard(dir.path());
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  struct Case {
    std::string name;
    bool folder;
    bool locked;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"rezodazezo-xlsx-" + std::to_string(gone) + "-aB3xYz", true, false, true},  // its process is gone
      {"rezodazezo-xlsx-Qw12Er", true, false, true},                               // made before names carried the id
      {"rezodazezo-xlsx-" + std::to_string(getpid()) + "-aB3xYz", true, false, true},  // a running id, no lock
      {"rezodazezo-xlsx-" + std::to_string(gone) + "-cD4eFg", true, true, false},      // an id unseen here, locked
      {"rezodazezo-xlsx-Zx98Cv", false, false, false},                                 // a file, not a folder
      {"other-xlsx-Qw12Er", true, false, false},
  };
  std::vector<int> held;
  for (const auto& tc : cases) {
    const fs::path p = dir.path() / tc.name;
    if (tc.folder) {
      fs::create_directory(p);
      fixtures::WriteFile((p / "book.xlsx").string(), "");
    } else {
      fixtures::WriteFile(p.string(), "");
    }
    if (tc.locked) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      held.push_back(fd);
    }
  }
  EXPECT_EQ(http::RemoveStaleWorkbookFolders(), 3u);
  for (const auto& tc : cases) EXPECT_EQ(fs::exists(dir.path() / tc.name), !tc.removed) << tc.name;
  for (int fd : held) ::close(fd);

  // A workbook being written meanwhile keeps its folder, and its name carries this process.
  auto wb = NewBook(false);
  ASSERT_TRUE(wb);
  EXPECT_EQ(http::RemoveStaleWorkbookFolders(), 1u) << "the folder whose lock was let go";
  size_t own = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    own += e.path().filename().string().starts_with("rezodazezo-xlsx-" + std::to_string(getpid()) + "-") ? 1 : 0;
  }
  EXPECT_EQ(own, 1u);
  EXPECT_TRUE(wb->Bytes());
}

TEST(Workbook, PercentEncodedSegment) {
  EXPECT_EQ(http::PercentEncodeSegment("a-Z_0.~$&+:=@"), "a-Z_0.~$&+:=@");
  EXPECT_EQ(http::PercentEncodeSegment("翻地 /?%\"'"), "%E7%BF%BB%E5%9C%B0%20%2F%3F%25%22%27");
}

class Attachment : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto e = std::make_shared<http::Engine>();
    auto g = e->Group("/");
    g.GET("dl", [](http::Context& c) { http::writeExcelAttachment(c, c.Query("name"), "PK-bytes"); });
    server_ = new testhttp::ServerFixture(e);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static testhttp::ServerFixture* server_;
};
testhttp::ServerFixture* Attachment::server_ = nullptr;

TEST_F(Attachment, BothFileNamesAndTheHeaders) {
  struct Case {
    std::string query;  // the name, already percent-encoded for the query
    std::string plain, encoded;
  };
  const std::vector<Case> cases = {
      {"%E6%94%BB%E5%9F%8E_%E4%B8%80_20240501203000.xlsx", "20240501203000.xlsx",
       "%E6%94%BB%E5%9F%8E_%E4%B8%80_20240501203000.xlsx"},
      {"report", "report.xlsx", "report"},
      {"%E4%B8%80.%E4%BA%8C", "export.xlsx", "%E4%B8%80.%E4%BA%8C"},
      {"+a+b%22c.xlsx+", "a b_c.xlsx", "a%20b%22c.xlsx"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto r = testhttp::Fetch(server_->port(), "GET", "/dl?name=" + tc.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "PK-bytes");
    EXPECT_EQ(r.Header("Content-Type"), http::kXlsxContentType);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("Content-Disposition"),
              "attachment; filename=\"" + tc.plain + "\"; filename*=UTF-8''" + tc.encoded);
  }
  for (const std::string blank : {"", "+++"}) {
    auto r = testhttp::Fetch(server_->port(), "GET", "/dl?name=" + blank);
    const std::regex form("attachment; filename=\"(export_[0-9]{14}\\.xlsx)\"; filename\\*=UTF-8''(.*)");
    std::smatch m;
    const std::string disposition = r.Header("Content-Disposition");
    ASSERT_TRUE(std::regex_match(disposition, m, form)) << disposition;
    EXPECT_EQ(m[1], m[2]);
  }
}

}  // namespace
