#include "plugin/ZuroProcessor.h"

// Placeholder until device supervision lands.

namespace tavrin {

void ZuroProcessor::timerCallback() {}

}  // namespace tavrin
