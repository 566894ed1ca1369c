#include "http/sheet_row_batches.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <iterator>
#include <thread>
#include <utility>

#include "http/response.h"

namespace http {
namespace {

constexpr size_t kMinWriterThreads = 2;
constexpr size_t kMaxWriterThreads = 8;

size_t WriterThreadCount() {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), kMinWriterThreads, kMaxWriterThreads);
}

// Started with the first export; null where no thread could start, and the chunks are then written on the caller.
boost::asio::thread_pool* WriterPool() {
  static const std::unique_ptr<boost::asio::thread_pool> pool = []() -> std::unique_ptr<boost::asio::thread_pool> {
    try {
      return std::make_unique<boost::asio::thread_pool>(WriterThreadCount());
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return pool.get();
}

std::future<DeflatedRows> WriteAside(SheetChunks::Write write) {
  // The task's future keeps the function until the splice: it goes once it has run, with the records it holds.
  auto task = std::make_shared<std::packaged_task<DeflatedRows()>>([write = std::move(write)]() mutable {
    SheetRows rows;
    std::exchange(write, nullptr)(rows);
    return rows.Finish();
  });
  std::future<DeflatedRows> done = task->get_future();
  PostToSheetWriters([task] { (*task)(); });
  return done;
}

}  // namespace

void PostToSheetWriters(std::function<void()> task) {
  if (boost::asio::thread_pool* pool = WriterPool()) {
    boost::asio::post(*pool, std::move(task));
  } else {
    task();
  }
}

size_t SheetWriterThreads() { return WriterPool() ? WriterThreadCount() : 0; }

void ReplyTooManyRecords(Context& c, int64_t n) {
  ReplyError(c, 400, fmt::format("导出记录{}条，超过工作表上限{}行，请缩小筛选范围", n, kSheetMaxRecords));
}

SheetChunks::~SheetChunks() {
  for (auto& f : in_flight_) f.wait();
}

void SheetChunks::Start(Write write) { in_flight_.push_back(WriteAside(std::move(write))); }

void SheetChunks::TakeOldest() {
  in_flight_.front().wait();
  done_.push_back(std::move(in_flight_.front()));
  in_flight_.pop_front();
}

common::Status SheetChunks::SpliceInto(Workbook& wb, const std::string& sheet) {
  while (!in_flight_.empty()) TakeOldest();
  std::vector<DeflatedRows> chunks;
  chunks.reserve(done_.size());
  try {
    for (auto& f : done_) chunks.push_back(f.get());
  } catch (const std::exception& e) {
    done_.clear();
    return common::Fail(std::string("writing the rows failed: ") + e.what());
  }
  done_.clear();
  if (!wb.SpliceRows(sheet, std::move(chunks))) return common::Fail("no sheet " + sheet + " to splice rows into");
  return {};
}

common::Status SheetChunks::SpliceWhenWritten(Workbook& wb, const std::string& sheet) {
  std::vector<std::future<DeflatedRows>> chunks = std::move(done_);
  done_.clear();
  for (auto& f : in_flight_) chunks.push_back(std::move(f));
  in_flight_.clear();
  if (wb.SpliceRowsWhenWritten(sheet, chunks)) return {};
  // Refused: the chunks stay here, to be waited for or spliced elsewhere.
  in_flight_.assign(std::make_move_iterator(chunks.begin()), std::make_move_iterator(chunks.end()));
  return common::Fail("no sheet " + sheet + " to splice rows into");
}

}  // namespace http
