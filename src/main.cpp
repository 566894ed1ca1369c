#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "capture/capture_loop.h"
#include "capture/decode_pool.h"
#include "capture/entry.h"
#include "capture/frame_handler.h"
#include "capture/intake.h"
#include "common/error.h"
#include "common/log.h"
#include "config/config.h"
#include "global/global.h"
#include "service/runtime_log.h"

namespace {

// Calls into parts that are still being built. Each stays empty until its part lands; wiring one in is a
// one-line assignment here.
struct EntryHooks {
  // Bootstrap: configuration, system database, background services; returns the Runtime's Stop.
  std::function<std::function<void()>()> bootstrap;
  // StartHttpService: runs the web server; ends the process itself when the server fails and takes its count
  // off the wait list when the server returns.
  std::function<void(capture::WaitList*)> start_http_service;
  // StartCapture of the capture store, for desktop mode.
  std::function<common::Status()> start_recording;
  // ParseData: the command dispatch run by the decoding workers.
  capture::DecodeCallback parse_data;
  // IngestReassembledFrame of the capture store, and the main-book binding.
  capture::FrameHooks frame_hooks;
};

EntryHooks MakeHooks() {
  EntryHooks hooks;
  hooks.bootstrap = [] {
    config::InitConfig();
    return std::function<void()>();
  };
  return hooks;
}

}  // namespace

int main() {
  EntryHooks hooks = MakeHooks();

  service::InitRuntimeLog();
  std::function<void()> stop_runtime = hooks.bootstrap();

  global::ExVar.NeedGetBattleData = true;
  global::ExVar.NeedGetReport = true;
  global::ExVar.NeedGetLeaderboard = true;

  auto devices = capture::ListCaptureDevices();
  if (!devices) {
    LOGF("failed to list network interfaces:{}", devices.error().message());
    std::exit(1);
  }
  if (devices->empty()) {
    LOGF("no usable network interfaces found");
    std::exit(1);
  }
  capture::LogCaptureDevices(*devices);

  capture::WaitList wait_list;
  if (hooks.start_http_service) {
    wait_list.Add(1);
    std::thread([&] { hooks.start_http_service(&wait_list); }).detach();
  }

  LOGF("rezoDazezo started");
  LOGF("version: {}", global::Version);

  const bool desktop = capture::IsDesktopMode();
  if (desktop) {
    common::Status started =
        hooks.start_recording ? hooks.start_recording() : common::Fail("capture store not available");
    if (started) {
      LOGF("[desktop] automatic packet recording enabled");
    } else {
      LOGF("[desktop] automatic packet recording unavailable: {}", started.error().message());
    }
  }

  std::this_thread::sleep_for(capture::kStartupPause);
  LOGF("waiting for main-book packet to activate database mapping...");
  if (desktop) {
    LOGF("desktop capture recording is enabled; open the game main book to activate database mapping");
  } else {
    LOGF("open the game main book before starting attendance capture");
  }

  // One pipeline for all devices: connection states, de-duplication and the decoding workers are shared.
  auto pool = std::make_unique<capture::DecodePool>(hooks.parse_data);
  auto handler = std::make_unique<capture::FrameHandler>(hooks.frame_hooks, pool.get());
  auto cfg = config::AppConfig();
  auto intake = std::make_unique<capture::Intake>(*handler, cfg ? cfg->DevicePriority : std::vector<std::string>{});

  for (const std::string& name : capture::SelectCaptureDevices(*devices)) {
    wait_list.Add(1);
    std::thread([name, &wait_list, &intake] { capture::runCaptureLoop(name, &wait_list, *intake); }).detach();
  }

  wait_list.Wait();
  if (stop_runtime) stop_runtime();
  return 0;
}
