#include "service/background.h"

#include <thread>

#include "common/log.h"
#include "common/text_format.h"
#include "common/timeutil.h"

namespace service {
namespace {
constexpr auto kCleanupInterval = std::chrono::hours(1);
}  // namespace

CleanupService::CleanupService() : stopChan(std::make_shared<common::StopSignal>()) {}

void CleanupService::maybeAutoCleanup() {}

void CleanupService::Start() {
  LOGF("[CleanupService] 启动定时清理服务");
  ticker = std::make_shared<std::atomic<bool>>(true);
  auto stop = stopChan;
  auto tick = ticker;
  std::thread([stop, tick] {
    while (!stop->WaitFor(kCleanupInterval)) {
      if (tick->load()) maybeAutoCleanup();
    }
    LOGF("[CleanupService] 停止定时清理服务");
  }).detach();
  std::thread([] { maybeAutoCleanup(); }).detach();
}

void CleanupService::Stop() {
  if (ticker) ticker->store(false);
  stopChan->Raise();
}

std::chrono::nanoseconds untilNextLocalMidnight(std::chrono::system_clock::time_point now) {
  const auto next = common::FromUnixSeconds(common::StartOfLocalDay(common::ToUnixSeconds(now), 1));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(next - now);
}

std::unique_ptr<CleanupService> NewCleanupService() { return std::make_unique<CleanupService>(); }

}  // namespace service
