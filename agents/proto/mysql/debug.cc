/*
 * Routes the decoder's DEBUG and INFO gates and line writers to the process logger's level checks
 * and output.
 */
#include "agents/proto/mysql/debug.h"

#include "log/log.h"

namespace zq::agents::proto::mysql {

bool DebugOn() { return log::Enabled(log::kDebug); }

void DebugWrite(std::string_view line) { log::Debugln(line); }

bool InfoOn() { return log::Enabled(log::kInfo); }

void InfoWrite(std::string_view line) { log::Println(line); }

}  // namespace zq::agents::proto::mysql
