#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "appcore/bootstrap.h"
#include "appcore/wiring.h"
#include "capture/capture_loop.h"
#include "capture/decode_pool.h"
#include "capture/entry.h"
#include "capture/frame_handler.h"
#include "capture/intake.h"
#include "capture/main_book.h"
#include "common/error.h"
#include "common/log.h"
#include "config/config.h"
#include "global/global.h"
#include "http/middleware/db_access.h"
#include "http/server.h"
#include "http/workbook.h"
#include "parse/parsers.h"
#include "service/capture_store.h"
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
  // ParseData: the command dispatch run by the decoding workers.
  capture::DecodeCallback parse_data;
  // IngestReassembledFrame of the capture store, and the main-book binding.
  capture::FrameHooks frame_hooks;
};

EntryHooks MakeHooks() {
  EntryHooks hooks;
  hooks.bootstrap = [] {
    std::shared_ptr<appcore::Runtime> runtime = appcore::Bootstrap();
    return std::function<void()>([runtime] { runtime->Stop(); });
  };
  hooks.start_http_service = [](capture::WaitList* wait_list) {
    http::middleware::InstallDatabaseAccessBackend();
    http::RemoveStaleWorkbookFolders();
    http::StartHttpService([wait_list] { wait_list->Done(); });
  };
  hooks.parse_data = appcore::ParseData;
  hooks.frame_hooks.bind_main_book = appcore::bindGameDatabaseFromMainBook;
  hooks.frame_hooks.ingest_reassembled_frame = [](int64_t cmd_id, int64_t packet_size, const std::string& src_ip,
                                                  const std::string& dst_ip, std::span<const uint8_t> frame) {
    service::IngestReassembledFrame(cmd_id, packet_size, src_ip, dst_ip, frame);
  };
  return hooks;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s\n(no arguments: settings come from the environment or a .env file)\n", argv[0]);
    return 2;
  }
  EntryHooks hooks = MakeHooks();

  service::InitRuntimeLog();
  std::function<void()> stop_runtime = hooks.bootstrap();

  global::ExVar.NeedGetBattleData = true;
  global::ExVar.SetNeedGetReport(true);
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

  const bool desktop = service::StartDesktopRecording();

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
