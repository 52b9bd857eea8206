// The X clipboard as another program sees it, for the out-of-process GUI
// tests: what the application put there with its Copy button.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace app_process {

// The CLIPBOARD selection as UTF-8 text, asked of its owner on the test's
// display; empty when nobody owns it or the owner does not answer within
// `limit`. `nudge` runs every 200 ms while the answer is awaited: a JUCE
// owner may leave a request in its X queue until more input reaches it.
std::string clipboardText(std::chrono::milliseconds limit, const std::function<void()> &nudge);

}  // namespace app_process
