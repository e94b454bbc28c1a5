#pragma once
// Finds the MetaTrader 5 terminals (terminal64.exe) on this machine without asking the
// user, best candidates first, so the agent can hand the terminal library a path.
//
// On Linux the terminals run under Wine, so the places to look are:
//   1. running terminals: processes in /proc whose command line names terminal64.exe,
//      located through Wine's mapping of the executable (or its Windows path turned
//      into the prefix's folder);
//   2. (Windows uninstall entries: no counterpart here);
//   3. the usual install folders under each prefix's drive_c;
//   4. the terminal data folders under each prefix's user AppData, and under $APPDATA
//      when it is set.
// On Windows the same four sources as Windows has them: PowerShell's list of running
// terminal64 processes (20 s at most), the registry's uninstall entries that mention
// MetaTrader or MT5, the install folders under C:\ and the data folders under %APPDATA%.
// The result keeps the first spelling of each path, drops paths that are not existing
// files and never fails: a source that cannot be read adds nothing. Nothing is cached.
#include <filesystem>
#include <string>
#include <vector>

namespace orvik::agent {

// Where detection looks; tests point it at a fake /proc and a fake folder tree.
struct DetectionPlaces {
    std::filesystem::path proc_root = "/proc";
    // Wine prefixes to search, in order (WINEPREFIX first, then ~/.wine).
    std::vector<std::filesystem::path> wine_prefixes;
    // The APPDATA folder when the environment names one; empty skips it.
    std::string appdata;

    // From this process's environment: WINEPREFIX, HOME, APPDATA.
    static DetectionPlaces from_environment();
};

// Every terminal found, ordered and without duplicates (exact text comparison).
std::vector<std::string> detect_terminals();
std::vector<std::string> detect_terminals(const DetectionPlaces& places);
// The first of detect_terminals, or empty text.
std::string detect_primary();
std::string detect_primary(const DetectionPlaces& places);

// The sources on their own, each in its own order (not yet merged or checked on disk).
std::vector<std::string> running_terminals(const DetectionPlaces& places);
std::vector<std::string> install_folder_terminals(const DetectionPlaces& places);
std::vector<std::string> data_folder_terminals(const DetectionPlaces& places);

// Expands a path pattern whose levels may hold `*` (any run of characters within one
// level), matching names without regard to case as Windows does. Matches of one level
// come in Windows' listing order (case-folded name order); a `*` at the start of a
// level does not match names starting with a dot.
std::vector<std::filesystem::path> expand_pattern(const std::filesystem::path& base,
                                                  const std::vector<std::string>& levels);

// A Windows path of a Wine process ("C:\Program Files\x.exe") as a path of this
// machine under `prefix`: drive C is the prefix's drive_c, other drives follow the
// prefix's dosdevices links. Empty when the text is no drive path or the drive unknown.
std::string wine_unix_path(const std::string& windows_path, const std::filesystem::path& prefix);

}  // namespace orvik::agent
