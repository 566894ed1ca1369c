#include "http/sheet_row_batches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/xlsx_reader.h"
#include "http/workbook.h"

namespace {

using Batches = http::SheetRowBatches<int64_t>;

void PutNumberRow(http::SheetRows& out, int64_t row, const int64_t& v) {
  out.Number(row, 0, static_cast<double>(v));
  out.Text(row, 1, "r" + std::to_string(v));
}

std::unique_ptr<http::Workbook> SheetWithHeader() {
  auto wb = http::Workbook::Create(true);
  EXPECT_TRUE(wb) << wb.error().message();
  if (!wb) return nullptr;
  EXPECT_TRUE((*wb)->AddSheet("s"));
  http::writeExcelHeaderRow(**wb, "s", {"n", "t"});
  return std::move(*wb);
}

testxlsx::Book Close(http::Workbook& wb) {
  auto bytes = wb.Bytes();
  EXPECT_TRUE(bytes) << bytes.error().message();
  std::string error;
  auto book = testxlsx::Book::Parse(bytes ? *bytes : "", &error);
  EXPECT_TRUE(book) << error;
  return book ? *book : testxlsx::Book();
}

// Every record comes out once, in order, below the header, whether read one at a time, held by the caller or both,
// over batch and in-flight bounds that make many chunks wait for one another.
TEST(SheetRowBatches, EveryRecordInOrder) {
  struct Case {
    const char* label;
    size_t one_by_one, held, batch_rows, in_flight;
  };
  const Case cases[] = {
      {"none", 0, 0, 3, 1},
      {"one short batch", 2, 0, 3, 1},
      {"read, many batches, one in flight", 100, 0, 7, 1},
      {"read, a full last batch", 21, 0, 7, 2},
      {"held, many batches", 0, 100, 7, 2},
      {"read then held", 10, 95, 8, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto wb = SheetWithHeader();
    ASSERT_TRUE(wb);
    std::vector<int64_t> held;
    for (size_t i = 0; i < c.held; ++i) held.push_back(static_cast<int64_t>(c.one_by_one + i));
    Batches rows(PutNumberRow, 1, c.batch_rows, c.in_flight);
    for (size_t i = 0; i < c.one_by_one; ++i) rows.Add(static_cast<int64_t>(i));
    rows.AddAll(held);
    EXPECT_EQ(rows.Count(), static_cast<int64_t>(c.one_by_one + c.held));
    EXPECT_TRUE(rows.Fits());
    ASSERT_TRUE(rows.SpliceInto(*wb, "s"));
    const auto book = Close(*wb);
    const size_t n = c.one_by_one + c.held;
    ASSERT_NE(book.Find("s"), nullptr);
    EXPECT_EQ(book.Find("s")->max_row, static_cast<int>(n) + 1);
    EXPECT_EQ(book.Text("s", "A1"), "n");
    for (size_t i = 0; i < n; ++i) {
      const std::string row = std::to_string(i + 2);
      ASSERT_EQ(book.Text("s", "A" + row), std::to_string(i)) << row;
      ASSERT_EQ(book.Text("s", "B" + row), "r" + std::to_string(i)) << row;
    }
  }
}

// A record that counts how many of its kind are alive, and the most there were at once.
struct Counted {
  static inline std::atomic<int> live{0}, peak{0};
  int64_t value = 0;
  explicit Counted(int64_t v) : value(v) { Born(); }
  Counted(const Counted& other) : value(other.value) { Born(); }
  Counted(Counted&& other) noexcept : value(other.value) { Born(); }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { --live; }
  static void Born() {
    const int now = ++live;
    for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
  }
};

// Records read one at a time are held in a few batches at most, however long the list: a large export must not
// hold its every row at once while the writers are slower than the reader.
TEST(SheetRowBatches, CopiedRecordsAreHeldInAFewBatches) {
  constexpr size_t kBatch = 16;
  constexpr int kRecords = 640;
  auto wb = SheetWithHeader();
  ASSERT_TRUE(wb);
  Counted::live = 0;
  Counted::peak = 0;
  {
    http::SheetRowBatches<Counted> rows(
        [](http::SheetRows& out, int64_t row, const Counted& c) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          PutNumberRow(out, row, c.value);
        },
        1, kBatch);
    for (int64_t i = 0; i < kRecords; ++i) rows.Add(Counted(i));
    ASSERT_TRUE(rows.SpliceInto(*wb, "s"));
  }
  EXPECT_EQ(Counted::live.load(), 0);
  // The batches in flight, the one being filled (twice while its vector grows) and the record being added.
  const int bound = static_cast<int>((http::SheetRowBatches<Counted>::kMaxInFlight + 2) * kBatch) + 2;
  EXPECT_LE(Counted::peak.load(), bound);
  const auto book = Close(*wb);
  EXPECT_EQ(book.Find("s")->max_row, kRecords + 1);
  EXPECT_EQ(book.Text("s", "A" + std::to_string(kRecords + 1)), std::to_string(kRecords - 1));
}

// Work done on the writer threads beside the sheets reads what its caller holds: a result dropped or replaced
// unread still waits for its work, and one read gives the value or the work's exception.
TEST(SheetWriters, AResultWaitsForItsWorkWhenDropped) {
  std::atomic<int> done{0};
  const auto slow = [&done] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ++done;
  };
  { auto dropped = http::RunOnSheetWriters(slow); }
  EXPECT_EQ(done.load(), 1);
  {
    auto replaced = http::RunOnSheetWriters(slow);
    replaced = http::RunOnSheetWriters([] { return 0; });
    EXPECT_EQ(done.load(), 2);
    EXPECT_EQ(replaced.get(), 0);
  }
  http::WriterResult<int> none;
  EXPECT_FALSE(none.valid());
  auto thrown = http::RunOnSheetWriters([]() -> int { throw std::runtime_error("no count"); });
  EXPECT_THROW(thrown.get(), std::runtime_error);
}

