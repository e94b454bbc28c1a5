/*
 * Runs the agent's desktop window: a timed splash gives way to a form whose buttons search for a
 * terminal and start or stop a bridge agent on a detached thread. Background threads push closures
 * into a shared TaskQueue; poll() runs them on the window thread, then copies the agent's state
 * into the labels and the dot. Log records of the agent channel take the same route into the pane.
 * After construction launch() has to be called, since it makes the first poll() call and each pass
 * arms the next.
 */
#include "agent/agent_app.h"

#include "agent/agent_defaults.h"
#include "agent/agent_settings.h"
#include "agent/terminal_detection.h"
#include "utils/logging.h"

#include <spdlog/sinks/base_sink.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <atomic>
#include <ctime>
#include <thread>

namespace orvik::agent {

namespace {

constexpr const char* BG = "#0e0f13";
constexpr const char* CARD = "#16181e";
constexpr const char* LINE = "#23242c";
constexpr const char* INK = "#eef0f4";
constexpr const char* MUTED = "#7d818d";
constexpr const char* ACCENT = "#5b66ff";
constexpr const char* GOOD = "#22c55e";
constexpr const char* BAD = "#ef4444";
constexpr const char* AMBER = "#eab308";
constexpr const char* GOOD_INK = "#04120a";
// Milliseconds from the end of one poll() pass to the start of the next.
constexpr int POLL_MS = 500;

// Counts detached agent threads from just before each is created until its run() has returned or
// thrown.
std::atomic<int> g_agent_threads{0};

// "Segoe UI" where it is installed; elsewhere the desktop's usual sans faces.
QFont ui_font(int points, bool bold = false) {
    QFont f;
    f.setFamilies({"Segoe UI", "Noto Sans", "DejaVu Sans", "Liberation Sans"});
    f.setStyleHint(QFont::SansSerif);
    f.setPointSize(points);
    f.setBold(bold);
    return f;
}

QFont mono_font(int points) {
    QFont f;
    f.setFamilies({"Consolas", "DejaVu Sans Mono", "Liberation Mono", "Noto Sans Mono"});
    // The hint and the fixed pitch steer Qt to a fixed-width face when none of the listed families
    // is installed, which keeps the clock column of the log pane aligned.
    f.setStyleHint(QFont::Monospace);
    f.setFixedPitch(true);
    f.setPointSize(points);
    return f;
}

QLabel* label(const QString& text, const char* colour, const QFont& font, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(font);
    l->setStyleSheet(QString("color: %1; background: transparent;").arg(colour));
    return l;
}

std::string trimmed(const QString& s) { return s.trimmed().toStdString(); }

// Formats records of the "agent" channel and queues them; never touches a widget.
class TextHandler final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // The sink shares ownership of the queue but only watches the pane, so a logger that still
    // holds the sink can outlive the window.
    TextHandler(std::shared_ptr<TaskQueue> queue, QPlainTextEdit* pane) : queue_(std::move(queue)), pane_(pane) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // Records of other channels, and those below info, are dropped before any formatting work
        // is done.
        if (msg.logger_name != "agent" || msg.level < spdlog::level::info) return;
        std::time_t t = std::chrono::system_clock::to_time_t(msg.time);
        std::tm tm{};
        // localtime_r fills the local struct; plain localtime would share one static buffer with
        // other threads.
        localtime_r(&t, &tm);
        // "14:03:07" needs 8 characters and the terminating null, so 16 is ample.
        char clock[16];
        std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
        std::string line = std::string(clock) + " | " + std::string(utils::level_name(msg.level)) + " | " +
                           std::string(msg.payload.data(), msg.payload.size()) + "\n";
        // The task runs on the window thread when the poll drains the queue.
        queue_->push([pane = pane_, line] {
            // The guarded pointer reads null once the pane is destroyed, so a line that is drained
            // later is simply dropped.
            if (!pane) return;
            // Text is inserted at the cursor, which a click may have left in the middle of the
            // log, so it goes to the end first.
            pane->moveCursor(QTextCursor::End);
            pane->insertPlainText(QString::fromStdString(line));
            pane->verticalScrollBar()->setValue(pane->verticalScrollBar()->maximum());
        });
    }
    void flush_() override {}

private:
    std::shared_ptr<TaskQueue> queue_;
    QPointer<QPlainTextEdit> pane_;
};

}  // namespace

