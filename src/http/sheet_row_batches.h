#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "http/router.h"
#include "http/sheet_rows.h"
#include "http/workbook.h"

// Sheet rows written on threads aside and spliced into a workbook (see SheetRows). The threads are a few, shared by
// every request: many downloads at once queue for them instead of each starting threads of its own.
namespace http {

// Data rows a sheet holds below its header row.
inline constexpr int64_t kSheetMaxRecords = kSheetMaxRows - 1;
// The writer threads shared by all requests.
size_t SheetWriterThreads();
// 400 for a list of n records: a file cut short at the sheet's last row would pass for the whole list.
void ReplyTooManyRecords(Context& c, int64_t n);

// Runs a task on a writer thread, or on the caller where none could start.
void PostToSheetWriters(std::function<void()> task);

// The result of work done on a writer thread beside the sheets, such as a query the rows need. Dropping it waits
// for the work, which reads what its caller holds.
template <typename T>
class WriterResult {
 public:
  WriterResult() = default;
  template <typename Fn>
  explicit WriterResult(Fn fn) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
    result_ = task->get_future();
    PostToSheetWriters([task] { (*task)(); });
  }
  WriterResult(WriterResult&&) noexcept = default;
  WriterResult& operator=(WriterResult&& other) noexcept {
    Wait();
    result_ = std::move(other.result_);
    return *this;
  }
  WriterResult(const WriterResult&) = delete;
  WriterResult& operator=(const WriterResult&) = delete;
  ~WriterResult() { Wait(); }

  bool valid() const { return result_.valid(); }
  T get() { return result_.get(); }

 private:
  void Wait() {
    if (result_.valid()) result_.wait();
  }
  std::future<T> result_;
};

template <typename Fn>
WriterResult<std::invoke_result_t<Fn>> RunOnSheetWriters(Fn fn) {
  return WriterResult<std::invoke_result_t<Fn>>(std::move(fn));
}

// Chunks of one sheet's rows, each written by a function on a writer thread, spliced in the order started.
class SheetChunks {
 public:
  using Write = std::function<void(SheetRows&)>;
  SheetChunks() = default;
  // Waits for chunks still being written: they read what their caller holds.
  ~SheetChunks();
  SheetChunks(const SheetChunks&) = delete;
  SheetChunks& operator=(const SheetChunks&) = delete;

  // Starts a chunk after the ones started before it.
  void Start(Write write);
  size_t InFlight() const { return in_flight_.size(); }
  // Waits for the oldest chunk still being written.
  void TakeOldest();
  // Waits for every chunk and splices them into the sheet, below the rows the library writes there.
  common::Status SpliceInto(Workbook& wb, const std::string& sheet);
  // The same without waiting: the workbook waits for them once the library has written its own parts.
  common::Status SpliceWhenWritten(Workbook& wb, const std::string& sheet);

 private:
  std::vector<std::future<DeflatedRows>> done_;  // taken, in order
  std::deque<std::future<DeflatedRows>> in_flight_;
};

// A sheet's records written as rows in batches: read one at a time (copied; at most max_in_flight batches held,
// so memory is bounded by them, not by the length of the list) or held by the caller (written in place). Records
// past the sheet's last row are counted, not written.
template <typename Rec>
class SheetRowBatches {
 public:
  using WriteRow = std::function<void(SheetRows&, int64_t row, const Rec&)>;
  static constexpr size_t kBatchRows = 8192;
  static constexpr size_t kMaxInFlight = 4;

  // write_row is called on the writer threads, several at once; the first record goes to sheet row first_row.
  explicit SheetRowBatches(WriteRow write_row, int64_t first_row = 1, size_t batch_rows = kBatchRows,
                           size_t max_in_flight = kMaxInFlight)
      : write_row_(std::make_shared<const WriteRow>(std::move(write_row))),
        first_row_(first_row),
        batch_rows_(std::max<size_t>(1, batch_rows)),
        max_in_flight_(std::max<size_t>(1, max_in_flight)) {}

  void Add(Rec rec) {
    if (!Room(1)) return;
    batch_.push_back(std::move(rec));
    if (batch_.size() >= batch_rows_) DispatchBatch();
  }
  // Records the caller keeps until the rows are spliced, or until this is gone.
  void AddAll(std::span<const Rec> recs) {
    if (!batch_.empty()) DispatchBatch();
    const size_t n = std::min(recs.size(), Room(recs.size()));
    for (size_t at = 0; at < n; at += batch_rows_) Dispatch(recs.subspan(at, std::min(batch_rows_, n - at)), nullptr);
  }

  // Records given, those past the sheet's last row included.
  int64_t Count() const { return count_; }
  bool Fits() const { return first_row_ + count_ <= kSheetMaxRows; }

  common::Status SpliceInto(Workbook& wb, const std::string& sheet) {
    if (!batch_.empty()) DispatchBatch();
    return chunks_.SpliceInto(wb, sheet);
  }

 private:
  // How many of n more records the sheet has rows for; all of them are counted.
  size_t Room(size_t n) {
    const int64_t left = std::max<int64_t>(0, kSheetMaxRows - first_row_ - count_);
    count_ += static_cast<int64_t>(n);
    return static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(n)));
  }
  void DispatchBatch() {
    auto batch = std::make_shared<const std::vector<Rec>>(std::exchange(batch_, {}));
    Dispatch(std::span<const Rec>(*batch), batch);
  }
  void Dispatch(std::span<const Rec> recs, std::shared_ptr<const std::vector<Rec>> keep) {
    if (keep && chunks_.InFlight() >= max_in_flight_) chunks_.TakeOldest();
    const int64_t first = first_row_ + written_;
    written_ += static_cast<int64_t>(recs.size());
    chunks_.Start([write_row = write_row_, recs, keep = std::move(keep), first](SheetRows& rows) {
      for (size_t i = 0; i < recs.size(); ++i) (*write_row)(rows, first + static_cast<int64_t>(i), recs[i]);
    });
  }

  const std::shared_ptr<const WriteRow> write_row_;
  const int64_t first_row_;
  const size_t batch_rows_, max_in_flight_;
  int64_t count_ = 0, written_ = 0;
  std::vector<Rec> batch_;
  SheetChunks chunks_;  // last, so joined before what the batches use is gone
};

}  // namespace http
