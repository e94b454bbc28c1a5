/*
 * Reads one raw message through GMime into a MailMessage and searches text for a whole word.
 * parse_mail makes a single pass over the headers, then body_text walks the MIME tree, with
 * part_text and to_utf8 turning leaf parts into UTF-8. Objects created here sit in GPtr and are
 * released on return; what the GMime getters hand out is borrowed from them. contains_whole_word
 * searches bytes and decodes just the characters on either side of a match.
 */
#include "mailadmin/mail_message.h"

#include "mailadmin/gmime_support.h"
#include "utils/text.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <optional>

namespace orvik::mailadmin {

namespace {

using detail::GPtr;

// A raw header value as GMime keeps it: with its leading blank, folds and final line
// break. Folding line breaks are taken out (the blank after them stays).
std::string unfolded(const char* raw) {
    std::string out;
    for (const char* p = raw ? raw : ""; *p; ++p) {
        if (*p != '\r' && *p != '\n') out.push_back(*p);
    }
    return utils::trimmed(out);
}

// Flattens the list in order, replacing a group by its members at whatever depth; entries without
// an address are dropped. Order matters, since the watcher compares the first sender.
void append_addresses(InternetAddressList* list, std::vector<std::string>& out) {
    if (!list) return;
    const int n = internet_address_list_length(list);
    for (int i = 0; i < n; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            append_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
        } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
            std::string a = utils::ascii_lower(utils::trimmed(addr ? addr : ""));
            if (!a.empty()) out.push_back(std::move(a));
        }
    }
}

void append_header_addresses(GMimeHeader* header, std::vector<std::string>& out) {
    // The parser returns a list we own, or null, which append_addresses accepts. Results are
    // appended, so a repeated header adds to the earlier ones.
    GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, unfolded(g_mime_header_get_raw_value(header)).c_str()));
    append_addresses(list.get(), out);
}

bool name_is(GMimeHeader* header, const char* name) {
    const char* n = g_mime_header_get_name(header);
    return n && g_ascii_strcasecmp(n, name) == 0;
}

// `bytes` in `charset`, as UTF-8; bytes that do not decode become U+FFFD. Nothing when
// the character set is unknown.
std::optional<std::string> to_utf8(const std::string& bytes, const std::string& charset) {
    iconv_t cd = g_mime_iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    // iconv takes a non-const pointer, hence the copy.
    std::string in = bytes;
    char* inp = in.data();
    size_t inleft = in.size();
    char buffer[4096];
    for (;;) {
        char* outp = buffer;
        size_t outleft = sizeof buffer;
        // A null input pointer once nothing is left resets the converter; empty input takes this
        // path and gives an empty string.
        size_t r = iconv(cd, inleft ? &inp : nullptr, &inleft, &outp, &outleft);
        out.append(buffer, static_cast<size_t>(outp - buffer));
        if (r != static_cast<size_t>(-1)) {
            if (inleft == 0) {
                // Flush any shift state.
                outp = buffer;
                outleft = sizeof buffer;
                iconv(cd, nullptr, nullptr, &outp, &outleft);
                out.append(buffer, static_cast<size_t>(outp - buffer));
                break;
            }
            continue;
        }
        // The buffer is full and already appended; inp and inleft stand where the next round
        // resumes.
        if (errno == E2BIG) continue;
        // Bad or cut-off input costs one byte, then decoding resumes at the next: in UTF-8, "a",
        // 0xFF, "b" becomes "a", U+FFFD, "b".
        if (errno == EILSEQ || errno == EINVAL) {
            out += "\xEF\xBF\xBD";
            ++inp;
            --inleft;
            if (inleft == 0) break;
            continue;
        }
        g_mime_iconv_close(cd);
        return std::nullopt;
    }
    g_mime_iconv_close(cd);
    return out;
}

// A leaf part's content, decoded from its transfer encoding and its character set.
std::optional<std::string> part_text(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    std::string bytes;
    if (content) {
        bytes = detail::capture_stream([&](GMimeStream* s) { g_mime_data_wrapper_write_to_stream(content, s); });
    }
    const char* cs = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    // Without a charset the bytes are read as UTF-8, which covers plain ASCII as well. An unknown
    // charset yields nothing, and both callers then leave the part out.
    std::string charset = cs && *cs ? utils::trimmed(cs) : std::string("utf-8");
    return to_utf8(bytes, charset);
}

bool is_text_type(GMimeObject* object) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (!type) return false;
    const char* media = g_mime_content_type_get_media_type(type);
    const char* sub = g_mime_content_type_get_media_subtype(type);
    if (!media || !sub || g_ascii_strcasecmp(media, "text") != 0) return false;
    return g_ascii_strcasecmp(sub, "plain") == 0 || g_ascii_strcasecmp(sub, "html") == 0;
}

