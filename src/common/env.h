#pragma once
#include <optional>
#include <string>
#include <string_view>

// The process environment, read and written under one lock: setenv and getenv race otherwise.
namespace common::env {

std::optional<std::string> Lookup(std::string_view key);
// The value, or empty text when unset.
std::string Get(std::string_view key);
// Unset or empty counts as absent and yields the default.
std::string GetOr(std::string_view key, std::string_view default_value);
bool Set(std::string_view key, std::string_view value);
void Unset(std::string_view key);

}  // namespace common::env
