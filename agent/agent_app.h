#pragma once
// The desktop agent's window: settings, start/stop of the bridge agent, a status dot
// and lines polled twice a second, and the "agent" log channel mirrored in a pane.
// Only the window thread touches widgets; detections, the agent and log records from
// other threads reach it through a task queue that the poll drains.
#include "agent/bridge_agent.h"

#include <QColor>
#include <QWidget>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace orvik::agent {

// Work from background threads for the window thread, many producers, one consumer.
class TaskQueue {
public:
    void push(std::function<void()> task);
    std::deque<std::function<void()>> take_all();

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

// The "agent" channel into the queue as "HH:MM:SS | LEVEL | message\n" lines that the
// window thread appends to `pane`.
void attach_window_log(std::shared_ptr<TaskQueue> queue, QPlainTextEdit* pane);

class StatusDot : public QWidget {
public:
    explicit StatusDot(QWidget* parent = nullptr);
    void set_color(const QColor& c);
    QColor color() const { return color_; }

protected:
    void paintEvent(class QPaintEvent*) override;

private:
    QColor color_;
};

// Runs `task` on the window thread `ms` from now, unless `context` is gone by then.
// The window's timed steps (splash progress, the splash's end, the delayed autostart) go
// through one, so tests can move time on by hand.
using Scheduler = std::function<void(int ms, QObject* context, std::function<void()> task)>;
// Qt's single-shot timers.
Scheduler qt_scheduler();

class Splash : public QWidget {
public:
    static constexpr int STEPS = 24;
    static constexpr int STEP_MS = 70;

    Splash(const QString& assets, Scheduler schedule);
    int progress() const;

private:
    void step();

    QProgressBar* bar_;
    Scheduler schedule_;
};

struct AgentAppOptions {
    static constexpr int AUTOSTART_DELAY_MS = 400;  // after the main window shows

    bool autostart = false;
    std::filesystem::path assets;    // folder with icon.ico and splash.png
    std::filesystem::path program;   // this executable, for the autostart entry
    TerminalSource terminal;         // where the agent gets its terminal; none: the system's
    int splash_ms = 2500;
    Scheduler schedule;                  // none: qt_scheduler()
    std::function<std::string()> detect;  // the terminal search; none: detect_primary()
};

class AgentApp : public QWidget {
public:
    explicit AgentApp(AgentAppOptions options);
    ~AgentApp() override;

    // Splash now, the window after the splash time, polling from now on.
    void launch();

    // What the window shows, for the desktop tests.
    QPushButton* start_button() const { return start_; }
    QPushButton* detect_button() const { return detect_; }
    QCheckBox* autostart_box() const { return autostart_; }
    QLineEdit* url_entry() const { return url_; }
    QLineEdit* token_entry() const { return token_; }
    QLineEdit* path_entry() const { return path_; }
    QString status_text() const;
    QString account_text() const;
    QColor dot_color() const { return dot_->color(); }
    QString log_text() const;
    bool has_agent() const { return agent_ != nullptr; }
    // The splash while it shows; none once the main window took over.
    const Splash* splash() const { return splash_; }

protected:
    void closeEvent(class QCloseEvent* e) override;

private:
    void build();
    void show_main();
    void poll();
    void start_stop();
    void auto_detect();
    void detect_done(const std::string& path);
    void start_after_detect(const std::string& token, const std::string& path);
    void start_agent(const std::string& token, const std::string& path);
    void on_autostart(bool checked);
    void open_log_folder();
    void set_start_look(bool running);
    void log(const std::string& message);
    // The terminal search for a background thread; a failure is logged and finds nothing.
    static std::string run_detection(const std::function<std::string()>& detect);

    AgentAppOptions options_;
    terminal::Json settings_;
    std::shared_ptr<TaskQueue> queue_;
    std::shared_ptr<BridgeAgent> agent_;
    Splash* splash_ = nullptr;
    QTimer* poll_timer_;

    QLabel* status_;
    QLabel* account_;
    StatusDot* dot_;
    QLineEdit* url_;
    QLineEdit* token_;
    QLineEdit* path_;
    QPushButton* detect_;
    QCheckBox* autostart_;
    QPushButton* start_;
    QPushButton* open_logs_;
    QPlainTextEdit* log_;
};

// Agent threads still winding down after stop(); the program waits for them briefly
// before it ends.
int running_agent_threads();

}  // namespace orvik::agent