void TaskQueue::push(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
}

std::deque<std::function<void()>> TaskQueue::take_all() {
    std::lock_guard lock(mutex_);
    // The whole list is swapped out under the lock and run by the caller without it. Tasks may
    // log, which pushes to this same queue, and the mutex is not recursive; a line pushed by a
    // running task waits for the next take_all().
    return std::exchange(tasks_, {});
}

// Needs an existing pane and, for lines to appear, a running poll() that drains the same queue.
void attach_window_log(std::shared_ptr<TaskQueue> queue, QPlainTextEdit* pane) {
    auto sink = std::make_shared<TextHandler>(std::move(queue), pane);
    sink->set_level(spdlog::level::info);
    // When setup_logging returns false the sink has to be added to the "agent" logger by hand, or
    // the pane would get nothing.
    if (!utils::setup_logging({sink}, spdlog::level::info)) {
        auto log = utils::get_logger("agent");
        log->sinks().push_back(sink);
    }
    utils::get_logger("agent")->set_level(spdlog::level::info);
}

int running_agent_threads() { return g_agent_threads.load(); }

// ---- status dot ----

StatusDot::StatusDot(QWidget* parent) : QWidget(parent), color_(MUTED) {
    setFixedSize(16, 16);
    setAttribute(Qt::WA_TranslucentBackground);
}

void StatusDot::set_color(const QColor& c) {
    // poll() sets the colour on every pass, so an unchanged one returns here and saves a repaint
    // twice a second.
    if (c == color_) return;
    color_ = c;
    update();
}

void StatusDot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color_);
    // A 12-pixel circle with a 2-pixel margin inside the 16 by 16 widget leaves room for the
    // smoothed edge.
    p.drawEllipse(QRectF(2, 2, 12, 12));
}

// ---- splash ----

Scheduler qt_scheduler() {
    // Qt drops the shot if the context object is destroyed before the time is up, which is what
    // Scheduler promises its callers.
    return [](int ms, QObject* context, std::function<void()> task) { QTimer::singleShot(ms, context, std::move(task)); };
}

Splash::Splash(const QString& assets, Scheduler schedule)
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::SplashScreen), schedule_(std::move(schedule)) {
    setFixedSize(480, 300);
    setStyleSheet(QString("background: %1;").arg(BG));
    setWindowTitle(APP_NAME);
    QPixmap picture(assets + "/splash.png");
    if (!picture.isNull()) {
        auto* l = new QLabel(this);
        l->setGeometry(0, 0, 480, 300);
        l->setPixmap(picture.scaled(480, 300, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    } else {
        // No picture: the mark, the name and "Starting…" centred at x = 240.
        auto put = [this](const QString& text, const char* colour, const QFont& font, int y) {
            auto* l = label(text, colour, font, this);
            l->adjustSize();
            // x = 240 and y name the centre of the text, so the label has to be sized before it is
            // moved: one 30 pixels high with y = 120 gets its top edge at 105.
            l->move(240 - l->width() / 2, y - l->height() / 2);
        };
        put(QString::fromUtf8("Orvik\u258c"), ACCENT, ui_font(34, true), 120);
        put(APP_NAME, INK, ui_font(18, true), 156);
        put(QString::fromUtf8("Starting\u2026"), MUTED, ui_font(10), 184);
    }
    bar_ = new QProgressBar(this);
    bar_->setRange(0, STEPS);
    // Starting at 1 of 24, the bar needs 23 steps of 70 ms, about 1.6 s, to fill, which is within
    // the default splash time of 2500 ms.
    bar_->setValue(1);
    bar_->setTextVisible(false);
    bar_->setFixedSize(360, 8);
    bar_->move(240 - 180, 272 - 4);
    bar_->setStyleSheet(QString("QProgressBar { background: %1; border: none; }"
                                "QProgressBar::chunk { background: %2; }").arg(CARD, ACCENT));
    // The splash itself is the context, so a step still pending when it is deleted never runs on a
    // dead object.
    schedule_(STEP_MS, this, [this] { step(); });
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect r = screen->geometry();
        // The screen's own origin is added because a primary screen need not start at 0,0. On a
        // 1920 by 1080 screen at the origin the splash lands at 720,390.
        move(r.x() + (r.width() - 480) / 2, r.y() + (r.height() - 300) / 2);
    }
}

int Splash::progress() const { return bar_->value(); }

void Splash::step() {
    bar_->setValue(bar_->value() + 1);
    // Each step books the next one until the bar is full, so no timer stays active afterwards.
    if (bar_->value() < STEPS) schedule_(STEP_MS, this, [this] { step(); });
}

// ---- window ----

AgentApp::AgentApp(AgentAppOptions options)
    : options_(std::move(options)), queue_(std::make_shared<TaskQueue>()) {
    // Empty hooks get their real versions here, so the rest of the class can call schedule and
    // detect without checking them.
    if (!options_.schedule) options_.schedule = qt_scheduler();
    if (!options_.detect) options_.detect = [] { return detect_primary(); };
    // Has to come before build(), which fills the entry fields and the autostart box from
    // settings_.
    settings_ = load_settings(settings_path());
    QIcon icon(QString::fromStdString((options_.assets / "icon.ico").string()));
    if (!icon.isNull()) setWindowIcon(icon);
    setWindowTitle(APP_NAME);
    resize(560, 620);
    setMinimumSize(520, 560);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(BG));
    setPalette(pal);
    build();
    // Has to follow build(), which creates the log_ pane handed over here.
    attach_window_log(queue_, log_);
    poll_timer_ = new QTimer(this);
    // Single-shot, and armed again only at the end of poll(), so a slow pass delays the next one
    // instead of piling up timeouts.
    poll_timer_->setSingleShot(true);
    connect(poll_timer_, &QTimer::timeout, this, &AgentApp::poll);
}

