/*
 * Turns a partial settings change into a file on disk and a reload of the running engine. A save
 * merges, builds the record, asks about the symbol, writes, rereads and queues the reload, so a
 * failure before the write leaves the file alone. A reload that does not complete surfaces as
 * SettingsNotApplied, which not_applied_reply turns into JSON.
 */
#include "engine/settings_save.h"

#include "utils/logging.h"
#include "utils/text.h"

#include <algorithm>

namespace orvik::engine {

namespace {

// Whether two settings records reach the same terminal and account.
bool same_terminal(const config::AppConfig& a, const config::AppConfig& b) {
    return a.mt5.path == b.mt5.path && a.mt5.login == b.mt5.login && a.mt5.server == b.mt5.server &&
           a.mt5_bridge.enabled == b.mt5_bridge.enabled && a.mt5_bridge.url == b.mt5_bridge.url;
}

}  // namespace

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
    // The changes may be partial: keys they leave out keep their values from the base.
    config::AppConfig record = config::build_config(config::merge(config::to_dict(*base), changes));
    check_symbol(*base, record);
    config::save_config(record, file_);
    auto reread = std::make_shared<const config::AppConfig>(config::load_config(file_));
    // Set before the reload is tried, so the next save builds on the file even when this reload
    // stays queued or fails.
    last_saved_ = reread;
    auto answer = engine_->call(command::Reload{*reread}, wait_, IfLate::KeepQueued);
    switch (answer.reach) {
        case Reach::Done:
            return;
        case Reach::Pending:
            throw SettingsNotApplied(std::string(SETTINGS_PENDING));
        // With KeepQueued a slow engine gives Pending, so this comes only from a stopped one,
        // which refused the reload or dropped it from its queue.
        case Reach::NotReached:
            throw SettingsNotApplied(std::string(SETTINGS_NOT_APPLIED_STOPPING));
        case Reach::Failed:
            throw SettingsNotApplied(std::string(SETTINGS_NOT_APPLIED) + answer.error);
    }
}

void SettingsSave::check_symbol(const config::AppConfig& before, const config::AppConfig& after) const {
    if (!same_terminal(before, after)) return;
    // With the default 30 s wait this gives 5 s; a save built with a 2 s wait asks for 2 s.
    const auto wait = std::min<std::chrono::milliseconds>(wait_, SYMBOL_CHECK_WAIT);
    auto answer = engine_->call(command::CheckSymbol{after.symbol}, wait, IfLate::Withdraw);
    if (answer.done()) {
        if (answer.value.refusal) throw SymbolNotOffered(*answer.value.refusal);
        return;
    }
    utils::get_logger("web")->warn("symbol {} saved unchecked: {}", utils::loggable(after.symbol),
                                   answer.reach == Reach::Failed ? utils::loggable(answer.error)
                                                                 : std::string("the bot did not get to it in time"));
}

}  // namespace orvik::engine
