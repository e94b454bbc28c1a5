#pragma once
// Saving the settings a person changed: merged over the settings the last save wrote,
// checked, written to the settings file, read back and handed to the engine as a reload.
// The dashboard's and the owner panel's settings routes both save through one of these.
#include "engine/engine.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace orvik::engine {

// A save that wrote the file but whose settings the engine is not running yet: still
// queued behind a slow tick, refused by a stopping engine, or failed to build.
class SettingsNotApplied : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
inline constexpr std::string_view SETTINGS_PENDING =
    "Settings saved but not applied yet: the bot is busy with a slow terminal call and takes them up as soon as "
    "it is free.";
inline constexpr std::string_view SETTINGS_NOT_APPLIED_STOPPING =
    "Settings saved but not applied: the bot is shutting down; they take effect at its next start.";
inline constexpr std::string_view SETTINGS_NOT_APPLIED =
    "Settings saved but not applied; the bot keeps its previous settings: ";

// A save refused because the terminal attached now does not offer the symbol: nothing
// is written. Its text is "{symbol} is not offered by {server}".
class SymbolNotOffered : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a settings route answers (with 503) for a save that is not applied: `ok` false,
// `saved` true (the page tells it from a save that wrote nothing) and the reason.
Json not_applied_reply(const SettingsNotApplied& e);

class SettingsSave {
public:
    SettingsSave(std::shared_ptr<Engine> engine, std::filesystem::path file,
                 std::chrono::milliseconds wait = Engine::SUBMIT_TIMEOUT);

    // Merges `changes` over the settings the last save wrote (the engine's before the
    // first), builds the record (a failure writes nothing and throws its error), asks the
    // engine whether its terminal offers the record's symbol (SymbolNotOffered when it
    // does not: nothing is written), writes and rereads the file and reloads the engine
    // with what it read. Returns once the engine runs the new settings; throws
    // SettingsNotApplied when the file is written but the engine has not taken the
    // settings up within the wait. Such a reload stays queued and runs in its turn.
    void save(const Json& changes) const;

    // How long a save waits for the engine to ask the terminal about the symbol; the
    // save's own wait when that is shorter. A save the engine cannot check in time goes
    // ahead unchecked: Start checks the symbol again.
    static constexpr std::chrono::seconds SYMBOL_CHECK_WAIT{5};

private:
    // Throws SymbolNotOffered when the engine's terminal answers that it does not offer
    // `after.symbol`. Not asked when the save points the bot at another terminal or
    // account: the one attached now cannot speak for it.
    void check_symbol(const config::AppConfig& before, const config::AppConfig& after) const;

    std::shared_ptr<Engine> engine_;
    std::filesystem::path file_;
    std::chrono::milliseconds wait_;
    // One save at a time, from merge to queued reload: saves reach the engine in the
    // order they wrote the file, so the engine ends up running the settings on disk.
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const config::AppConfig> last_saved_;  // guarded by mutex_
};

}  // namespace orvik::engine
