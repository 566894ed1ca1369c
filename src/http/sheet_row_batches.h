#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "common/run_aside.h"
#include "http/sheet_rows.h"

namespace http {

// Records read one at a time, written as sheet rows in batches on threads aside while the reading goes on. At most
// max_in_flight batches are held at once, so memory is bounded by them, not by the length of the list.
template <typename Rec>
class SheetRowBatches {
 public:
  using WriteRow = std::function<void(SheetRows&, int64_t row, const Rec&)>;

  // write_row is called on the threads aside, several at once.
  SheetRowBatches(WriteRow write_row, int64_t first_row, size_t batch_rows, size_t max_in_flight)
      : write_row_(std::move(write_row)),
        next_row_(first_row),
        batch_rows_(std::max<size_t>(1, batch_rows)),
        max_in_flight_(std::max<size_t>(1, max_in_flight)) {}
  SheetRowBatches(const SheetRowBatches&) = delete;
  SheetRowBatches& operator=(const SheetRowBatches&) = delete;

  void Add(Rec rec) {
    batch_.push_back(std::move(rec));
    if (batch_.size() >= batch_rows_) Dispatch();
  }

  // Every chunk, in the order of the rows; a batch's write that threw throws here.
  std::vector<DeflatedRows> Finish() {
    if (!batch_.empty()) Dispatch();
    while (!in_flight_.empty()) TakeOldest();
    return std::move(done_);
  }

 private:
  void Dispatch() {
    if (in_flight_.size() >= max_in_flight_) TakeOldest();
    auto batch = std::make_shared<const std::vector<Rec>>(std::exchange(batch_, {}));
    const int64_t first = next_row_;
    next_row_ += static_cast<int64_t>(batch->size());
    in_flight_.push_back(common::RunAside([this, batch, first] {
      SheetRows rows;
      for (size_t i = 0; i < batch->size(); ++i) write_row_(rows, first + static_cast<int64_t>(i), (*batch)[i]);
      return rows.Finish();
    }));
  }

  void TakeOldest() {
    done_.push_back(in_flight_.front().get());
    in_flight_.pop_front();
  }

  const WriteRow write_row_;
  int64_t next_row_;
  const size_t batch_rows_, max_in_flight_;
  std::vector<Rec> batch_;
  std::vector<DeflatedRows> done_;
  std::deque<std::future<DeflatedRows>> in_flight_;  // last, so joined before what the batches use is gone
};

}  // namespace http
