/*
 * Turns a link and an access word into a complete mail message, ready for a submission program to
 * read. The reply kind selects one of two fixed sets of texts; render_reply wraps them and the two
 * values in an HTML page, and build_reply_message puts that page beside a plain-text version, adds
 * the headers and returns the encoded message as a string. One time point, handed in by the
 * caller, feeds the issued line, the Date header and the message identifier. Nothing is sent from
 * here.
 */
#include "mailadmin/reply_mail.h"

#include "mailadmin/gmime_support.h"
#include "mailadmin/mail_message.h"
#include "utils/crypto.h"
#include "utils/text.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>

namespace orvik::mailadmin {

namespace {

using detail::GPtr;

// Apart from the subject, which becomes a header, these strings go into the HTML page without
// escaping, so they must already be valid HTML text. The instructions are the exception: they go
// into the plain-text part, where an entity such as &gt; would show up literally.
struct KindTexts {
    const char* subject;
    const char* status_badge;
    const char* status_badge_colour;
    const char* title;
    const char* lead;
    const char* word_badge;
    const char* word_badge_colour;
    const char* word_hint;
    const char* instructions;
};

// Compares with rotate alone, so a kind added later gets the status texts until it has a table of
// its own. The tables are static, which keeps the returned reference valid for the rest of the
// program.
const KindTexts& texts_for(ReplyKind kind) {
    static const KindTexts rotate{
        "ORVIK BOT // access handshake accepted",
        "rotated · fresh link",
        ACCENT,
        "New owner link is ready",
        "Your old link has been burned. Only the link in this email can open the owner control panel.",
        "next access word",
        UP,
        "MEMORIZE THIS. Your next email must contain it in the subject.",
        "Memorize the access word above. Your next email must contain it in the subject.",
    };
    static const KindTexts status{
        "ORVIK BOT // access link (no rotation)",
        "status · no rotation",
        AMBER,
        "Your link (unchanged)",
        "No access word found in your email, so nothing was rotated. This is your current link.",
        "current access word",
        AMBER,
        "To generate a NEW link, reply with this word in the subject.",
        "To rotate your link, email yourself again with the access word in the subject.",
    };
    return kind == ReplyKind::rotate ? rotate : status;
}

constexpr const char* SANS = "Arial,sans-serif";
// The font name has single quotes because the value ends up inside a double-quoted style
// attribute, which a double quote would close early.
constexpr const char* MONO = "'Courier New',Consolas,monospace";

// Converts to the machine's local zone. localtime_r writes into our own struct, whereas localtime
// would share one buffer between threads.
std::tm local_tm(TimePoint now) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// Both arguments are pasted in as they are, so pass fixed texts and colours here, not values that
// come from outside.
std::string badge(const char* text, const char* background) {
    return std::string("<span style=\"display:inline-block;font-family:") + SANS +
           ";font-size:11px;font-weight:bold;letter-spacing:1px;text-transform:uppercase;color:" + DEEP +
           ";background-color:" + background + ";padding:4px 8px;border-radius:2px;\">" + text + "</span>";
}

// The domain part of the owner address, for message identifiers; anything that is not
// a plain host name gives "localhost".
std::string mail_domain(const std::string& address) {
    auto at = address.rfind('@');
    std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
    if (domain.empty()) return "localhost";
    // The result becomes part of a header, so spaces, angle brackets and line breaks must not get
    // through. One unexpected character discards the whole domain: "my_host" gives "localhost",
    // not "myhost".
    for (char c : domain) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!ok) return "localhost";
    }
    return domain;
}

// Joins milliseconds since the epoch, process id and a 64-bit random number: 1.5 s after the
// epoch, process 42 and random 7 give "1500.42.7@" and the domain. The random part keeps two
// messages of the same millisecond apart.
std::string new_message_id(const std::string& recipient, TimePoint now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::uint64_t random = 0;
    const std::string bytes = utils::random_bytes(sizeof random);
    // Copies exactly 8 bytes, so random_bytes must deliver as many as it was asked for. Byte order
    // does not matter for a random number.
    std::memcpy(&random, bytes.data(), sizeof random);
    return std::to_string(ms) + "." + std::to_string(getpid()) + "." + std::to_string(random) + "@" +
           mail_domain(recipient);
}

// A text part holding `text` as UTF-8 (GMime's own text setter would pick the smallest
// character set that fits, Latin-1 for most European words).
GPtr<GMimeTextPart> text_part(const char* subtype, const std::string& text) {
    // GMime copies the buffer and takes its own references to the stream and the wrapper, so
    // neither `text` nor the local handles need to outlive this call.
    GPtr<GMimeTextPart> part(g_mime_text_part_new_with_subtype(subtype));
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
    GPtr<GMimeDataWrapper> content(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(GMIME_PART(part.get()), content.get());
    // Sets the label without converting anything: `text` must already be UTF-8.
    g_mime_text_part_set_charset(part.get(), "utf-8");
    return part;
}

}  // namespace

