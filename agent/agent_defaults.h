#pragma once
// Names and defaults compiled into the agent. DEFAULT_URL and DEFAULT_TOKEN come from
// the build (ORVIK_BRIDGE_URL / ORVIK_BRIDGE_TOKEN in the environment at configure
// time, else wss://<ORVIK_PUBLIC_HOST>/bridge/ws and no token), so an installer can
// ship with the server link filled in.
namespace orvik::agent {

inline constexpr const char* APP_NAME = "Orvik Bridge Agent";
inline constexpr const char* APP_ID = "OrvikBotBridgeAgent";
extern const char* const DEFAULT_URL;
extern const char* const DEFAULT_TOKEN;

}  // namespace orvik::agent
