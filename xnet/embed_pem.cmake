# Writes OUT, a C++ source holding the PEM text of IN (the build machine's
# CA bundle) as the program's built-in trust roots. Only the certificate
# blocks are kept; the text is cut into pieces so no literal gets too long.
file(READ ${IN} pem)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]*-----END CERTIFICATE-----" certs "${pem}")
set(body "")
set(size 0)
foreach(c IN LISTS certs)
  string(APPEND body "    R\"zqpem(${c}\n)zqpem\"\n")
  string(LENGTH "${c}\n" n)
  math(EXPR size "${size} + ${n}")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from ${IN}; do not edit.
#include <cstddef>

namespace zq::xnet {

extern const char kBuiltinRootsData[] =
${body};
extern const size_t kBuiltinRootsSize = ${size};

}  // namespace zq::xnet
")
file(RENAME ${OUT}.tmp ${OUT})