AgentApp::~AgentApp() {
    // This only asks the agent to stop. Its thread holds a shared_ptr of its own, so the object
    // lives on until run() returns, even after the window is gone.
    if (agent_) agent_->stop();
    // The splash has no parent widget to delete it. The pointer is null once show_main() has
    // handed it to deleteLater(), so it is not deleted twice.
    delete splash_;
}

void AgentApp::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16 + 18, 14 + 18, 16 + 18, 14 + 18);
    outer->setSpacing(0);

    // Header: the mark and the name at the left, the dot at the right.
    auto* header = new QHBoxLayout;
    header->setSpacing(0);
    header->addWidget(label(QString::fromUtf8("Orvik\u258c"), ACCENT, ui_font(26, true), this), 0, Qt::AlignBottom);
    auto* name = label(QString("  ") + APP_NAME, INK, ui_font(16, true), this);
    name->setContentsMargins(0, 0, 0, 4);
    header->addWidget(name, 0, Qt::AlignBottom);
    header->addStretch(1);
    dot_ = new StatusDot(this);
    header->addWidget(dot_, 0, Qt::AlignVCenter);
    outer->addLayout(header);
    outer->addSpacing(12);

    status_ = label("Ready", MUTED, ui_font(12), this);
    status_->setObjectName("status");
    outer->addWidget(status_);
    outer->addSpacing(4);
    account_ = label(QString::fromUtf8("MetaTrader 5: detecting\u2026"), MUTED, ui_font(10), this);
    account_->setObjectName("account");
    outer->addWidget(account_);
    outer->addSpacing(14);

    // Settings box.
    auto* box = new QFrame(this);
    box->setObjectName("settingsBox");
    box->setStyleSheet(QString("QFrame#settingsBox { background: %1; border: 1px solid %2; }").arg(CARD, LINE));
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(1, 1, 1, 1);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(0);
    grid->setColumnStretch(1, 1);
    const QString entry_style = QString("QLineEdit { background: %1; color: %2; border: none; padding: 2px 4px; }")
                                    .arg(BG, INK);
    // The middle column takes all spare width. Rows without a button also reach over the
    // empty button column, so the address and the token run to the box's right padding
    // instead of stopping short under nothing.
    auto add_row = [&](int row, const char* caption, const std::string& value, int columns) {
        auto* l = label(caption, MUTED, ui_font(9), box);
        l->setContentsMargins(14, 12, 0, 2);
        grid->addWidget(l, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
        auto* e = new QLineEdit(QString::fromStdString(value), box);
        e->setFont(ui_font(10));
        e->setFrame(false);
        e->setStyleSheet(entry_style);
        auto* holder = new QWidget(box);
        auto* hl = new QHBoxLayout(holder);
        hl->setContentsMargins(10, 6, 14, 6);
        hl->addWidget(e);
        grid->addWidget(holder, row, 1, 1, columns);
        return e;
    };
    auto text_of = [&](const char* key) {
        const auto& v = settings_[key];
        // A value of another type in the settings file, such as a number for "url", shows as an
        // empty field; get() would throw on it.
        return v.is_string() ? v.get<std::string>() : std::string();
    };
    url_ = add_row(0, "Server URL", text_of("url"), 2);
    token_ = add_row(1, "Bridge token", text_of("token"), 2);
    token_->setEchoMode(QLineEdit::Password);
    // Every character shown as a bullet, whatever the style would draw.
    token_->setStyleSheet(entry_style + " QLineEdit { lineedit-password-character: 8226; }");
    path_ = add_row(2, "MetaTrader 5 terminal", text_of("mt5_path"), 1);
    detect_ = new QPushButton("Auto-detect MT5", box);
    detect_->setFont(ui_font(9, true));
    detect_->setFlat(true);
    detect_->setStyleSheet(QString("QPushButton { background: %1; color: white; border: none; padding: 4px 10px; }").arg(ACCENT));
    auto* bh = new QWidget(box);
    auto* bl = new QHBoxLayout(bh);
    bl->setContentsMargins(0, 0, 14, 0);
    bl->addWidget(detect_);
    grid->addWidget(bh, 2, 2);
    autostart_ = new QCheckBox("Start automatically with Windows", box);
    autostart_->setFont(ui_font(10));
    autostart_->setStyleSheet(QString("QCheckBox { color: %1; background: %2; }"
                                      "QCheckBox::indicator { background: %3; border: 1px solid %4; width: 12px; height: 12px; }"
                                      "QCheckBox::indicator:checked { background: %5; }")
                                  .arg(INK, CARD, BG, LINE, ACCENT));
    // The type is tested first because get<bool>() throws on a value that is not a boolean, such
    // as the string "yes".
    autostart_->setChecked(settings_["autostart"].is_boolean() && settings_["autostart"].get<bool>());
    auto* ch = new QWidget(box);
    auto* cl = new QHBoxLayout(ch);
    cl->setContentsMargins(14, 8, 0, 12);
    cl->addWidget(autostart_);
    grid->addWidget(ch, 3, 0, 1, 3);
    outer->addWidget(box);
    outer->addSpacing(12);

    // Buttons.
    auto* buttons = new QHBoxLayout;
    start_ = new QPushButton("Start agent", this);
    start_->setFont(ui_font(11, true));
    start_->setFlat(true);
    start_->setCursor(Qt::PointingHandCursor);
    set_start_look(false);
    open_logs_ = new QPushButton("Open log folder", this);
    open_logs_->setFont(ui_font(9));
    open_logs_->setFlat(true);
    open_logs_->setCursor(Qt::PointingHandCursor);
    open_logs_->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: none; padding: 6px 12px; }").arg(CARD, INK));
    buttons->addWidget(start_);
    buttons->addStretch(1);
    buttons->addWidget(open_logs_);
    outer->addLayout(buttons);
    outer->addSpacing(12);

    outer->addWidget(label("Activity log", MUTED, ui_font(9), this));
    outer->addSpacing(4);
    log_ = new QPlainTextEdit(this);
    log_->setReadOnly(true);
    log_->setFont(mono_font(9));
    log_->setLineWrapMode(QPlainTextEdit::NoWrap);
    log_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log_->setStyleSheet(QString("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; padding: 6px; }")
                            .arg(CARD, MUTED, LINE));
    log_->setMinimumHeight(QFontMetrics(log_->font()).lineSpacing() * 4);
    // The only stretching item in the column, so extra window height goes to the log.
    outer->addWidget(log_, 1);

    connect(detect_, &QPushButton::clicked, this, &AgentApp::auto_detect);
    connect(start_, &QPushButton::clicked, this, &AgentApp::start_stop);
    // clicked, unlike toggled, is not emitted by setChecked(), so setting the box from code does
    // not rewrite the settings or the autostart entry.
    connect(autostart_, &QCheckBox::clicked, this, &AgentApp::on_autostart);
    connect(open_logs_, &QPushButton::clicked, this, &AgentApp::open_log_folder);
}

