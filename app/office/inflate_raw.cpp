// Raw deflate through zlib, one call for the whole part.
#include <zlib.h>

#include <climits>

#include "app/office/office_text.h"

int InflateRaw(std::span<const uint8_t> source, uint8_t* dest, uint64_t* destLength) {
    if (dest == nullptr || destLength == nullptr) return Z_STREAM_ERROR;
    // zlib counts in 32-bit units; a part is far smaller than that (the file is at most 64 MiB).
    if (source.size() > UINT_MAX || *destLength > UINT_MAX) return Z_BUF_ERROR;
    z_stream stream{};
    stream.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(source.data()));
    stream.avail_in = uInt(source.size());
    stream.next_out = dest;
    stream.avail_out = uInt(*destLength);
    int result = inflateInit2(&stream, -15);
    if (result != Z_OK) return result;
    // One attempt at the widest window: a raw deflate stream is valid at -15 whatever window it was written with,
    // and anything short of its end is a failure (a retry would only go on from the middle of the stream).
    result = inflate(&stream, Z_FINISH);
    const uint64_t written = stream.total_out;
    const bool inputLeft = stream.avail_in != 0;
    inflateEnd(&stream);
    switch (result) {
        case Z_STREAM_END:
            *destLength = written;
            return Z_OK;
        case Z_OK:  // not reached with Z_FINISH, but never success: the stream did not end
        case Z_BUF_ERROR:
            return inputLeft ? Z_BUF_ERROR : Z_DATA_ERROR;  // output full, or the data stopped early
        case Z_NEED_DICT:
            return Z_DATA_ERROR;
        default:
            return result;
    }
}
