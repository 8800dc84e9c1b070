#pragma once
#include <cstddef>

// A read that completes at once never hands control back to the io_context: while a
// peer keeps bytes coming, neither the timers (the connection's own time limit among
// them) nor any other connection would run. Where the peer sets the pace, a connection
// takes at most this much at once; its next read then waits through the io_context,
// which runs the others first, even when bytes are there.
namespace velmorra::net {

struct readBudget {
    static constexpr std::size_t bytes = 64 * 1024;
    std::size_t takenAtOnce = 0;

    bool mayReadAtOnce() const { return takenAtOnce < bytes; }
    void tookAtOnce(std::size_t n) { takenAtOnce += n; }
    void waited() { takenAtOnce = 0; }
};

}  // namespace velmorra::net
