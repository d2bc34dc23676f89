/*
 * Ends each pull request here, so it goes no further.
 */
#include "graph/BlockRequests.h"

namespace tavrin {

void BlockRequests::requestAudio(double, AudioNodeBase*) {}

}  // namespace tavrin
