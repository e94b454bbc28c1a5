#pragma once
// Protects a secret for the current user before it is written to a file.
//
// AES-256-GCM under a random per-user key kept in a 0600 file in the user's config
// folder ($XDG_CONFIG_HOME/OrvikBotTrader/secret.key, ~/.config when unset). A
// protected value is PROTECTED_PREFIX followed by Base64(nonce | ciphertext | tag).
#include <filesystem>
#include <optional>
#include <string>

namespace orvik::platform {

inline constexpr const char* PROTECTED_PREFIX = "orvik-protected:v1:";

bool is_protected(const std::string& value);
// Throws std::runtime_error when the key cannot be created or read.
std::string protect_secret(const std::string& plain);
// A value without the prefix is returned unchanged (a clear secret in an old file).
// Throws std::runtime_error when a protected value cannot be opened with this user's key.
std::string unprotect_secret(const std::string& value);

std::filesystem::path secret_key_path();

}  // namespace orvik::platform
