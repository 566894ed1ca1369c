// Two services on one TMPDIR, the second in a pid namespace of its own (containers sharing /tmp): the second's
// start-time clean-up leaves the folder of an export the first is writing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "common/env.h"
#include "fixtures/http_client.h"
#include "fixtures/process.h"
#include "fixtures/run_command.h"
#include "fixtures/service_process.h"
#include "fixtures/temp_dir.h"
#include "fixtures/xlsx_reader.h"
#include "http/workbook.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

size_t ExportFolders(const fs::path& tmp) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(tmp)) n += e.path().filename().string().starts_with("rezodazezo-xlsx-");
  return n;
}

TEST(WorkbookFolderAcrossPidNamespaces, ASecondServiceStartingDuringAnExportLeavesItWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace needs root";
  if (fixtures::RunCommand("unshare -p -f --mount-proc true 2>&1").status != 0) {
    GTEST_SKIP() << "no pid namespace here";
  }
  fixtures::TempDir dir;
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  const std::optional<std::string> saved = common::env::Lookup("TMPDIR");
  common::env::Set("TMPDIR", tmp.string());

  // The first service's export, under way: its folder carries a process id the second can't see.
  auto wb = http::Workbook::Create(false);
  ASSERT_TRUE(wb) << wb.error().message();
  const std::string sheet = http::ensureExcelSheet(**wb, "导出", "");
  http::PutText((*wb)->Sheet(sheet), 0, 0, "整");
  ASSERT_EQ(ExportFolders(tmp), 1u);

  const std::string launcher = dir.Join("second.sh");
  std::ofstream(launcher) << "#!/bin/sh\nexec unshare -p -f --mount-proc --kill-child " << fixtures::ServiceBinary()
                          << "\n";
  fs::permissions(launcher, fs::perms::owner_all);
  const uint16_t port = fixtures::FreeLoopbackPort();
  {
    fixtures::Process second(
        launcher, dir.str(),
        {{"DB_PATH", dir.Join("data/system.db")}, {"SERVER_PORT", std::to_string(port)}, {"TMPDIR", tmp.string()}},
        {"VELK_LOG_PATH", "VELK_DATA_DIR", "VELK_DESKTOP", "DB_DRIVER"});
    ASSERT_TRUE(second.WaitFor("version: ", 20000)) << second.Output();
    bool answered = false;  // the clean-up runs before the web server starts
    for (int i = 0; i < 200 && !answered; ++i) {
      try {
        testhttp::Fetch(port, "GET", "/v1/auth/sso/config");
        answered = true;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(50ms);
      }
    }
    ASSERT_TRUE(answered) << second.Output();
  }
  EXPECT_EQ(ExportFolders(tmp), 1u) << "the export's folder is still there";
  auto bytes = (*wb)->Bytes();
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto book = testxlsx::Book::Parse(*bytes);
  ASSERT_TRUE(book);
  EXPECT_EQ(book->Text(sheet, "A1"), "整");
  if (saved) {
    common::env::Set("TMPDIR", *saved);
  } else {
    common::env::Unset("TMPDIR");
  }
}

}  // namespace
