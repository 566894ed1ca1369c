#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "common/env.h"
#include "common/log.h"
#include "common/number_parse.h"
#include "common/text_format.h"
#include "common/paths.h"
#include "common/strings.h"

namespace config {
namespace fs = std::filesystem;

namespace {
std::atomic<std::shared_ptr<const Config>> g_app_config;

std::string getEnv(const std::string& key, const std::string& default_value) {
  return common::env::GetOr(key, default_value);
}

// A signed decimal integer, nothing around it; anything else is 0.
int64_t ParseIntStrict(const std::string& s) {
  int64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (b != e && *b == '+') ++b;
  auto [ptr, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || ptr != e || b == e) return 0;
  return v;
}

bool IsSQLiteDriver(const std::string& d) { return d == "sqlite" || d == "sqlite3" || d == "local"; }

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool FileExists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// Unquotes a value the way env files commonly write it.
common::Result<std::string> ParseEnvValue(std::string v, const std::string& path, int line_no) {
  v = common::TrimSpace(v);
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    char q = v.front();
    size_t end = v.find(q, 1);
    while (q == '"' && end != std::string::npos && v[end - 1] == '\\') end = v.find(q, end + 1);
    if (end == std::string::npos) {
      return common::Fail("unterminated quoted value in " + path + " line " + std::to_string(line_no));
    }
    std::string inner = v.substr(1, end - 1);
    if (q == '\'') return inner;
    std::string out;
    for (size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size()) {
        char n = inner[++i];
        out += n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n;
      } else {
        out += inner[i];
      }
    }
    return out;
  }
  if (auto hash = v.find(" #"); hash != std::string::npos) v = common::TrimSpace(v.substr(0, hash));
  return v;
}
}  // namespace

std::shared_ptr<const Config> AppConfig() { return g_app_config.load(); }
void SetAppConfig(std::shared_ptr<const Config> cfg) { g_app_config.store(std::move(cfg)); }

DatabaseConfig CurrentDatabaseConfig() {
  auto cfg = AppConfig();
  return cfg ? cfg->Database : DatabaseConfig{};
}

std::string defaultDBPath() {
  std::string base;
  if (auto data = common::env::Get("VELK_DATA_DIR"); !data.empty()) {
    base = data;
  } else if (common::env::Get("VELK_DESKTOP") == "1" && !common::ExecutablePath().empty()) {
    base = (fs::path(common::ExecutableDir()) / "data").string();
  } else {
    base = (fs::path("data") / "local").string();
  }
  return (fs::path(base) / "system.db").string();
}

std::vector<std::string> envFileCandidates() {
  std::vector<std::string> out{".env"};
  if (auto dir = common::ExecutableDir(); !dir.empty()) out.push_back((fs::path(dir) / ".env").string());
  return out;
}

common::Status loadEnvFileNoOverride(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Fail("open " + path + ": " + ErrnoText(errno));
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string line;
  int line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    std::string t = common::TrimSpace(line);
    if (t.empty() || t[0] == '#') continue;
    if (common::HasPrefix(t, "export ")) t = common::TrimSpace(t.substr(7));
    auto eq = t.find('=');
    if (eq == std::string::npos) {
      return common::Fail("unexpected line in " + path + " line " + std::to_string(line_no) + ": no \"=\"");
    }
    std::string key = common::TrimSpace(t.substr(0, eq));
    if (key.empty()) return common::Fail("empty key in " + path + " line " + std::to_string(line_no));
    auto value = ParseEnvValue(t.substr(eq + 1), path, line_no);
    if (!value) return common::Fail(value.error());
    pairs.emplace_back(key, *value);
  }
  for (auto& [k, v] : pairs) {
    if (!common::env::Lookup(k)) common::env::Set(k, v);
  }
  return common::Ok();
}

