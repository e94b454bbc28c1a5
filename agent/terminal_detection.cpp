#include "agent/terminal_detection.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>

namespace orvik::agent {

namespace fs = std::filesystem;

namespace {

constexpr const char* TERMINAL_EXE = "terminal64.exe";

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The last component of a Unix or Windows path.
std::string base_name(const std::string& path) {
    const auto cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool names_terminal(const std::string& path) { return lower(base_name(path)) == TERMINAL_EXE; }

// `*`-only wildcard match, both sides already case-folded.
bool wildcard_match(const std::string& pattern, const std::string& name) {
    std::size_t p = 0, n = 0, star = std::string::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::string read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : text) {
        if (c == '\0') {
            parts.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(std::move(cur));
    return parts;
}

// The path of a mapped terminal64.exe in /proc/<pid>/maps: Wine maps the program's file
// itself, so this is where it really lies whatever the command line says.
std::string mapped_terminal(const fs::path& maps_file) {
    std::istringstream lines(read_whole(maps_file));
    std::string line;
    while (std::getline(lines, line)) {
        // address perms offset dev inode   pathname (which may hold blanks)
        std::istringstream fields(line);
        std::string skip;
        for (int i = 0; i < 5 && (fields >> skip); ++i) {
        }
        std::string path;
        std::getline(fields, path);
        const auto start = path.find_first_not_of(' ');
        if (start == std::string::npos) continue;
        path = path.substr(start);
        if (path.empty() || path[0] != '/') continue;
        if (names_terminal(path)) return path;
    }
    return {};
}

std::string environ_value(const std::vector<std::string>& environ, const std::string& name) {
    const std::string key = name + "=";
    for (const auto& entry : environ) {
        if (entry.rfind(key, 0) == 0) return entry.substr(key.size());
    }
    return {};
}

// A Wine process's prefix: its WINEPREFIX, else its HOME's .wine, else the first known.
fs::path process_prefix(const std::vector<std::string>& environ, const DetectionPlaces& places) {
    if (auto p = environ_value(environ, "WINEPREFIX"); !p.empty()) return p;
    if (auto home = environ_value(environ, "HOME"); !home.empty()) return fs::path(home) / ".wine";
    return places.wine_prefixes.empty() ? fs::path() : places.wine_prefixes.front();
}

void append_unique(std::vector<std::string>& out, std::set<std::string>& seen, const fs::path& p) {
    if (seen.insert(p.string()).second) out.push_back(p.string());
}

std::vector<std::string> split_levels(const std::string& relative) {
    std::vector<std::string> levels;
    std::string cur;
    for (char c : relative) {
        if (c == '\\' || c == '/') {
            if (!cur.empty()) levels.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) levels.push_back(std::move(cur));
    return levels;
}

}  // namespace

DetectionPlaces DetectionPlaces::from_environment() {
    DetectionPlaces places;
    auto add = [&places](const fs::path& p) {
        if (!p.empty() && std::find(places.wine_prefixes.begin(), places.wine_prefixes.end(), p) ==
                              places.wine_prefixes.end())
            places.wine_prefixes.push_back(p);
    };
    if (const char* prefix = std::getenv("WINEPREFIX"); prefix && *prefix) add(prefix);
    if (const char* home = std::getenv("HOME"); home && *home) add(fs::path(home) / ".wine");
    if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata) places.appdata = appdata;
    return places;
}

std::vector<fs::path> expand_pattern(const fs::path& base, const std::vector<std::string>& levels) {
    std::vector<fs::path> current{base};
    for (const auto& level : levels) {
        const std::string pattern = lower(level);
        const bool wild = pattern.find('*') != std::string::npos;
        std::vector<fs::path> next;
        for (const auto& dir : current) {
            std::error_code ec;
            fs::directory_iterator it(dir, ec);
            if (ec) continue;
            std::vector<std::pair<std::string, fs::path>> hits;
            for (const auto& entry : it) {
                const std::string name = entry.path().filename().string();
                if (wild && pattern[0] == '*' && !name.empty() && name[0] == '.') continue;
                if (wildcard_match(pattern, lower(name))) hits.emplace_back(lower(name), entry.path());
            }
            std::sort(hits.begin(), hits.end());
            for (auto& hit : hits) next.push_back(std::move(hit.second));
        }
        current = std::move(next);
        if (current.empty()) break;
    }
    return current;
}

std::string wine_unix_path(const std::string& windows_path, const fs::path& prefix) {
    if (prefix.empty() || windows_path.size() < 3 || !std::isalpha(static_cast<unsigned char>(windows_path[0])) ||
        windows_path[1] != ':' || (windows_path[2] != '\\' && windows_path[2] != '/'))
        return {};
    const char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(windows_path[0])));
    fs::path root;
    if (drive == 'c') {
        root = prefix / "drive_c";
    } else {
        // dosdevices/<x>: is a link to the drive's folder, relative to dosdevices.
        std::error_code ec;
        const fs::path link = prefix / "dosdevices" / (std::string(1, drive) + ":");
        const fs::path target = fs::read_symlink(link, ec);
        if (ec) return {};
        root = (target.is_absolute() ? target : (prefix / "dosdevices" / target)).lexically_normal();
    }
    fs::path out = root;
    for (const auto& level : split_levels(windows_path.substr(3))) out /= level;
    return out.string();
}

std::vector<std::string> running_terminals(const DetectionPlaces& places) {
    std::vector<std::pair<long, std::string>> found;
    std::error_code ec;
    fs::directory_iterator it(places.proc_root, ec);
    if (ec) return {};
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
            continue;
        const auto args = split_nul(read_whole(entry.path() / "cmdline"));
        // Wine shows the Windows program as the command (its loader may come first).
        auto arg = std::find_if(args.begin(), args.end(), names_terminal);
        if (arg == args.end()) continue;
        std::string path = mapped_terminal(entry.path() / "maps");
        if (path.empty() && !arg->empty() && arg->front() == '/') path = *arg;
        if (path.empty()) {
            const auto environ = split_nul(read_whole(entry.path() / "environ"));
            path = wine_unix_path(*arg, process_prefix(environ, places));
        }
        if (!path.empty()) found.emplace_back(std::strtol(name.c_str(), nullptr, 10), path);
    }
    // Oldest process first: the terminal the user started first is the likelier choice.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

std::vector<std::string> install_folder_terminals(const DetectionPlaces& places) {
    // The install folders a terminal's setup offers, as found on Windows machines.
    static const char* const PATTERNS[] = {
        R"(Program Files\MetaTrader 5\terminal64.exe)",
        R"(Program Files (x86)\MetaTrader 5\terminal64.exe)",
        R"(Program Files\MetaTrader 5*\terminal64.exe)",
        R"(Program Files (x86)\MetaTrader 5*\terminal64.exe)",
        R"(Program Files\*\MetaTrader 5*\terminal64.exe)",
        R"(Program Files\*\*MT5*\terminal64.exe)",
        R"(Program Files\*\*MetaTrader*\terminal64.exe)",
        R"(Program Files (x86)\*\*MetaTrader*\terminal64.exe)",
    };
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const char* pattern : PATTERNS) {
        for (const auto& prefix : places.wine_prefixes) {
            for (const auto& p : expand_pattern(prefix / "drive_c", split_levels(pattern))) append_unique(out, seen, p);
        }
    }
    return out;
}