// Changes the look only; callers switch agent_ themselves. The disabled colour shows while
// start_stop() waits for a detection.
void AgentApp::set_start_look(bool running) {
    start_->setText(running ? "Stop agent" : "Start agent");
    start_->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: none; padding: 6px 18px; }"
                                  "QPushButton:disabled { background: %3; }")
                              .arg(running ? BAD : GOOD, running ? "white" : GOOD_INK, MUTED));
}

// The message is passed as an argument, not as the format string, so braces in a path or an error
// text are printed as they are.
void AgentApp::log(const std::string& message) { utils::get_logger("agent")->info("{}", message); }

QString AgentApp::status_text() const { return status_->text(); }
QString AgentApp::account_text() const { return account_->text(); }
QString AgentApp::log_text() const { return log_->toPlainText(); }

void AgentApp::launch() {
    splash_ = new Splash(QString::fromStdString(options_.assets.string()), options_.schedule);
    splash_->show();
    // The window is the context, so show_main() is not called if the window is destroyed during
    // the splash.
    options_.schedule(options_.splash_ms, this, [this] { show_main(); });
    // The first pass runs at once and starts the chain, so queued log lines are already drained
    // while the splash shows.
    poll();
}

void AgentApp::show_main() {
    if (splash_) {
        splash_->close();
        splash_->deleteLater();
        splash_ = nullptr;
    }
    show();
    if (options_.autostart && !agent_)
        options_.schedule(AgentAppOptions::AUTOSTART_DELAY_MS, this, [this] {
            // Tested again because the user may have pressed Start during the delay, and
            // start_stop() is a toggle that would then stop the agent.
            if (!agent_) start_stop();
        });
}

