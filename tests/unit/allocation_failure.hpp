#pragma once

// Tests only: the unit test program replaces the global operator new, so that a test can
// run code as on a computer that has run out of memory.
namespace velmorra::testkit {

// On this thread, the next `succeed` allocations go through and the one after throws
// std::bad_alloc; then allocations go through again. A negative count never fails.
void failAllocationAfter(long succeed);

// Whether the planted failure has been thrown since the last failAllocationAfter.
bool allocationFailed();

}  // namespace velmorra::testkit
