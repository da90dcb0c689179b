#pragma once

// The libc handlers on a runtime with exactly the console's guest memory.

#include "guest_call_fixture.h"

namespace libc_test {

using guest_test::Handler;
using guest_test::rdramEnd;
using guest_test::scratchBase;
using guest_test::scratchEnd;

using LibcFixture = guest_test::GuestCallFixture;

} // namespace libc_test
