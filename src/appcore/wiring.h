#pragma once
#include <cstdint>
#include <string>

#include "capture/main_book.h"
#include "parse/parsers.h"

// The default wiring of the main-book binding, the command dispatch and the member sync to the real
// registry, pool, parsers and services. Kept apart so that tests, which replace all of these, link without them.
namespace appcore {

// The registry and pool of the process.
capture::BindingBackend DefaultBindingBackend();

// The process's binder over the real registry and pool: the frame handler's bind_main_book hook.
void bindGameDatabaseFromMainBook(const std::string& data, const std::string& src_ip, const std::string& dst_ip,
                                  const std::string& device_name);

// The member history and wu snapshots that follow a member list.
parse::MemberSyncHooks MemberSyncServices();

// The decoding task of one frame: finds its game database and dispatches by command. False when no game
// database was found for the frame (its records were not stored).
bool ParseData(int64_t cmd_id, const std::string& data, const std::string& dst_ip);

}  // namespace appcore
