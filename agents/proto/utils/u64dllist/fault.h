// Programming faults of the containers. Kept behind one function so the
// raise site does not depend on which fault type the process uses.
#pragma once

#include <stdexcept>
#include <string>

namespace zq::agents::proto::utils::u64dllist {

[[noreturn]] inline void RaiseFault(const std::string& what) { throw std::logic_error(what); }

}  // namespace zq::agents::proto::utils::u64dllist
