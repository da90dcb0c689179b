#pragma once

// Seams of the assertion handler for its tests.

namespace orvex_assert_detail {

enum class Choice { Abort, Retry, Ignore };

// Replaces the message box: the function gets the box text and returns the
// choice. Null restores the normal box.
using BoxFunction = Choice (*)(const char* text);
void setBoxForTest(BoxFunction box);

} // namespace orvex_assert_detail