// Records past the sheet's last row are counted for the refusal, and none of them is written.
TEST(SheetRowBatches, RecordsPastTheLastRowAreCountedNotWritten) {
  std::atomic<int> written{0};
  const auto count = [&](http::SheetRows&, int64_t, const int64_t&) { ++written; };
  {
    Batches rows(count, http::kSheetMaxRows - 2, 2, 1);
    for (int64_t i = 0; i < 3; ++i) rows.Add(i);
    EXPECT_EQ(rows.Count(), 3);
    EXPECT_FALSE(rows.Fits());
    const std::vector<int64_t> more(4, 0);
    rows.AddAll(more);
    EXPECT_EQ(rows.Count(), 7);
  }
  EXPECT_EQ(written.load(), 2);
  Batches exact(count, http::kSheetMaxRows - 2, 2, 1);
  exact.AddAll(std::vector<int64_t>{1, 2});
  EXPECT_TRUE(exact.Fits());
}

// A row writer that throws fails the splice with an error; the workbook is left as it was.
TEST(SheetRowBatches, AWriteThatThrowsIsAnError) {
  auto wb = SheetWithHeader();
  ASSERT_TRUE(wb);
  Batches rows(
      [](http::SheetRows& out, int64_t row, const int64_t& v) {
        if (v == 5) throw std::runtime_error("row five");
        PutNumberRow(out, row, v);
      },
      1, 2, 2);
  for (int64_t i = 0; i < 9; ++i) rows.Add(i);
  auto st = rows.SpliceInto(*wb, "s");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("row five"), std::string::npos) << st.error().message();
  EXPECT_EQ(Close(*wb).Find("s")->max_row, 1);
}

// Rows handed to the workbook unfinished are waited for when it closes, and a throw there fails the workbook.
TEST(SheetRowBatches, ChunksSplicedWhenWritten) {
  auto wb = SheetWithHeader();
  ASSERT_TRUE(wb);
  http::SheetChunks chunks;
  chunks.Start([](http::SheetRows& out) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int64_t i = 0; i < 3; ++i) PutNumberRow(out, i + 1, i);
  });
  chunks.Start([](http::SheetRows& out) { PutNumberRow(out, 4, 3); });
  ASSERT_TRUE(chunks.SpliceWhenWritten(*wb, "s"));
  const auto book = Close(*wb);
  EXPECT_EQ(book.Find("s")->max_row, 5);
  EXPECT_EQ(book.Text("s", "B5"), "r3");

  auto failing = SheetWithHeader();
  ASSERT_TRUE(failing);
  http::SheetChunks thrown;
  thrown.Start([](http::SheetRows&) { throw std::runtime_error("no rows"); });
  EXPECT_FALSE(thrown.SpliceWhenWritten(*failing, "missing"));
  ASSERT_TRUE(thrown.SpliceWhenWritten(*failing, "s"));
  auto bytes = failing->Bytes();
  ASSERT_FALSE(bytes);
  EXPECT_NE(bytes.error().message().find("no rows"), std::string::npos) << bytes.error().message();
}

// What the writes read belongs to the caller: a helper or workbook given up early still waits for them.
TEST(SheetRowBatches, GivenUpEarlyStillWaitsForTheWrites) {
  std::atomic<int> done{0};
  const auto slow = [&](http::SheetRows&, int64_t, const int64_t&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++done;
  };
  {
    Batches rows(slow, 1, 1, 8);
    rows.AddAll(std::vector<int64_t>(6, 0));
    rows.Add(0);
    rows.Add(0);
  }
  EXPECT_EQ(done.load(), 8);
  done = 0;
  {
    auto wb = SheetWithHeader();
    ASSERT_TRUE(wb);
    http::SheetChunks chunks;
    for (int i = 0; i < 4; ++i) {
      chunks.Start([&](http::SheetRows&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++done;
      });
    }
    ASSERT_TRUE(chunks.SpliceWhenWritten(*wb, "s"));
  }
  EXPECT_EQ(done.load(), 4);
}

}  // namespace
