#pragma once
// GMime's set-up and ownership of its objects, shared by the mail reader and the
// reply builder.
#include <gmime/gmime.h>

#include <memory>
#include <string>

namespace orvik::mailadmin::detail {

// Initialises GMime once per process (it is never shut down: other threads may still
// read or build mail while the program ends).
void ensure_gmime();

struct GObjectUnref {
    void operator()(void* object) const {
        if (object) g_object_unref(object);
    }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// The bytes written to a memory stream by `write` (a GMime writer taking the stream).
template <typename Write>
std::string capture_stream(Write write) {
    GPtr<GMimeStream> stream(g_mime_stream_mem_new());
    write(stream.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace orvik::mailadmin::detail
