#include "global/global.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace global {

WebExVar ExVar;

namespace {
std::shared_mutex IPMapMutex;
std::unordered_map<std::string, std::string> UserIPToDBName;
std::atomic<std::shared_ptr<const std::string>> OnlyDevice{std::make_shared<const std::string>()};
}  // namespace

void SetUserDBName(const std::string& ip, const std::string& db_name) {
  std::unique_lock lock(IPMapMutex);
  UserIPToDBName[ip] = db_name;
}

std::string GetUserDBName(const std::string& ip) {
  std::shared_lock lock(IPMapMutex);
  auto it = UserIPToDBName.find(ip);
  return it == UserIPToDBName.end() ? std::string() : it->second;
}

std::string GetOnlyDevice() { return *OnlyDevice.load(); }
void SetOnlyDevice(std::string device) { OnlyDevice.store(std::make_shared<const std::string>(std::move(device))); }

}  // namespace global