void loadDotEnv() {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& c : envFileCandidates()) {
    std::string abs = common::Absolute(c);
    if (!seen.insert(abs).second) continue;
    if (FileExists(abs)) kept.push_back(abs);
  }
  if (kept.empty()) {
    LOGF("no .env file found, using environment variables/defaults");
    return;
  }
  for (const auto& p : kept) {
    if (auto st = loadEnvFileNoOverride(p); !st) {
      LOGF("failed to load .env, using environment variables/defaults: {}", st.error().message());
      return;
    }
  }
  LOGF("loaded .env config: {}", common::Join(kept, ", "));
}

namespace {

// The queue's bytes must fit a size_t: a size past it is refused rather than cut to one that means no bound.
uint64_t captureQueueMB(uint64_t fallback) {
  const std::string raw = common::TrimSpace(common::env::Get("CAPTURE_QUEUE_MB"));
  if (raw.empty()) return fallback;
  auto mb = common::ParseUint64(raw);
  if (mb && *mb > 0 && *mb <= (std::numeric_limits<size_t>::max() >> 20)) return *mb;
  LOGF("CAPTURE_QUEUE_MB={} is not a positive number of MiB; the capture queue stays {} MiB", common::Quote(raw),
       fallback);
  return fallback;
}

}  // namespace

Config BuildConfigFromEnv() {
  Config c;
  c.Server.Port = getEnv("SERVER_PORT", "9527");
  if (const std::string cap = common::TrimSpace(common::env::Get("BACKUP_IMPORT_MAX_MB")); !cap.empty()) {
    auto mb = common::ParseUint64(cap);
    if (mb && *mb > 0) {
      c.Server.BackupImportMaxMB = std::min<uint64_t>(*mb, std::numeric_limits<uint64_t>::max() >> 20);
    } else {
      LOGF("BACKUP_IMPORT_MAX_MB={} is not a positive number of MiB; the cap stays {} MiB", common::Quote(cap),
           c.Server.BackupImportMaxMB);
    }
  }
  c.Capture.QueueMB = captureQueueMB(c.Capture.QueueMB);
  c.Database.Driver = getEnv("DB_DRIVER", "sqlite");
  c.Database.Host = getEnv("DB_HOST", "127.0.0.1");
  c.Database.Port = ParseIntStrict(getEnv("DB_PORT", "3306"));
  c.Database.User = getEnv("DB_USER", "root");
  c.Database.Password = getEnv("DB_PASSWORD", "");
  c.Database.Name = getEnv("DB_NAME", "rezodazezo");
  c.Database.Path = getEnv("DB_PATH", defaultDBPath());
  std::string prio = common::env::Get("DEVICE_PRIORITY");
  if (prio.empty()) {
    c.DevicePriority = {"eth0", "eth1", "ens33", "wlan0", "wg0", "any"};
  } else {
    c.DevicePriority = common::SplitAndTrim(prio, ",");
    if (c.DevicePriority.empty()) {
      c.DevicePriority = {"wg-velkhelper", "wg", "tun", "eth0", "eth1", "ens33", "wlan0", "any"};
    }
  }
  return c;
}

void InitConfig() {
  loadDotEnv();
  SetAppConfig(std::make_shared<const Config>(BuildConfigFromEnv()));
}

std::string ResolveEnvFilePath() {
  for (const auto& c : envFileCandidates()) {
    std::string abs = common::Absolute(c);
    if (FileExists(abs)) return abs;
  }
  if (auto dir = common::ExecutableDir(); !dir.empty()) return (fs::path(dir) / ".env").string();
  return common::Absolute(".env");
}

common::Status ApplyDatabaseEnv(DatabaseConfig db) {
  db.Driver = common::ToLower(common::TrimSpace(db.Driver));
  if (db.Driver.empty()) db.Driver = "sqlite";
  if (IsSQLiteDriver(db.Driver) && common::TrimSpace(db.Path).empty()) db.Path = defaultDBPath();

  // The file goes first: when it can't be written, the process keeps its old settings.
  if (auto st = writeEnvDatabase(db); !st) return st;

  common::env::Set("DB_DRIVER", db.Driver);
  common::env::Set("DB_PATH", db.Path);
  common::env::Set("DB_HOST", db.Host);
  common::env::Set("DB_PORT", std::to_string(db.Port));
  common::env::Set("DB_USER", db.User);
  common::env::Set("DB_PASSWORD", db.Password);
  common::env::Set("DB_NAME", db.Name);

  if (auto cur = AppConfig()) {
    auto next = std::make_shared<Config>(*cur);
    next->Database = db;
    SetAppConfig(std::move(next));
  }
  return common::Ok();
}

