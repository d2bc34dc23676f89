/*
 * Decides whether a mouse press opens the hidden debug menu, and builds that menu. The ids added
 * here are the ones the editor's result handler switches on.
 */
#include "editor/DebugMenu.h"

namespace tavrin {

bool opensDebugMenu(const juce::ModifierKeys& modifiers, int clickCount, juce::Rectangle<int> logoBounds,
                    juce::Point<int> position) noexcept
{
    const bool trigger = modifiers.isRightButtonDown() && (modifiers.isAltDown() || modifiers.isShiftDown());
    // The second press of a double click arrives with clickCount 2 and is refused.
    return trigger && clickCount == 1 && logoBounds.contains(position);
}

juce::PopupMenu debugMenu()
{
    juce::PopupMenu menu;
    menu.addItem(plotSyncItem, "Plot sync");
    menu.addItem(plotBufferItem, "Plot buffer");
    menu.addItem(plotDistItem, "Plot dist");
    menu.addItem(plotMatrixItem, "Plot mtx");
    menu.addItem(plotIRmagItem, "Plot IRmag");
    menu.addItem(plotCPUItem, "Plot CPU");
    menu.addItem(dropInputItem, "Drop input");
    menu.addItem(dropOutputItem, "Drop output");
    menu.addItem(saveGraphItem, "Save graph");
    return menu;
}

}  // namespace tavrin
