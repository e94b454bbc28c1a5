/*
 * Parses the wire text of a mail into plain strings that tests can compare without touching GMime.
 * read_mail copies the top-level headers through trimmed, then collect walks the part tree and
 * adds one entry per leaf, typed by type_of. The values are copied out before the parser and
 * message are released, so a ReadMail outlives them.
 */
#include "tests/mailadmin/mail_test_support.h"

#include <strings.h>

namespace orvik::test {

namespace {

std::string trimmed(const char* raw) {
    std::string s;
    // A null value counts as empty. Only the line breaks go, so a folded "a\r\n b" becomes "a b".
    for (const char* p = raw ? raw : ""; *p; ++p) {
        if (*p != '\r' && *p != '\n') s.push_back(*p);
    }
    auto b = s.find_first_not_of(" \t");
    auto e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string type_of(GMimeObject* object) {
    GMimeContentType* t = g_mime_object_get_content_type(object);
    return std::string(g_mime_content_type_get_media_type(t)) + "/" + g_mime_content_type_get_media_subtype(t);
}

// Goes depth first, so leaves keep their order in the message; a multipart adds no entry itself.
void collect(GMimeObject* object, ReadMail& out) {
    if (GMIME_IS_MULTIPART(object)) {
        auto* mp = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) collect(g_mime_multipart_get_part(mp, i), out);
        return;
    }
    if (!GMIME_IS_TEXT_PART(object)) {
        out.parts.emplace_back(type_of(object), "");
        return;
    }
    // The text is a fresh allocation that the caller must free; g_free accepts null.
    char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(object));
    out.parts.emplace_back(type_of(object), text ? text : "");
    g_free(text);
}

}  // namespace

std::string ReadMail::header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    }
    return "";
}

ReadMail read_mail(const std::string& wire) {
    g_mime_init();
    ReadMail out;
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(wire.data(), wire.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    if (message) {
        GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message));
        for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
            GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
            out.headers.emplace_back(g_mime_header_get_name(h), trimmed(g_mime_header_get_raw_value(h)));
        }
        GMimeObject* top = g_mime_message_get_mime_part(message);
        out.content_type = type_of(top);
        collect(top, out);
        g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return out;
}

}  // namespace orvik::test
