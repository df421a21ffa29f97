/*
 * Produces the stack text of a Fault. The constructor records raw return addresses; stack()
 * demangles them once, on first use, and every copy sees that text through the shared Frames
 * block. CurrentFault rethrows the exception in flight to turn it into a Fault.
 */
#include "process/fault.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <mutex>

namespace zq::process {
namespace {

constexpr int kMaxFrames = 64;

// "binary(mangled+0x1f) [0x...]" -> "binary(demangled+0x1f) [0x...]".
std::string Demangle(const char* line) {
  std::string s(line);
  size_t open = s.find('(');
  size_t plus = s.find('+', open == std::string::npos ? 0 : open);
  // A line with no parenthesis, no '+' after it, or nothing between the two is returned unchanged,
  // as is a name the demangler rejects.
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || plain == nullptr) return s;
  std::string out = s.substr(0, open + 1) + plain + s.substr(plus);
  std::free(plain);
  return out;
}

std::string Symbolise(void* const* frames, int n, int skip) {
  std::string out;
  char** names = backtrace_symbols(frames, n);
  for (int i = skip; i < n; ++i) {
    // If backtrace_symbols fails, each frame still gets a line of its own holding a question mark.
    out += names ? Demangle(names[i]) : std::string("?");
    out += '\n';
  }
  std::free(names);
  return out;
}

}  // namespace

struct Fault::Frames {
  void* pcs[kMaxFrames];
  int n = 0;
  std::once_flag once;
  std::string text;
};

Fault::Fault(std::string text) : text_(std::move(text)), frames_(std::make_shared<Frames>()) {
  frames_->n = backtrace(frames_->pcs, kMaxFrames);
}

const std::string& Fault::stack() const {
  // Skip the frame of this constructor.
  std::call_once(frames_->once, [f = frames_.get()] { f->text = Symbolise(f->pcs, f->n, 1); });
  return frames_->text;
}

Fault CurrentFault() {
  try {
    throw;
  } catch (const Fault& f) {
    return f;
  } catch (const std::exception& e) {
    return Fault(e.what());
  } catch (...) {
    return Fault("unknown exception");
  }
}

std::string CurrentStack() {
  void* pcs[kMaxFrames];
  int n = backtrace(pcs, kMaxFrames);
  // Skipping one frame leaves out this function, so the text starts at its caller.
  return Symbolise(pcs, n, 1);
}

}  // namespace zq::process
