/*
 * Gzip-compresses a whole buffer in memory with one deflate call and returns the result as a
 * string. A compression level outside -1..9 returns an invalid-argument status. A compressor that
 * fails to start or to finish returns an internal-error status.
 */
#include "api-client/gzip.h"

#include <zlib.h>

namespace zq::api_client {

absl::StatusOr<std::string> Gzip(std::string_view data, int level) {
  // The accepted range matches zlib's, where -1 is its default level.
  if (level < -1 || level > 9) return absl::InvalidArgumentError("gzip: invalid compression level: " + std::to_string(level));
  z_stream zs{};
  // Window bits 15 + 16: a gzip wrapper around the deflate stream.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return absl::InternalError("gzip: cannot start the compressor");
  }
  // deflateBound gives the worst-case output size for this input, plus a small margin, so one
  // Z_FINISH call is expected to finish the stream; if it does not, rc is not Z_STREAM_END and an
  // error is returned below.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // total_out is read before deflateEnd releases the stream, and the buffer is cut down to it
  // afterwards.
  size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return absl::InternalError("gzip: compression failed");
  out.resize(written);
  return out;
}

}  // namespace zq::api_client