void AgentApp::auto_detect() {
    status_->setText(QString::fromUtf8("Looking for MetaTrader 5\u2026"));
    // The search runs off the window thread so that the window keeps responding. The thread
    // co-owns the queue, so it can deliver its result even after the window is gone; the guard is
    // tested only inside the task, on the window thread.
    std::thread([queue = queue_, guard = QPointer<AgentApp>(this), detect = options_.detect] {
        const std::string path = run_detection(detect);
        queue->push([guard, path] {
            if (guard) guard->detect_done(path);
        });
    }).detach();
}

// Runs on a detached thread, where an exception that got out would end the process. An error
// therefore becomes an empty path, which both callers treat as nothing found.
std::string AgentApp::run_detection(const std::function<std::string()>& detect) {
    try {
        return detect();
    } catch (const std::exception& e) {
        utils::get_logger("agent")->info("detection error: {}", e.what());
    }
    return {};
}

void AgentApp::detect_done(const std::string& path) {
    if (!path.empty()) {
        path_->setText(QString::fromStdString(path));
        status_->setText(QString::fromStdString("Found MetaTrader 5: " + path));
        log("auto-detected terminal: " + path);
    } else {
        status_->setText(QString::fromUtf8("No MetaTrader 5 found \u2014 open MT5 and log in, then press Auto-detect."));
        log("no MetaTrader 5 terminal found");
    }
}

// Acts as a toggle on agent_. A start needs a token; with a path in the field it goes straight to
// start_agent(), and without one a background search comes first and start_after_detect() carries
// on from there.
void AgentApp::start_stop() {
    if (agent_) {
        agent_->stop();
        // Gives up the window's share only; the agent's thread keeps the object alive until run()
        // has returned.
        agent_.reset();
        set_start_look(false);
        dot_->set_color(QColor(MUTED));
        status_->setText("Stopped");
        log("agent stopped");
        return;
    }
    const std::string token = trimmed(token_->text());
    if (token.empty()) {
        status_->setText("Bridge token is missing.");
        return;
    }
    const std::string path = trimmed(path_->text());
    if (!path.empty()) {
        start_agent(token, path);
        return;
    }
    // Blocks further presses until start_after_detect() enables the button again, whether or not a
    // terminal was found.
    start_->setEnabled(false);
    status_->setText(QString::fromUtf8("Detecting MetaTrader 5\u2026"));
    log("detecting MetaTrader 5\u2026");
    // The token is captured as it was at the press, so edits made during the search do not affect
    // this start. The server URL, by contrast, is read later, in start_agent().
    std::thread([queue = queue_, guard = QPointer<AgentApp>(this), detect = options_.detect, token] {
        const std::string found = run_detection(detect);
        queue->push([guard, token, found] {
            if (guard) guard->start_after_detect(token, found);
        });
    }).detach();
}