// Every text/plain and text/html part at every depth, in document order; a forwarded
// message inside counts as part of the tree.
void collect_texts(GMimeObject* object, std::vector<std::string>& out) {
    if (!object) return;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        const int n = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < n; ++i) collect_texts(g_mime_multipart_get_part(multipart, i), out);
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner) collect_texts(g_mime_message_get_mime_part(inner), out);
    } else if (GMIME_IS_PART(object) && is_text_type(object)) {
        if (auto text = part_text(GMIME_PART(object))) out.push_back(std::move(*text));
    }
}

// Parts are joined with a line feed so words at the seam can't run together. HTML keeps its tags;
// a word in "<b>apple</b>" still has non-word characters on both sides.
std::string body_text(GMimeMessage* message) {
    GMimeObject* top = g_mime_message_get_mime_part(message);
    std::vector<std::string> texts;
    if (top && GMIME_IS_PART(top)) {
        // A single-part message: its body whatever its type.
        if (auto text = part_text(GMIME_PART(top))) texts.push_back(std::move(*text));
    } else {
        collect_texts(top, texts);
    }
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) joined.push_back('\n');
        joined += texts[i];
    }
    return joined;
}

// The code point that starts at `p` (at most `n` bytes), or nothing for a byte that
// does not start valid UTF-8.
std::optional<gunichar> code_point_at(const char* p, std::size_t n) {
    gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(n));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return std::nullopt;
    return c;
}

// No character, or a byte that doesn't decode, counts as a boundary. Letters outside ASCII are
// word characters too, so "éapple" doesn't hold the word "apple".
bool is_word_char(std::optional<gunichar> c) { return c && (*c == '_' || g_unichar_isalnum(*c)); }

// The code point that ends just before `end`.
std::optional<gunichar> code_point_before(std::string_view text, std::size_t end) {
    // `end` must be above zero, as the loop steps back before it tests.
    std::size_t start = end;
    // Back over continuation bytes, at most three.
    do {
        --start;
    } while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80);
    auto c = code_point_at(text.data() + start, end - start);
    // The decoded length must cover the whole span: for 'a' followed by a stray 0x80 the span is 2
    // bytes but 'a' takes 1, so no character ends here.
    if (!c || static_cast<std::size_t>(g_unichar_to_utf8(*c, nullptr)) != end - start) return std::nullopt;
    return c;
}

}  // namespace

MailMessage parse_mail(std::string_view bytes) {
    detail::ensure_gmime();
    MailMessage mail;
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    // A message GMime can't build leaves the fields at their defaults; with no sender the watcher
    // ignores it.
    if (!message) return mail;

    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message.get()));
    const int count = headers ? g_mime_header_list_get_count(headers) : 0;
    bool have_subject = false;
    // Held apart so To addresses come first even when Cc precedes To in the headers.
    std::vector<std::string> cc;
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        if (name_is(header, "From")) {
            append_header_addresses(header, mail.senders);
        } else if (name_is(header, "To")) {
            append_header_addresses(header, mail.recipients);
        } else if (name_is(header, "Cc")) {
            append_header_addresses(header, cc);
        } else if (name_is(header, "Subject") && !have_subject) {
            mail.raw_subject = unfolded(g_mime_header_get_raw_value(header));
            have_subject = true;
        } else if (name_is(header, AUTO_REPLY_HEADER)) {
            // One marker holding "1" is enough; a later one with another value doesn't clear the
            // flag.
            if (utils::trimmed(g_mime_header_get_raw_value(header) ? g_mime_header_get_raw_value(header) : "") == "1") {
                mail.auto_reply = true;
            }
        }
    }
    mail.recipients.insert(mail.recipients.end(), cc.begin(), cc.end());
    mail.body_text = body_text(message.get());
    return mail;
}

bool contains_whole_word(std::string_view text, std::string_view word) {
    if (word.empty() || word.size() > text.size()) return false;
    const std::string needle = utils::ascii_lower(std::string(word));
    const std::string hay = utils::ascii_lower(std::string(text));
    // With "apple" in "pineapple apple", the hit at 4 follows an 'e' and is passed over; the one
    // at 10 follows a blank and ends the text, so it counts. The search resumes one byte on, so
    // overlapping hits aren't missed.
    for (std::size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) {
        const std::size_t end = pos + needle.size();
        if (pos > 0 && is_word_char(code_point_before(hay, pos))) continue;
        if (end < hay.size() && is_word_char(code_point_at(hay.data() + end, hay.size() - end))) continue;
        return true;
    }
    return false;
}

}  // namespace orvik::mailadmin
