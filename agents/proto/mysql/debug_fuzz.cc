// The fuzz build runs the decoder at the default level, where no debug
// line is written; it is built without the process logger.
#include "agents/proto/mysql/debug.h"

namespace zq::agents::proto::mysql {

bool DebugOn() { return false; }

void DebugWrite(std::string_view) {}

bool InfoOn() { return false; }

void InfoWrite(std::string_view) {}

}  // namespace zq::agents::proto::mysql
