// The program's entry: the framework's application start-up around
// OrvelaControlApplication.
#include "OrvelaControlApplication.h"

START_JUCE_APPLICATION(OrvelaControlApplication)