std::vector<std::string> data_folder_terminals(const DetectionPlaces& places) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    const std::vector<std::string> tail{"MetaQuotes", "Terminal", "*", TERMINAL_EXE};
    for (const auto& prefix : places.wine_prefixes) {
        // Wine's user folders: AppData\Roaming since Wine 7, "Application Data" before.
        for (const char* roaming : {R"(users\*\AppData\Roaming)", R"(users\*\Application Data)"}) {
            auto levels = split_levels(roaming);
            levels.insert(levels.end(), tail.begin(), tail.end());
            for (const auto& p : expand_pattern(prefix / "drive_c", levels)) append_unique(out, seen, p);
        }
    }
    if (!places.appdata.empty()) {
        for (const auto& p : expand_pattern(places.appdata, tail)) append_unique(out, seen, p);
    }
    return out;
}

std::vector<std::string> detect_terminals(const DetectionPlaces& places) {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const auto& source : {running_terminals(places), install_folder_terminals(places),
                               data_folder_terminals(places)}) {
        for (const auto& path : source) {
            if (path.empty() || seen.count(path)) continue;
            std::error_code ec;
            if (!fs::is_regular_file(path, ec)) continue;
            seen.insert(path);
            kept.push_back(path);
        }
    }
    return kept;
}

std::vector<std::string> detect_terminals() { return detect_terminals(DetectionPlaces::from_environment()); }

std::string detect_primary(const DetectionPlaces& places) {
    auto all = detect_terminals(places);
    return all.empty() ? std::string() : all.front();
}

std::string detect_primary() { return detect_primary(DetectionPlaces::from_environment()); }

}  // namespace orvik::agent
