/*
 * Links the host input through the gain stage to the output port.
 */
#include "input/PluginRawInputRaw.h"

#include "graph/connect.h"

namespace tavrin {

PluginRawInputRaw::PluginRawInputRaw()
{
    connect(in, gain);
    connect(gain, out);
}

}  // namespace tavrin
