#pragma once
// What the mail watcher needs from one incoming message: who sent it, to whom, its
// subject as written on the wire, whether it is one of our own replies, and the text
// of its body. Parsing never fails: a damaged message gives whatever could be read
// from it (often nothing, so it is ignored as not coming from the owner).
#include <string>
#include <string_view>
#include <vector>

namespace orvik::mailadmin {

// The marker header every reply carries; a message bearing it is never answered.
inline constexpr const char* AUTO_REPLY_HEADER = "X-Orvik-Bot-Auto";

struct MailMessage {
    std::vector<std::string> senders;     // address parts of From, trimmed, lower-cased
    std::vector<std::string> recipients;  // the same for To, then Cc
    std::string raw_subject;              // first Subject, encoded-words left as they are
    bool auto_reply = false;              // the marker header holds "1"
    std::string body_text;                // text parts, decoded to UTF-8, joined by line feeds
};

MailMessage parse_mail(std::string_view bytes);

// True when `word` occurs in `text`, in any letter case, with neither a letter, a digit
// nor an underscore directly before or after it. An empty word never matches.
bool contains_whole_word(std::string_view text, std::string_view word);

}  // namespace orvik::mailadmin
