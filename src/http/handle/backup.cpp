#include "http/handle/backup.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

#include "common/log.h"
#include "database/backup.h"
#include "http/handle/database.h"
#include "http/multipart.h"
#include "http/response.h"

namespace http::handle {
namespace {

const std::regex backupFilenameUnsafe("[^a-zA-Z0-9._-]+");

constexpr const char* kBadUpload = "请选择有效的 JSON 备份文件（最大 256MB）";
constexpr const char* kUploadField = "file";

// The uploaded file on disk: unlinked as soon as it is made, so it goes away with its descriptor on every path.
class UploadFile {
 public:
  UploadFile() {
    std::error_code ec;
    std::string dir = std::filesystem::temp_directory_path(ec).string();
    if (ec || dir.empty()) dir = "/tmp";
    std::string tmpl = dir + "/rezo-backup-upload-XXXXXX";
    fd_ = ::mkstemp(tmpl.data());
    if (fd_ >= 0) ::unlink(tmpl.c_str());
  }
  ~UploadFile() {
    if (map_) ::munmap(map_, size_);
    if (fd_ >= 0) ::close(fd_);
  }
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  bool ok() const { return fd_ >= 0; }

  common::Status Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return common::Fail(std::string("write upload: ") + std::strerror(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
      size_ += static_cast<size_t>(n);
    }
    return common::Ok();
  }

  // The whole file, mapped read-only.
  common::Result<std::string_view> Contents() {
    if (size_ == 0) return std::string_view();
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) return common::Fail(std::string("map upload: ") + std::strerror(errno));
    map_ = p;
    return std::string_view(static_cast<const char*>(p), size_);
  }

 private:
  int fd_ = -1;
  size_t size_ = 0;
  void* map_ = nullptr;
};

void Refuse(Context& c, int code, const std::string& message) { Response{code, message, nullptr}.ErrorWithHTTP(c); }

}  // namespace

std::string BackupFileName(const std::string& display_name, uint64_t id) {
  std::string name = std::regex_replace(display_name, backupFilenameUnsafe, "-");
  const auto trimmed = [](char ch) { return ch == '-' || ch == '.' || ch == '_'; };
  size_t b = 0, e = name.size();
  while (b < e && trimmed(name[b])) ++b;
  while (e > b && trimmed(name[e - 1])) --e;
  name = name.substr(b, e - b);
  if (name.empty()) name = "database-" + std::to_string(id);
  return name;
}

void ExportDatabase(Context& c) {
  uint64_t id = 0;
  if (!ParseUint(c.Param("id"), id) || id == 0) {
    Refuse(c, 400, "无效的数据库ID");
    return;
  }
  const Caller caller = CallerOf(c);
  auto doc = database::ExportGameDatabase(id, caller.id, caller.is_admin);
  if (!doc) {
    const std::string& msg = doc.error().message();
    Refuse(c, msg.find("无权限") != std::string::npos ? 403 : 500, msg);
    return;
  }
  const std::string file = BackupFileName(doc->Metadata.DisplayName, id);
  c.SetHeader("Content-Disposition", "attachment; filename=\"" + file + "-backup.json\"");
  c.SetHeader("Content-Type", "application/json; charset=utf-8");
  c.SetHeader("Cache-Control", "no-store");
  std::ostream& out = c.Stream(200);
  database::WriteGameDatabaseBackup(*doc, out);
  out << '\n';
  out.flush();
  if (!out) LOGF("[ExportDatabase] writing the backup of database {} failed: the client went away", id);
}

void ImportDatabase(Context& c) {
  const Caller caller = CallerOf(c);
  auto boundary = MultipartBoundary(c.Header("Content-Type"));
  if (!boundary) {
    Refuse(c, 400, kBadUpload);
    return;
  }
  UploadFile upload;
  if (!upload.ok()) {
    LOGF("[ImportDatabase] no temporary file for the upload: {}", std::strerror(errno));
    Refuse(c, 400, kBadUpload);
    return;
  }
  bool in_file = false;  // inside the first part named "file" that carries a file
  bool have_file = false;
  MultipartReader reader(*boundary, {
                                        [&](const MultipartPart& p) {
                                          in_file = !have_file && p.name == kUploadField && p.filename;
                                          return common::Ok();
                                        },
                                        [&](std::string_view d) { return in_file ? upload.Write(d) : common::Ok(); },
                                        [&]() {
                                          if (in_file) have_file = true;
                                          in_file = false;
                                          return common::Ok();
                                        },
                                    });
  auto read = c.ReadBodyStream(kMaxBackupUpload, [&](std::string_view chunk) { return reader.Feed(chunk); });
  if (!read || !reader.Finish() || !have_file) {
    Refuse(c, 400, kBadUpload);
    return;
  }
  auto text = upload.Contents();
  if (!text) {
    LOGF("[ImportDatabase] reading the upload failed: {}", text.error().message());
    Refuse(c, 400, kBadUpload);
    return;
  }
  auto decoded = database::DecodeGameDatabaseBackup(*text);
  if (decoded.outcome == database::BackupDecodeResult::Outcome::kInvalid) {
    Refuse(c, 400, "备份文件解析失败: " + decoded.error);
    return;
  }
  if (decoded.outcome == database::BackupDecodeResult::Outcome::kTrailing) {
    Refuse(c, 400, "备份文件包含多余内容");
    return;
  }
  auto rec = database::ImportGameDatabase(&decoded.doc, caller.id);
  if (!rec) {
    Refuse(c, 400, rec.error().message());
    return;
  }
  Response{200, "数据库导入成功，已创建为独立数据库", nlohmann::ordered_json(*rec)}.Success(c);
}

}  // namespace http::handle
