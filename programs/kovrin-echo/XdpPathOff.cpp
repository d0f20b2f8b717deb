// kovrin-echo built without its XDP path (KOVRIN_WITH_XDP off): --xdp is refused when it
// runs, with the reason.
#include <cerrno>

#include "XdpPath.h"

namespace kovrin_echo {

struct XdpPath::State {};

XdpPath::XdpPath() = default;
XdpPath::~XdpPath() = default;

int XdpPath::start(const Options& /*options*/, unsigned short /*port*/, std::string* reason) {
    *reason =
        "this kovrin-echo was built without its XDP path (KOVRIN_WITH_XDP=OFF, or clang, bpftool "
        "or libbpf missing when it was built)";
    return -EOPNOTSUPP;
}

bool XdpPath::built() { return false; }
bool XdpPath::active() const { return false; }
void XdpPath::refresh() {}
XdpTotals XdpPath::totals() const { return XdpTotals(); }

}  // namespace kovrin_echo
