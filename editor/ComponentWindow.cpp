#include "editor/ComponentWindow.h"

namespace tavrin {

ComponentWindow::ComponentWindow(std::unique_ptr<ComponentWindow>& slot, const juce::String& title)
    : juce::DocumentWindow(title, juce::Colours::lightgrey, juce::DocumentWindow::allButtons, true),
      ownerSlot(slot)
{
    setUsingNativeTitleBar(true);
    setResizable(true, true);
    setVisible(true);
    // The slot takes this window first; the window it held before is destroyed after.
    ownerSlot.reset(this);
}

ComponentWindow::~ComponentWindow() = default;

// Destroys this window: nothing may touch it after the slot lets go.
void ComponentWindow::closeButtonPressed() { ownerSlot.reset(); }

}  // namespace tavrin
