#include "engine/settings_save.h"

namespace orvik::engine {

SettingsSave::SettingsSave(std::shared_ptr<Engine> engine, std::filesystem::path file,
                           std::chrono::milliseconds wait)
    : engine_(std::move(engine)), file_(std::move(file)), wait_(wait) {}

Json not_applied_reply(const SettingsNotApplied& e) {
    return Json{{"ok", false}, {"saved", true}, {"error", e.what()}};
}

void SettingsSave::save(const Json& changes) const {
    std::lock_guard lock(mutex_);
    // A save still queued behind a slow tick has written the file already; the next one
    // builds on it, not on the settings the engine happens to run.
    auto base = last_saved_ ? last_saved_ : engine_->config();
    config::AppConfig record = config::build_config(config::merge(config::to_dict(*base), changes));
    config::save_config(record, file_);
    auto reread = std::make_shared<const config::AppConfig>(config::load_config(file_));
    last_saved_ = reread;
    auto answer = engine_->call(command::Reload{*reread}, wait_, IfLate::KeepQueued);
    switch (answer.reach) {
        case Reach::Done:
            return;
        case Reach::Pending:
            throw SettingsNotApplied(std::string(SETTINGS_PENDING));
        case Reach::NotReached:
            throw SettingsNotApplied(std::string(SETTINGS_NOT_APPLIED_STOPPING));
        case Reach::Failed:
            throw SettingsNotApplied(std::string(SETTINGS_NOT_APPLIED) + answer.error);
    }
}

}  // namespace orvik::engine