std::string_view to_string(ReplyKind kind) { return kind == ReplyKind::rotate ? "rotate" : "status"; }

// The view points at a string literal, so it may be kept.
std::string_view word_instructions(ReplyKind kind) { return texts_for(kind).instructions; }

RenderedReply render_reply(ReplyKind kind, const std::string& url, const std::string& word, TimePoint now) {
    const KindTexts& t = texts_for(kind);
    // The format below gives 19 characters for a four-digit year, 20 with the terminator. A longer
    // format needs a check against this size, because strftime leaves the buffer undefined when
    // the text does not fit.
    char issued[32];
    const std::tm tm = local_tm(now);
    std::strftime(issued, sizeof issued, "%Y-%m-%d %H:%M:%S", &tm);
    // The link appears both as text and inside the quoted href, where a raw quote or ampersand
    // could break the markup. Use u, w and when below, not the raw values.
    const std::string u = utils::html_escape(url);
    const std::string w = utils::html_escape(word);
    const std::string when = utils::html_escape(issued);
    const std::string sans = std::string("font-family:") + SANS + ";";
    const std::string mono = std::string("font-family:") + MONO + ";";

    std::string h;
    h.reserve(6000);
    h += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"></head>\n";
    h += std::string("<body style=\"margin:0;padding:0;background-color:") + PAPER + ";\">\n";
    h += std::string("<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
                     "style=\"background-color:") + PAPER + ";\">\n";
    h += "<tr><td align=\"center\" style=\"padding:32px 16px;\">\n";
    // The width attribute serves mail programs that ignore max-width; the style lets the table
    // shrink on narrow screens.
    h += "<table role=\"presentation\" width=\"560\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
         "style=\"width:100%;max-width:560px;\">\n";

    // Header: logo and tagline.
    h += "<tr><td align=\"center\" style=\"padding-bottom:24px;\">\n";
    h += "<div style=\"" + sans + "font-size:22px;font-weight:bold;letter-spacing:1px;color:" + INK + ";\">Orvik"
         "<span style=\"color:" + ACCENT + ";\">&#9616;</span></div>\n";
    h += "<div style=\"" + sans + "font-size:11px;letter-spacing:3px;color:" + MUTED +
         ";margin-top:6px;\">ORVIK BOT TRADER · OWNER MAIL</div>\n";
    h += "</td></tr>\n";

    // Card: status badge, title, lead text.
    h += std::string("<tr><td style=\"background-color:") + CARD + ";border:1px solid " + LINE +
         ";border-bottom:0;border-radius:2px 2px 0 0;padding:28px 28px 8px 28px;\">\n";
    h += "<div style=\"margin-bottom:14px;\">" + badge(t.status_badge, t.status_badge_colour) + "</div>\n";
    h += "<div style=\"" + sans + "font-size:22px;font-weight:bold;color:" + INK + ";margin-bottom:8px;\">" + t.title +
         "</div>\n";
    h += "<div style=\"" + sans + "font-size:14px;line-height:20px;color:" + MUTED + ";margin-bottom:20px;\">" +
         t.lead + "</div>\n";
    // This row has no bottom border and the next has no top border, so the two look like one card.
    // Change their side borders and padding together.
    h += "</td></tr>\n";

    // Link block: caption, the URL in a code box, the button and its hint.
    h += std::string("<tr><td style=\"background-color:") + CARD + ";border:1px solid " + LINE +
         ";border-top:0;padding:0 28px 24px 28px;\">\n";
    h += "<div style=\"" + sans + "font-size:11px;letter-spacing:1px;text-transform:uppercase;color:" + MUTED +
         ";margin-bottom:8px;\">Your owner link</div>\n";
    h += std::string("<div style=\"background-color:") + DEEP + ";border:1px solid " + LINE +
         ";border-radius:2px;padding:14px 16px;" + mono + "font-size:14px;color:" + INK +
         ";word-break:break-all;\">" + u + "</div>\n";
    h += "<div style=\"text-align:center;margin-top:18px;\"><a href=\"" + u +
         "\" target=\"_blank\" rel=\"noopener noreferrer\" style=\"display:inline-block;" + sans +
         "font-size:14px;font-weight:bold;color:#ffffff;background-color:" + ACCENT +
         ";text-decoration:none;padding:12px 26px;border-radius:2px;letter-spacing:0.5px;\">Open admin panel</a></div>\n";
    h += "<div style=\"text-align:center;margin-top:10px;" + sans + "font-size:12px;color:" + MUTED +
         ";\">or paste the link above into a fresh, private window</div>\n";
    h += "</td></tr>\n";

    // Access-word block.
    h += "<tr><td style=\"padding-top:14px;\">\n";
    h += std::string("<div style=\"background-color:") + DEEP + ";border:1px solid " + LINE +
         ";border-radius:2px;padding:20px 28px;\">\n";
    h += "<div style=\"" + sans + "font-size:11px;text-transform:uppercase;color:" + MUTED + ";margin-bottom:10px;\">" +
         badge(t.word_badge, t.word_badge_colour) + "</div>\n";
    // Unlike the badge above, this box has no uppercase transform, so the word is shown with the
    // letters it really has.
    h += "<div style=\"" + mono + "font-size:24px;font-weight:bold;letter-spacing:2px;color:" + INK +
         ";margin:10px 0;\">" + w + "</div>\n";
    h += "<div style=\"" + sans + "font-size:12px;line-height:18px;color:" + MUTED + ";\">" + t.word_hint + "</div>\n";
    h += "</div>\n</td></tr>\n";

    // Footer.
    h += "<tr><td align=\"center\" style=\"padding:24px 16px 0 16px;\">\n";
    h += "<div style=\"" + mono + "font-size:11px;line-height:18px;color:" + FAINT +
         ";\">ORVIK &gt; _access handshake complete<br>issued " + when +
         " · link self-destructs on next rotation</div>\n";
    h += "<div style=\"" + sans + "font-size:11px;color:" + FAINT +
         ";margin-top:10px;\">Sent by your own bot · delete this email after use</div>\n";
    h += "</td></tr>\n";

    // Closes the 560-wide table, then the outer cell and row, then the full-width table, in the
    // reverse of the order they were opened.
    h += "</table>\n</td></tr>\n</table>\n</body></html>\n";
    return {t.subject, std::move(h)};
}

