#pragma once
// The e-mail that answers an owner's request: the owner link and the access word, as a
// dark HTML page in the dashboard's colours with a plain-text alternative, marked as an
// automatic reply so that neither our watcher nor other mail systems answer it.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace orvik::mailadmin {

// "rotate": a new link was minted; "status": the link is unchanged.
enum class ReplyKind { rotate, status };
std::string_view to_string(ReplyKind kind);

// Palette.
inline constexpr const char* PAPER = "#0e0f13";
inline constexpr const char* CARD = "#16181e";
inline constexpr const char* LINE = "#252833";
inline constexpr const char* ACCENT = "#5b66ff";
inline constexpr const char* INK = "#eef0f4";
inline constexpr const char* MUTED = "#7d818d";
inline constexpr const char* UP = "#2fbf71";
inline constexpr const char* DEEP = "#0a0b0e";
inline constexpr const char* AMBER = "#e0a83c";
inline constexpr const char* FAINT = "#363a46";

struct RenderedReply {
    std::string subject;
    std::string html;
};

using TimePoint = std::chrono::system_clock::time_point;

// Subject and HTML body; the URL, the word and the issue time (local time of `now`)
// are HTML-escaped.
RenderedReply render_reply(ReplyKind kind, const std::string& url, const std::string& word,
                           TimePoint now = std::chrono::system_clock::now());

// The plain-text instruction line for the kind.
std::string_view word_instructions(ReplyKind kind);

// The whole message in its wire form (line feeds), from and to `recipient`.
std::string build_reply_message(ReplyKind kind, const std::string& url, const std::string& word,
                                const std::string& recipient, TimePoint now = std::chrono::system_clock::now());

}  // namespace orvik::mailadmin
