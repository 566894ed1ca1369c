#pragma once
#include <optional>
#include <string>

#include "http/router.h"

// Handlers of the signed-in user's own account and of the administrators' user list.
namespace http::handle {

void GetUserInfo(Context& c);
void SelectDatabase(Context& c);
void ClearDatabase(Context& c);
void ListUsers(Context& c);
void UpdateUserStatus(Context& c);
void UpdateUserRole(Context& c);
void DeleteUser(Context& c);

// A field of a url-encoded or multipart form body; never the query.
std::optional<std::string> BodyFormField(Context& c, const std::string& key);

}  // namespace http::handle