void AgentApp::start_after_detect(const std::string& token, const std::string& path) {
    start_->setEnabled(true);
    if (!path.empty()) {
        // The found path goes into the field, so the next start uses it without another search.
        path_->setText(QString::fromStdString(path));
        log("auto-detected terminal: " + path);
        start_agent(token, path);
    } else {
        status_->setText(QString::fromUtf8("MetaTrader 5 not found \u2014 open MT5 and press Auto-detect first."));
        log("no MetaTrader 5 terminal found");
    }
}

void AgentApp::start_agent(const std::string& token, const std::string& path) {
    // A second press while a start-time detection ran may already have started one.
    if (agent_) return;
    std::string url = trimmed(url_->text());
    // An emptied URL field falls back to the built-in address, and that address is what gets
    // saved.
    if (url.empty()) url = DEFAULT_URL;
    settings_["url"] = url;
    settings_["token"] = token;
    settings_["mt5_path"] = path;
    // The only place where the three text fields are copied into settings_, so they are remembered
    // from a start and not from typing.
    save_settings(settings_path(), settings_);

    terminal::InitializeArgs init;
    init.path = path;
    AgentOptions opts;
    opts.terminal = options_.terminal;
    agent_ = std::make_shared<BridgeAgent>(url, token, init, opts);
    // Raised before the thread exists, so running_agent_threads() cannot miss one that is just
    // starting.
    ++g_agent_threads;
    // The captured shared_ptr lets start_stop() reset agent_ while run() is still winding down.
    std::thread([agent = agent_] {
        try {
            agent->run();
        } catch (const std::exception& e) {
            utils::get_logger("agent")->error("agent ended: {}", e.what());
        }
        --g_agent_threads;
    }).detach();
    set_start_look(true);
    status_->setText(QString::fromUtf8("Connecting\u2026"));
    log("starting agent \u2192 " + url);
}

void AgentApp::poll() {
    // Tasks go first, so an agent started by a finished detection has its state shown in this same
    // pass.
    for (auto& task : queue_->take_all()) task();
    if (!agent_) {
        // Without an agent only the dot is reset; the status line keeps its last message, such as
        // "Stopped" or the missing-token notice.
        dot_->set_color(QColor(MUTED));
    } else {
        try {
            const std::string st = agent_->status_text();
            // A live connection is tested first and wins over whatever the status text says.
            if (agent_->connected()) {
                dot_->set_color(QColor(GOOD));
                status_->setText(QString::fromUtf8("Connected \u2014 trading through your MetaTrader 5"));
            } else if (st == "connecting") {
                dot_->set_color(QColor(AMBER));
                status_->setText(QString::fromUtf8("Connecting to server\u2026"));
            } else if (st.rfind("error", 0) == 0) {
                dot_->set_color(QColor(BAD));
                status_->setText(QString::fromStdString("Reconnecting \u2014 " + agent_->last_error_text()));
            } else {
                dot_->set_color(QColor(MUTED));
            }
            // Until the agent has a non-empty record, the account line keeps what it showed
            // before.
            if (auto acc = agent_->account(); acc && acc->is_object() && !acc->empty())
                account_->setText(QString::fromStdString(account_line(*acc)));
        } catch (const std::exception&) {
            // An odd account record: shown again at the next pass.
        }
    }
    // Reached with or without an agent and after a caught exception; a pass that skipped it would
    // end polling, and with it every queued task and log line.
    poll_timer_->start(POLL_MS);
}

// Updates both the saved flag and the desktop's autostart entry; the entry is what actually starts
// the program at login.
void AgentApp::on_autostart(bool checked) {
    settings_["autostart"] = checked;
    save_settings(settings_path(), settings_);
    set_autostart(checked, options_.program);
    log(std::string("start with Windows ") + (checked ? "enabled" : "disabled"));
}

void AgentApp::open_log_folder() {
    // The desktop's default opener (xdg-open), started directly without a shell.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(app_folder().string())));
}

// Stops the agent without waiting for its thread and saves the checkbox state. agent_ stays set,
// so the destructor calls stop() on it a second time.
void AgentApp::closeEvent(QCloseEvent* e) {
    if (agent_) agent_->stop();
    settings_["autostart"] = autostart_->isChecked();
    save_settings(settings_path(), settings_);
    // No pass should run after this, as the event loop is about to end.
    poll_timer_->stop();
    e->accept();
    QApplication::quit();
}

}  // namespace orvik::agent
