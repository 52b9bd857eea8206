// The clock of device control's waits and watches: the stack's monotonic
// clock (aud_utime_get_for_timing) with its test offset, as a steady_clock
// time point, so tests move every timer of the worker without waiting.
#pragma once

#include <chrono>

std::chrono::steady_clock::time_point controlClockNow();