namespace {

using EnvValues = std::vector<std::pair<std::string, std::string>>;

// The env file's text with the values set: lines kept as they are, a key's value replaced where it first stands,
// a repeated key's later lines dropped, new keys at the end.
std::string MergeEnvText(const std::string& text, const EnvValues& keys) {
  // Entries: either a verbatim line or a key whose value lives in the table.
  struct Entry {
    bool is_key;
    std::string text;
  };
  std::vector<Entry> entries;
  std::map<std::string, std::string> values;
  std::vector<std::string> lines;
  if (!text.empty()) {
    lines = common::Split(text, "\n");
    if (common::HasSuffix(text, "\n")) lines.pop_back();
  }
  for (const auto& line : lines) {
    std::string t = common::TrimSpace(line);
    auto eq = line.find('=');
    if (t.empty() || t[0] == '#' || eq == std::string::npos) {
      entries.push_back({false, line});
      continue;
    }
    std::string key = common::TrimSpace(line.substr(0, eq));
    std::string value = common::TrimSpace(line.substr(eq + 1));
    if (!values.contains(key)) entries.push_back({true, key});
    values[key] = value;
  }
  for (const auto& [k, v] : keys) {
    if (!values.contains(k)) entries.push_back({true, k});
    values[k] = v;
  }

  std::string out;
  for (const auto& e : entries) {
    if (e.is_key) {
      out += e.text + "=" + values[e.text] + "\n";
    } else {
      out += e.text;
      if (!common::HasSuffix(e.text, "\n")) out += "\n";
    }
  }
  return out;
}

// The file as a whole or not at all: written beside the target and renamed over it.
common::Status WriteFileAtomically(const std::string& target, const std::string& out) {
  fs::path dir = fs::path(target).parent_path();
  if (!dir.empty() && dir != ".") {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return common::Fail("mkdir " + dir.string() + ": " + ec.message());
    ::chmod(dir.c_str(), 0755);
  }

  // A crash never leaves half a file.
  std::string tmp = target + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return common::Fail("open " + tmp + ": " + ErrnoText(errno));
  ::fchmod(fd, 0600);
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(fd, out.data() + off, out.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return common::Fail("write " + tmp + ": " + ErrnoText(err));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return common::Fail("write " + tmp + ": " + ErrnoText(err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return common::Fail("rename " + tmp + " " + target + ": " + ErrnoText(err));
  }
  return common::Ok();
}

}  // namespace

common::Status writeEnvDatabase(const DatabaseConfig& db) {
  EnvValues keys = {
      {"DB_DRIVER", db.Driver}, {"DB_PATH", db.Path},
      {"DB_HOST", db.Host},     {"DB_PORT", db.Port > 0 ? std::to_string(db.Port) : ""},
      {"DB_USER", db.User},     {"DB_PASSWORD", db.Password},
      {"DB_NAME", db.Name},
  };
  // Without a port the file keeps the one it has.
  if (db.Port <= 0) std::erase_if(keys, [](const auto& kv) { return kv.first == "DB_PORT"; });
  // A line break in a value would add lines to the file.
  for (const auto& [k, v] : keys) {
    if (v.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      return common::Fail("invalid value for " + k + ": line breaks and NUL are not allowed in the env file");
    }
  }

  const std::string target = ResolveEnvFilePath();
  std::string text;
  {
    std::ifstream in(target, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      text = ss.str();
    }
  }

  return WriteFileAtomically(target, MergeEnvText(text, keys));
}

}  // namespace config
