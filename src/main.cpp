#include <chrono>
#include <thread>

#include "common/log.h"
#include "config/config.h"
#include "global/global.h"
#include "service/capture_store.h"
#include "service/runtime_log.h"

int main() {
  service::InitRuntimeLog();
  config::InitConfig();

  global::ExVar.NeedGetBattleData = true;
  global::ExVar.NeedGetReport = true;
  global::ExVar.NeedGetLeaderboard = true;

  LOGF("rezoDazezo started");
  LOGF("version: {}", global::Version);
  service::StartDesktopRecording();

  // The capture loops and the web server run for the life of the process.
  while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}