std::string build_reply_message(ReplyKind kind, const std::string& url, const std::string& word,
                                const std::string& recipient, TimePoint now) {
    // GMime must be initialised before any of its objects is created, so this call stays first.
    detail::ensure_gmime();
    RenderedReply rendered = render_reply(kind, url, word, now);
    // Takes the raw link and word: plain text has no markup, and escaped values would give a link
    // that does not work when pasted.
    const std::string plain = "Orvik Bot Trader owner link\n\n" + url + "\n\nNext access word: " + word + "\n" +
                              std::string(word_instructions(kind)) + "\n";

    GPtr<GMimeMessage> message(g_mime_message_new(FALSE));
    GMimeObject* object = GMIME_OBJECT(message.get());
    // The owner is both sender and recipient; From differs just by its display name.
    g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_FROM, "Orvik Bot Trader", recipient.c_str());
    g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_TO, nullptr, recipient.c_str());
    g_mime_message_set_subject(message.get(), rendered.subject.c_str(), "utf-8");

    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    GDateTime* date = g_date_time_new_from_unix_local(seconds);
    g_mime_message_set_date(message.get(), date);
    // The message holds its own reference to the date, so ours is released here.
    g_date_time_unref(date);
    // The identifier is passed without angle brackets, which GMime adds itself.
    g_mime_message_set_message_id(message.get(), new_message_id(recipient, now).c_str());
    // With the owner's address in From, this answer resembles a request written by the owner. This
    // header and the next mark it as machine-made, and Auto-Submitted also tells other automatic
    // responders not to answer it.
    g_mime_object_append_header(object, AUTO_REPLY_HEADER, "1", nullptr);
    g_mime_object_append_header(object, "Auto-Submitted", "auto-generated", nullptr);

    GPtr<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
    GPtr<GMimeTextPart> plain_part = text_part("plain", plain);
    GPtr<GMimeTextPart> html_part = text_part("html", rendered.html);
    // Order matters in multipart/alternative: the parts run from plainest to richest and a mail
    // program shows the last one it can display. With the two swapped, many would show the plain
    // text instead of the page.
    g_mime_multipart_add(alternative.get(), GMIME_OBJECT(plain_part.get()));
    g_mime_multipart_add(alternative.get(), GMIME_OBJECT(html_part.get()));
    // Attach the whole tree before the encode call below, which works down from the message
    // through its parts. A part added afterwards would keep raw UTF-8 bytes, such as the middle
    // dots in the page.
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(alternative.get()));
    // Quoted-printable or base64 as the content needs, so the message is 7-bit clean.
    g_mime_object_encode(object, GMIME_ENCODING_CONSTRAINT_7BIT);

    // Line feeds only: the form a local submission program reads from its input.
    GMimeFormatOptions* options = g_mime_format_options_clone(nullptr);
    // The options are a private copy of the library's defaults, so this newline choice does not
    // affect other users of GMime.
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_UNIX);
    std::string wire = detail::capture_stream(
        [&](GMimeStream* s) { g_mime_object_write_to_stream(object, options, s); });
    // Freed after the write, because the lambda above still uses the options while the message is
    // being written out.
    g_mime_format_options_free(options);
    return wire;
}

}  // namespace orvik::mailadmin
