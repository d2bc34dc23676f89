#pragma once
// The hidden debug menu behind the editor's logo: its trigger and its nine items.
//
// The trigger is alt + right-click on the logo. Linux window managers commonly take
// alt + right-drag for resizing windows before the plug-in sees it, so shift + right-click on
// the logo opens the menu too. Other modifiers do not matter; the second press of a double
// click opens nothing.
//
// Threads: message thread.

#include <juce_gui_basics/juce_gui_basics.h>

namespace tavrin {

// Item ids, as the menu's result handler receives them (0: dismissed).
enum DebugMenuItem : int {
    plotSyncItem = 1,
    plotBufferItem,
    plotDistItem,
    plotMatrixItem,
    plotIRmagItem,
    plotCPUItem,
    dropInputItem,
    dropOutputItem,
    saveGraphItem,
};

// True when a press with `modifiers` and `clickCount` at `position` (in the coordinates of the
// logo's parent) opens the menu: right button with alt or shift, a single click, inside
// `logoBounds` (right and bottom edges excluded).
[[nodiscard]] bool opensDebugMenu(const juce::ModifierKeys& modifiers, int clickCount,
                                  juce::Rectangle<int> logoBounds, juce::Point<int> position) noexcept;

// The nine items, all enabled and unticked.
[[nodiscard]] juce::PopupMenu debugMenu();

}  // namespace tavrin
