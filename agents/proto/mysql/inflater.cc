/*
 * Inflates one compressed-protocol frame body into a buffer of known size, initialising zlib on
 * first use and resetting it for each later frame; the destructor frees zlib only after a
 * successful init.
 */
#include "agents/proto/mysql/inflater.h"

namespace zq::agents::proto::mysql {

Inflater::~Inflater() {
  if (ready_) inflateEnd(&zs_);
}

bool Inflater::InflateExact(Bytes body, uint8_t* out, size_t want) {
  if (!ready_) {
    zs_ = z_stream{};
    if (inflateInit(&zs_) != Z_OK) return false;
    ready_ = true;
  } else if (inflateReset(&zs_) != Z_OK) {
    return false;
  }
  zs_.next_in = const_cast<Bytef*>(body.data());
  zs_.avail_in = static_cast<uInt>(body.size());
  zs_.next_out = out;
  zs_.avail_out = static_cast<uInt>(want);
  int rc = Z_OK;
  while (zs_.avail_out > 0 && rc == Z_OK) rc = inflate(&zs_, Z_NO_FLUSH);
  if (rc != Z_OK && rc != Z_STREAM_END) return false;
  return zs_.avail_out == 0;
}

}  // namespace zq::agents::proto::mysql
