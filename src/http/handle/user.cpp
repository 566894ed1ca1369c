#include "http/handle/user.h"

#include <Poco/Exception.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/MultipartReader.h>

#include <sstream>

#include "common/strings.h"
#include "common/timeutil.h"
#include "http/handle/routes.h"
#include "http/middleware/session.h"
#include "http/response.h"
#include "service/user.h"

namespace http::handle::user {
namespace {
void GetUserInfo(Context& c);
void SelectDatabase(Context& c);
void ClearDatabase(Context& c);
}  // namespace

void RegisterRoutes(const route::Groups& g) {
  g.signed_in.GET("user/info", GetUserInfo);
  g.signed_in.POST("user/selectDatabase", SelectDatabase);
  g.signed_in.POST("user/clearDatabase", ClearDatabase);
}

namespace {

using nlohmann::ordered_json;

std::string ContentType(const Context& c) {
  const std::string header = c.Header("Content-Type");
  return common::ToLower(common::TrimSpace(std::string_view(header).substr(0, header.find(';'))));
}

std::optional<std::string> MultipartField(Context& c, const std::string& key) {
  auto body = c.ReadBody(Context::kMaxFormBody);
  if (!body) return std::nullopt;
  try {
    std::istringstream in(*body);
    std::string type;
    Poco::Net::NameValueCollection params;
    Poco::Net::MessageHeader::splitParameters(c.Header("Content-Type"), type, params);
    const std::string boundary = params.get("boundary", "");
    if (boundary.empty()) return std::nullopt;
    Poco::Net::MultipartReader reader(in, boundary);
    while (reader.hasNextPart()) {
      Poco::Net::MessageHeader part;
      reader.nextPart(part);
      std::string disposition;
      Poco::Net::NameValueCollection disp_params;
      Poco::Net::MessageHeader::splitParameters(part.get("Content-Disposition", ""), disposition, disp_params);
      std::ostringstream data;
      data << reader.stream().rdbuf();
      // File parts are not form values.
      if (disp_params.has("filename")) continue;
      if (disp_params.get("name", "") == key) return data.str();
    }
  } catch (const std::exception&) {  // Poco's exceptions among them
    // A malformed body holds no such value: the caller answers the missing field.
  }
  return std::nullopt;
}

ordered_json TimeJSON(const std::optional<sql::DateTime>& t) {
  if (!t) return nullptr;
  return common::FormatRFC3339Nano(*t);
}

// The access check's read of the signed-in user, else a read of its own.
common::Result<model::User> SignedInRecord(const Context& c) {
  if (const auto* read = c.GetAs<model::User>(middleware::kCtxUserRecord)) return *read;
  return service::GetUserByID(ActingUser(c));
}

void GetUserInfo(Context& c) {
  auto user = SignedInRecord(c);
  if (!user) return ReplyError(c, 500, "获取用户信息失败");
  ordered_json data;
  data["id"] = user->ID;
  data["username"] = user->Username;
  data["nickname"] = user->Nickname;
  data["role"] = user->Role;
  data["status"] = user->Status;
  data["last_login_at"] = TimeJSON(user->LastLoginAt);
  data["last_login_ip"] = user->LastLoginIP;
  data["created_at"] = common::FormatRFC3339Nano(user->CreatedAt);
  data["database_id"] = user->DatabaseID;
  Response{200, "", std::move(data)}.Success(c);
}

void SelectDatabase(Context& c) {
  auto raw = BodyFormField(c, "database_id");
  if (!raw || raw->empty()) return ReplyError(c, 400, "数据库ID不能为空");
  uint64_t id = 0;
  if (!ParseUint(*raw, id)) return ReplyError(c, 400, "数据库ID错误");
  if (auto st = service::SelectDatabase(ActingUser(c), id); !st) return ReplyError(c, 400, st.error().message());
  middleware::UpdateSessionDatabase(c, id);
  Response{200, "数据库选择成功", ordered_json{{"database_id", id}}}.Success(c);
}

void ClearDatabase(Context& c) {
  if (auto st = service::ClearDatabase(ActingUser(c)); !st) return ReplyError(c, 400, st.error().message());
  middleware::UpdateSessionDatabase(c, 0);
  Response{200, "已解除数据库绑定", ordered_json{{"database_id", 0}}}.Success(c);
}

}  // namespace

uint64_t ActingUser(const Context& c) {
  const auto* id = c.GetAs<uint64_t>(middleware::kCtxUserID);
  return id ? *id : 0;
}

std::optional<std::string> BodyFormField(Context& c, const std::string& key) {
  if (c.Method() != "POST" && c.Method() != "PUT" && c.Method() != "PATCH") return std::nullopt;
  if (ContentType(c) == "multipart/form-data") return MultipartField(c, key);
  return c.GetPostForm(key);
}

}  // namespace http::handle::user
